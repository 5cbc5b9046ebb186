#pragma once
// An upward include that scripts/check-layers.sh must report.

#include "base/upward_test_support.h"
#include "core/core.h"
