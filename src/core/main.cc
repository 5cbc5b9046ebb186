// tesk-core: the background service. Everything happens in run_core().
#include "core/core_main.h"

int main() { return tesk::core::run_core(); }
