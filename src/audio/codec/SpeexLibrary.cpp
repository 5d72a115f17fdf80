// SpeexModeFor: the version check and mode choice shared by the Speex encoder and decoder.
#include "audio/codec/SpeexLibrary.h"

#include <speex/speex.h>

#include "runtime/Trace.h"

namespace nq::audio {

const SpeexMode* SpeexModeFor(uint32_t sampleRate) {
  const char* version = nullptr;
  if (speex_lib_ctl(SPEEX_LIB_GET_VERSION_STRING, &version) != 0 || version == nullptr) return nullptr;
  TRACE_LOG(TRACE_DEBUG2, "SPEEX_LIB_GET_VERSION_STRING = " << version);
  return speex_lib_get_mode(SpeexModeId(sampleRate));
}

}  // namespace nq::audio
