// SpeexModeFor: the libspeex mode for a sample rate, after the library has answered its version.
#pragma once

#include <cstdint>

struct SpeexMode;

namespace nq::audio {

// 0 narrowband up to 12500 Hz, 1 wideband up to 25000 Hz, 2 ultra-wideband above.
inline int SpeexModeId(uint32_t sampleRate) { return sampleRate > 25000 ? 2 : sampleRate > 12500 ? 1 : 0; }

// Asks the library for its version (traced), then for the mode of sampleRate; null when either fails.
const SpeexMode* SpeexModeFor(uint32_t sampleRate);

}  // namespace nq::audio
