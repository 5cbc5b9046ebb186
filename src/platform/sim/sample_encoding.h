#pragma once
// Encoding of signal values into a device's native sample format.
//
// A value x (nominally -1..1) becomes, rounded to nearest and clamped to the type's range:
// I8 x·127, I16 x·32767, I24 x·8388607 (in 4 bytes), I32 x·2^31, I64 x·2^63,
// U8 (x+1)/2·255, U16 (x+1)/2·65535, U24 (x+1)/2·16777215 (in 4 bytes), U32 (x+1)/2·(2^32−1),
// U64 (x+1)/2·(2^64−1), F32 and F64 x itself; the DSD formats carry all-zero bits.
// Values are stored in the machine's byte order.

#include <cstddef>

#include "platform/audio_backend.h"

namespace tesk::platform::sim {

// Writes `frames` interleaved frames of `channels` equal values, frame i carrying `mono[i]`.
// `out` holds frames · channels · sample_format_bytes(format) bytes. Allocates nothing.
using FrameEncoder = void (*)(const double* mono, std::size_t frames, std::size_t channels, std::byte* out);

// The encoder for `format`, chosen once per stream.
FrameEncoder frame_encoder(SampleFormat format);

}  // namespace tesk::platform::sim
