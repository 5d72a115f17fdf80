// The Speex mode id for a sample rate, shared by the Speex encoder and decoder.
#pragma once

#include <cstdint>

namespace nq::audio {

// 0 narrowband up to 12500 Hz, 1 wideband up to 25000 Hz, 2 ultra-wideband above.
inline int SpeexModeId(uint32_t sampleRate) { return sampleRate > 25000 ? 2 : sampleRate > 12500 ? 1 : 0; }

}  // namespace nq::audio
