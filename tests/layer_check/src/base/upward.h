#pragma once
// An upward include that scripts/check-layers.sh must report.

#include "core/core.h"
#include "base/upward_test_support.h"
