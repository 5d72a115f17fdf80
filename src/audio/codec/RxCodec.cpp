// RxCodec: received packets into one decoder, pulled as exact playout blocks with local playback mixed in.
#include "audio/codec/RxCodec.h"

#include <cstring>

#include "audio/mixer/AudioMixer.h"
#include "audio/pktfile/PktFileFormat.h"
#include "rtp/ByteOrder.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;

namespace {

constexpr int kTraceSilence = 7;

int BitRateOf(const AudioFormat& format) { return static_cast<int>(format.BitsPerFrame() * format.SampleRate()); }

}  // namespace

RxCodec::RxCodec(const AudioFormat& output) : outputFormat_(output) {}

RxCodec::~RxCodec() {
  decoder_.reset();
  Close();
}

bool RxCodec::IsInvalid() { return outputFormat_.IsInvalid() || outputFormat_.Encoding() != AUDIO_L16; }

std::string RxCodec::EncodingName() {
  return decoder_ == nullptr ? std::string() : AudioFormat::FromPayloadType(decoder_->PayloadType()).Name();
}

int RxCodec::BitRate() {
  return decoder_ == nullptr ? 0 : BitRateOf(AudioFormat::FromPayloadType(decoder_->PayloadType()));
}

bool RxCodec::Push(int length, const uint8_t* bytes) {
  // A runt must not fix the stream's decoder by whatever its second byte holds.
  if (bytes == nullptr || length < kRtpFixedHeaderBytes) return false;
  const int payloadType = bytes[1] & 0x7F;
  if (decoder_ == nullptr) {
    decoder_ = AudioDecoder::Create(payloadType, outputFormat_);
    if (decoder_ == nullptr) {
      TRACE_LOG(TRACE_WARNING, "Unable to create compatible decoder");
      return false;
    }
  }
  if (!decoder_->Push(length, bytes)) return false;
  if (writer_ != nullptr && length <= kPktFileMaxPacket) {
    // The writer stamps its SSRC into the record: it gets a copy, the caller's bytes stay as received.
    uint8_t record[kPktFileMaxPacket];
    std::memcpy(record, bytes, static_cast<size_t>(length));
    writer_->WriteNextPacket(record, length, static_cast<int32_t>(nq::rtp::Get32(bytes + 4)), GetTimeMs());
  }
  return true;
}

void RxCodec::Pull(AudioQueue& destination, int frames, bool playback) {
  if (frames <= 0) return;
  if (destination.Format() != outputFormat_) {
    TRACE_LOG(TRACE_ERROR, "RxCodec::Pull: " << destination.Format() << " is not the output format " << outputFormat_);
    destination.PushSilence(static_cast<uint32_t>(frames));
    return;
  }
  AudioMixer mix(outputFormat_);
  if (decoder_ != nullptr) {
    decoder_->Pull(mix, frames);
  } else {
    TRACE_LOG(kTraceSilence, "Decoder is not available, insert " << frames << " blocks of silence");
    mix.PushSilence(static_cast<uint32_t>(frames));
  }
  if (playback && HasMixers()) MixPlayback(mix);
  mix.MoveAllTo(destination);
}
