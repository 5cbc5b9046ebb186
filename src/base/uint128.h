#pragma once
// 128-bit unsigned integers for exact intermediate products of frame counts, rates and
// nanoseconds (a GCC/Clang extension; __extension__ keeps -Wpedantic quiet).

namespace tesk {

__extension__ using uint128 = unsigned __int128;

}  // namespace tesk
