#pragma once
// A downward include: allowed.

#include "base/upward.h"
