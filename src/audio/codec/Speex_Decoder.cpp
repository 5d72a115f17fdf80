// Speex_Decoder: libspeex set-up, one frame per packet, in-band stereo.
#include "audio/codec/Speex_Decoder.h"

#include <speex/speex.h>
#include <speex/speex_callbacks.h>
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
// Room for the largest frame (640 ultra-wideband frames) widened to stereo.
constexpr int kMaxDecodedSamples = 2000;

}  // namespace

Speex_Decoder::Speex_Decoder(const AudioFormat& codec, const AudioFormat& output) : AudioDecoder(codec, output) {
  // Each early return leaves bits_, input_ and transcoder_ unset, since they are made only after
  // every library call has succeeded.
  if (!nq::audio::IsSpeexPayloadType(PayloadType())) return;
  const SpeexMode* mode = nq::audio::SpeexModeFor(codec.SampleRate());
  if (mode == nullptr || (state_ = speex_decoder_init(mode)) == nullptr) return;
  spx_int32_t rate = static_cast<spx_int32_t>(codec.SampleRate());
  // The library is told the codec rate itself, not only the mode's band.
  if (speex_decoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &rate) != 0) return;
  int enhancer = 1;
  // The enhancer is optional: its result does not stop set-up.
  speex_decoder_ctl(state_, SPEEX_SET_ENH, &enhancer);
  int frameSize = 0;
  if (speex_decoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize) != 0 || frameSize <= 0) return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_FRAME_SIZE = " << frameSize);
  // Twice the frame must fit the decode buffer once widened to stereo.
  if (frameSize * 2 > kMaxDecodedSamples) return;
  // Stored only after the frame has passed the bound, so Decode never writes more than
  // kMaxDecodedSamples samples.
  frameSize_ = frameSize;
  SetPacketCodecFrames(static_cast<uint32_t>(frameSize));
  int lookahead = -1;
  if (speex_decoder_ctl(state_, SPEEX_GET_LOOKAHEAD, &lookahead) != 0 || lookahead < 0) return;
  TRACE_LOG(kTraceSetup, "SPEEX_GET_LOOKAHEAD = " << lookahead);
  lookahead_ = lookahead;
  // For a stereo codec, in-band stereo requests in the bitstream go to the standard handler, which
  // updates stereo_; speex_decode_stereo_int later reads stereo_ to widen each frame.
  if (codec.IsStereo()) {
    if ((stereo_ = speex_stereo_state_init()) == nullptr) return;
    SpeexCallback callback{};
    callback.callback_id = SPEEX_INBAND_STEREO;
    callback.func = speex_std_stereo_request_handler;
    callback.data = stereo_;
    if (speex_decoder_ctl(state_, SPEEX_SET_HANDLER, &callback) != 0) return;
  }

  // The bits and the codec stage are made last; the input queue holds L16 at the codec rate, and
  // the transcoder converts it to output.
  bits_ = std::make_unique<SpeexBits>();
  speex_bits_init(bits_.get());
  const L16_AudioFormat queueFormat(codec);
  nq::audio::MakeCodecStage<L16_Transcoder>(queueFormat, queueFormat, output, input_, transcoder_);
}

Speex_Decoder::~Speex_Decoder() {
  // Each release is guarded because set-up can stop before any of these exist.
  if (state_ != nullptr) speex_decoder_destroy(state_);
  if (stereo_ != nullptr) speex_stereo_state_destroy(stereo_);
  if (bits_) speex_bits_destroy(bits_.get());
}

int Speex_Decoder::Decode(RTP_Packet& packet) {
  if (IsInvalid()) return 0;
  const uint32_t length = packet.GetPayloadLength();
  const uint8_t* payload = packet.GetPayload();
  // An empty payload is no frame (the library would report the end of the stream).
  if (payload == nullptr || length == 0 || length > static_cast<uint32_t>(INT32_MAX)) return 0;
  speex_bits_read_from(bits_.get(), reinterpret_cast<const char*>(payload), static_cast<int>(length));
  const uint32_t before = decoded_.FrameCount();
  spx_int16_t samples[kMaxDecodedSamples];
  // A negative bit count means the decoder read past the payload; in both failure cases the bits
  // are reset so the next packet starts clean.
  if (speex_decode_int(state_, bits_.get(), samples) != 0 || speex_bits_remaining(bits_.get()) < 0) {
    speex_bits_reset(bits_.get());
    return 0;
  }
  // Widens in place: frameSize_ mono samples become 2 x frameSize_ interleaved ones, at most 1280
  // for 640 frames, inside the 2000-sample buffer.
  if (stereo_ != nullptr) speex_decode_stereo_int(samples, frameSize_, stereo_);
  speex_bits_reset(bits_.get());
  input_->PushFrames(static_cast<uint32_t>(frameSize_), samples);
  TranscodeInput();
  // Counts only what reached decoded_ during this call, which is what the transcoder produced
  // rather than frameSize_.
  return static_cast<int>(decoded_.FrameCount() - before);
}
