// Tests may include any module: scripts/check-layers.sh must not report this file.
#include "core/core.h"
