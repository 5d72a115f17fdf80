// Speex_Encoder: libspeex set-up, one frame per packet, in-band stereo.
#include "audio/codec/Speex_Encoder.h"

#include <cstring>

#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include "audio/codec/CodecPayloadType.h"
#include "audio/codec/CodecStage.h"
#include "audio/codec/SpeexLibrary.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;
using nq::audio::L16_AudioFormat;

namespace {

// Trace level for the values the library reports during set-up.
constexpr int kTraceSetup = TRACE_DEBUG2;
constexpr int kComplexity = 3;
// [bytes] Upper bound handed to speex_bits_write for one encoded frame.
constexpr int kMaxPayloadBytes = 2000;

}  // namespace

Speex_Encoder::Speex_Encoder(const AudioFormat& input, const AudioFormat& codec) : AudioEncoder(codec) {
  // Each early return leaves bits_, input_ and transcoder_ unset, since they are made last.
  if (!nq::audio::IsSpeexPayloadType(payloadType_)) return;
  const SpeexMode* mode = nq::audio::SpeexModeFor(codec.SampleRate());
  if (mode == nullptr || (state_ = speex_encoder_init(mode)) == nullptr) return;
  spx_int32_t rate = static_cast<spx_int32_t>(codec.SampleRate());
  if (speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &rate) != 0) return;
  TRACE_LOG(kTraceSetup, "modeID = " << mode->modeID << ", modeName = " << mode->modeName
                                     << ", bitstream_version = " << mode->bitstream_version);
  // The rate and complexity are read back after being set, so the trace shows what the library
  // holds.
  if (speex_encoder_ctl(state_, SPEEX_GET_SAMPLING_RATE, &rate) != 0) return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_SAMPLING_RATE = " << rate);
  int complexity = kComplexity;
  if (speex_encoder_ctl(state_, SPEEX_SET_COMPLEXITY, &complexity) != 0 ||
      speex_encoder_ctl(state_, SPEEX_GET_COMPLEXITY, &complexity) != 0)
    return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_COMPLEXITY = " << complexity);
  int frameSize = 0;
  if (speex_encoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize) != 0 || frameSize <= 0) return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_FRAME_SIZE = " << frameSize);
  // FramesPerPacket answers this value, the number of frames Encode takes from the input queue per
  // packet.
  frameSize_ = frameSize;
  int lookahead = -1;
  if (speex_encoder_ctl(state_, SPEEX_GET_LOOKAHEAD, &lookahead) != 0 || lookahead < 0) return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_LOOKAHEAD = " << lookahead);
  lookahead_ = lookahead;

  bits_ = std::make_unique<SpeexBits>();
  speex_bits_init(bits_.get());
  const L16_AudioFormat queueFormat(codec);
  // Input audio is converted into an L16 queue at the codec rate, the layout speex_encode_int
  // reads frame by frame.
  nq::audio::MakeCodecStage<L16_Transcoder>(queueFormat, input, queueFormat, input_, transcoder_);
}

Speex_Encoder::~Speex_Encoder() {
  if (state_ != nullptr) speex_encoder_destroy(state_);
  if (bits_) speex_bits_destroy(bits_.get());
}

bool Speex_Encoder::Encode(RTP_Packet& packet) {
  if (!HasFrame()) return false;
  // Data() gives the front of the queue, where HasFrame has left at least one frame; encoding
  // works on these samples in place.
  spx_int16_t* samples = reinterpret_cast<spx_int16_t*>(input_->Data());
  // The stereo step writes its parameters into the bits first and leaves a mono down-mix in place.
  if (input_->Format().IsStereo()) speex_encode_stereo_int(samples, frameSize_, bits_.get());
  speex_encode_int(state_, samples, bits_.get());
  char encoded[kMaxPayloadBytes];
  // n is the number of bytes written, at most kMaxPayloadBytes.
  const int n = speex_bits_write(bits_.get(), encoded, kMaxPayloadBytes);
  // Reset so the next packet does not repeat this frame's bits.
  speex_bits_reset(bits_.get());
  // The frame is consumed before the packet is prepared, so a failed preparation drops it rather
  // than retrying it.
  input_->ConsumeFrames(static_cast<uint32_t>(frameSize_));
  if (n < 0 || !PreparePacket(packet, static_cast<uint32_t>(n))) return false;
  // With n of 0, nothing is copied.
  if (n > 0) std::memcpy(packet.GetPayload(), encoded, static_cast<size_t>(n));
  return true;
}
