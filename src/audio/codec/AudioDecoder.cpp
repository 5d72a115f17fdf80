// AudioDecoder: packet ordering, bounds, latency flush, playout with concealment; CorrectionQueue; the factory.
#include "audio/codec/AudioDecoder.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <sstream>

#include "audio/codec/L16_Decoder.h"
#include "audio/codec/Speex_Decoder.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;
using nq::audio::AUDIO_L16;

namespace {

// Trace level for the per-packet detail lines; each costly line is built only after
// TraceLevelWanted confirms this level.
constexpr int kTraceDetail = TRACE_DEBUG3;
// Separate trace level for the starvation concealment lines in Pull, so they can be enabled apart
// from the detail lines.
constexpr int kTracePlc = 7;
// The fixed RTP header is 12 bytes, so Push refuses anything shorter before parsing it.
constexpr uint32_t kRtpFixedHeaderBytes = 12;
// The expected timestamp step per packet, also the default number of codec frames one packet
// carries.
constexpr uint32_t kTimestampStep = rtp_Timestamp::kDefaultIncrement;
constexpr uint32_t kJitterWindowMs = 125;
constexpr uint32_t kLatencyThresholdMs = 78;
// Concealment budget per run of losses; a decoded packet restarts it.
constexpr uint32_t kConcealMs = 30;
// A steady period is this many in-order packets per queued packet.
constexpr uint32_t kSteadyPacketsPerQueued = 256;

// Serial-number order (RFC 1982) on 32-bit RTP timestamps: a precedes b when b is less than 2^31 ahead.
bool TimestampBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// [output frames] that codecFrames frames at the codec rate make.
uint32_t OutputFrames(const AudioFormat& codec, const AudioFormat& output, uint32_t codecFrames) {
  // A codec rate of 0 yields 0 instead of dividing by zero.
  if (codec.SampleRate() == 0) return 0;
  // The 64-bit product avoids overflow; for example, an 8000 Hz codec into 16000 Hz output gives
  // 16000 * 160 / 8000 = 320 output frames.
  return static_cast<uint32_t>(static_cast<uint64_t>(output.SampleRate()) * codecFrames / codec.SampleRate());
}

// Truncates: with 1000 codec frames in 125 ms and 160-frame packets, the bound is 1000 / 160 = 6
// packets.
uint32_t JitterPackets(const AudioFormat& codec, uint32_t packetCodecFrames) {
  return packetCodecFrames == 0 ? 0 : codec.FramesForMsec(kJitterWindowMs) / packetCodecFrames;
}

}  // namespace

CorrectionQueue::CorrectionQueue(const AudioFormat& format, uint32_t frames)
    : history_(format), limitFrames_(format.FramesForMsec(kConcealMs)) {
  // The history starts as one packet of silence, so losses before any decode conceal with silence;
  // an invalid history stays empty and reports 0.
  if (!history_.IsInvalid()) history_.PushSilence(frames);
}

uint32_t CorrectionQueue::HistorySamples() const { return history_.IsInvalid() ? 0 : history_.SampleCount(); }

uint32_t CorrectionQueue::HistoryFrames() const { return history_.IsInvalid() ? 0 : history_.FrameCount(); }

uint32_t CorrectionQueue::Update(const AudioQueue& source) {
  const uint32_t samples = HistorySamples();
  // Leaves everything unchanged for an empty history or source, non-L16 audio, or a channel
  // mismatch, because the sample copy below assumes matching L16 layouts.
  if (samples == 0 || source.FrameCount() == 0 || history_.Format().Encoding() != AUDIO_L16 ||
      source.Format().Encoding() != AUDIO_L16 || source.Format().Channels() != history_.Format().Channels())
    return readPosition_;
  // Taking at most the history's length keeps that length fixed, because as many frames are
  // dropped as are pushed.
  const uint32_t frames = std::min(source.FrameCount(), history_.FrameCount());
  const uint32_t dropped = history_.ConsumeFrames(frames) * history_.Format().Channels();
  // The read position moves back with the dropped front, so it stays on the same audio: 300 - 160
  // gives 140, and a read position of 100 with 160 dropped clamps to 0.
  readPosition_ = readPosition_ > dropped ? readPosition_ - dropped : 0;
  // Skips to the newest frames: with a 480-frame source and a 320-frame history, the copy starts
  // 160 frames in.
  const uint32_t offset = (source.FrameCount() - frames) * source.BytesPerFrame();
  history_.PushFrames(frames, source.DataAt(offset));
  return readPosition_;
}

uint32_t CorrectionQueue::Conceal(uint32_t frames, AudioQueue& target) {
  const uint32_t ceiling = std::numeric_limits<uint32_t>::max();
  // The limit is checked before writing, so the run that crosses it is still concealed in full.
  // With a 480-frame limit and 320-frame slots, two slots are written (counts 0, then 320) and the
  // third slot sees 640 and stays silent.
  if (concealedFrames_ >= limitFrames_) {
    // Saturates, so that a day-long outage never wraps back into concealment.
    concealedFrames_ = frames > ceiling - concealedFrames_ ? ceiling : concealedFrames_ + frames;
    return readPosition_;
  }
  const uint64_t n = static_cast<uint64_t>(frames) * target.Format().Channels();
  const uint32_t samples = HistorySamples();
  // If the history is empty, target holds fewer than n samples, or either side is not L16, nothing
  // is written, but the count below still grows.
  if (samples != 0 && n <= target.SampleCount() && history_.Format().Encoding() == AUDIO_L16 &&
      target.Format().Encoding() == AUDIO_L16) {
    // Writes over the last n samples, which ConcealPacket has just filled with silence.
    int16_t* out = reinterpret_cast<int16_t*>(target.Data()) + (target.SampleCount() - n);
    const int16_t* in = reinterpret_cast<const int16_t*>(history_.Data());
    for (uint64_t i = 0; i < n; ++i) {
      out[i] = in[readPosition_];
      // The read position wraps, so a short history repeats: writing 480 samples from a 320-sample
      // history reads 0 to 319, then 0 to 159, and ends at 160.
      readPosition_ = (readPosition_ + 1) % samples;
    }
  }
  concealedFrames_ = frames > ceiling - concealedFrames_ ? ceiling : concealedFrames_ + frames;
  return readPosition_;
}

std::unique_ptr<AudioDecoder> AudioDecoder::Create(int payloadType, const AudioFormat& output) {
  const AudioFormat codec = AudioFormat::FromPayloadType(payloadType);
  std::unique_ptr<AudioDecoder> decoder;
  switch (codec.Encoding()) {
    case AUDIO_L16:
      decoder = std::make_unique<L16_Decoder>(codec, output);
      break;
    case nq::audio::AUDIO_PCMU:
      decoder = std::make_unique<PCMU_Decoder>(codec, output);
      break;
    case nq::audio::AUDIO_SPEEX:
      decoder = std::make_unique<Speex_Decoder>(codec, output);
      break;
    default:
      return nullptr;
  }
  // A subclass that could not set up its transcoder is invalid, and Create reports that as null.
  if (decoder->IsInvalid()) return nullptr;
  return decoder;
}

// These defaults assume packets of 160 codec frames. SetPacketCodecFrames can change the bound and
// packetOutputFrames_, but not outputFramesPerPacket_ or the history length. history_ is declared
// after outputFramesPerPacket_, so it reads the value already set.
AudioDecoder::AudioDecoder(const AudioFormat& codec, const AudioFormat& output)
    : codecFormat_(codec),
      outputFormat_(output),
      decoded_(output),
      payloadType_(codec.PayloadType()),
      packetCodecFrames_(kTimestampStep),
      maxJitterPackets_(JitterPackets(codec, kTimestampStep)),
      packetOutputFrames_(OutputFrames(codec, output, kTimestampStep)),
      jitterThreshold_(codec.FramesForMsec(kLatencyThresholdMs)),
      outputFramesPerPacket_(OutputFrames(codec, output, kTimestampStep)),
      history_(output, outputFramesPerPacket_) {}

AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::SetPacketCodecFrames(uint32_t frames) {
  SingleLock lock(&lock_);
  // A value of 0 is ignored, because JitterPackets(0) would shrink the bound to 0 packets and
  // empty the queue on every Push.
  if (frames == 0) return;
  packetCodecFrames_ = frames;
  maxJitterPackets_ = JitterPackets(codecFormat_, frames);
  packetOutputFrames_ = OutputFrames(codecFormat_, outputFormat_, frames);
}

uint32_t AudioDecoder::BufferedFrames() const {
  SingleLock lock(&lock_);
  // Each queued packet counts as packetOutputFrames_, whatever its payload actually holds.
  return static_cast<uint32_t>(packets_.size()) * packetOutputFrames_ + decoded_.FrameCount();
}

uint32_t AudioDecoder::DecodedFrames() const {
  SingleLock lock(&lock_);
  return decoded_.FrameCount();
}

uint32_t AudioDecoder::PoppedPackets() const {
  SingleLock lock(&lock_);
  return popped_;
}

uint32_t AudioDecoder::ExpectedTimestamp() const {
  SingleLock lock(&lock_);
  return expected_.GetTimestamp();
}

AudioDecoder::Counts AudioDecoder::GetCounts() const {
  SingleLock lock(&lock_);
  return Counts{received_, static_cast<uint32_t>(packets_.size()), starvation_, past_, present_, future_,
                consecutive_};
}

std::string AudioDecoder::Describe(const RTP_Packet& packet) const {
  std::ostringstream text;
  text << "<" << packet.GetSsrc() << "," << packet.GetArrivalTime() << "," << packet.GetTimestamp() << ">";
  return text.str();
}

std::string AudioDecoder::QueueText() const {
  std::ostringstream text;
  text << "packetqueue(" << packets_.size() << ") = ";
  for (const RTP_Packet& packet : packets_) text << "[" << packet.GetTimestamp() << "]";
  return text.str();
}

bool AudioDecoder::Push(int length, const uint8_t* bytes) {
  if (bytes == nullptr || length < static_cast<int>(kRtpFixedHeaderBytes)) {
    TRACE_LOG(kTraceDetail, "incompatible packet of " << length << " bytes");
    return false;
  }
  SingleLock lock(&lock_);
  if (IsInvalid()) return false;
  // The arrival time comes from the decoder's own clock and is used only in traces.
  RTP_Packet packet(static_cast<uint32_t>(length), bytes, static_cast<int32_t>(clock_.Elapsed()));
  if (packet.IsEmpty()) return false;
  // The payload type is the low seven bits of the second header byte; the high bit is the RTP
  // marker.
  if ((bytes[1] & 0x7F) != payloadType_) {
    if (TraceLevelWanted(kTraceDetail)) {
      TRACE_LOG(kTraceDetail, "incompatible packet = <" << packet.GetSsrc() << ","
                                                        << GetPayloadTypeName(packet.GetPayloadType()) << ","
                                                        << packet.GetArrivalTime() << "," << packet.GetTimestamp()
                                                        << ">");
    }
    return false;
  }
  const uint32_t timestamp = packet.GetTimestamp();
  if (received_ == 0) {
    ssrc_ = packet.GetSsrc();
    // The first accepted packet sets the expected timestamp, so playout starts from that packet.
    expected_.SetTimestamp(timestamp);
    TRACE_LOG(kTraceDetail, "first packet = " << Describe(packet));
  }
  // Behind every packet that precedes it, ahead of any with the same timestamp (that copy plays first).
  auto position = packets_.end();
  // Walks back over every packet that does not precede this one. With the queue [4294967200] and
  // an incoming 64, the walk stops at once because 4294967200 precedes 64 across the wrap, so 64
  // goes last.
  while (position != packets_.begin() && !TimestampBefore(std::prev(position)->GetTimestamp(), timestamp))
    --position;
  packets_.insert(position, std::move(packet));
  ++received_;

  // Exponential smoothing with weight 1/16: from 0 with 320 frames buffered, the estimate becomes
  // 20.
  latency_ = (latency_ * 15 + BufferedFrames()) * 0.0625;
  uint32_t limit = maxJitterPackets_;
  const uint32_t queued = static_cast<uint32_t>(packets_.size());
  // The estimate counts output frames and the threshold codec frames: compare them at one rate.
  const double latencyCodecFrames =
      latency_ * codecFormat_.SampleRate() / std::max<uint32_t>(outputFormat_.SampleRate(), 1);
  // A flush needs more than 256 in-order packets per queued packet (more than 768 with 3 queued)
  // and a smoothed latency above 78 ms. A limit of 0 then empties the queue below, and the excess
  // of the consecutive count is kept.
  if (consecutive_ > queued * kSteadyPacketsPerQueued && latencyCodecFrames > jitterThreshold_) {
    TRACE_LOG(kTraceDetail, "jitter_latency = " << latency_ << ", ssrc = " << ssrc_ << ", starvation = "
                                                << starvation_ << ", past = " << past_ << ", present = " << present_
                                                << ", future = " << future_ << ", consecutive = " << consecutive_
                                                << ", consumed = " << received_);
    consecutive_ -= queued * kSteadyPacketsPerQueued;
    starvation_ = past_ = present_ = future_ = 0;
    latency_ = 0.0;
    limit = 0;
  }
  if (packets_.size() > limit) {
    const bool tracing = TraceLevelWanted(kTraceDetail);
    if (tracing) TRACE_LOG(kTraceDetail, QueueText());
    // Drops the oldest packets first and advances the expected timestamp once per dropped packet,
    // so the next packet played still counts as in order.
    while (packets_.size() > limit) {
      if (tracing)
        TRACE_LOG(kTraceDetail, "timestamp_ = " << expected_.GetTimestamp() << ", packet = "
                                                << Describe(packets_.front()) << " is being popped");
      packets_.pop_front();
      expected_.Advance();
      ++popped_;
    }
  }
  return true;
}

void AudioDecoder::ConcealPacket() {
  decoded_.PushSilence(outputFramesPerPacket_);
  // Beyond the 30 ms budget the silence stays as it is.
  history_.Conceal(outputFramesPerPacket_, decoded_);
}

void AudioDecoder::Pull(AudioQueue& destination, int frames) {
  if (frames <= 0) return;
  uint32_t remaining = static_cast<uint32_t>(frames);
  SingleLock lock(&lock_);
  if (destination.Format() != outputFormat_) {
    TRACE_LOG(TRACE_ERROR, "AudioDecoder::Pull: " << destination.Format() << " is not the output format "
                                                  << outputFormat_);
    destination.PushSilence(remaining);
    return;
  }
  // A codec rate of 0 makes outputFramesPerPacket_ 0, so concealment would add nothing and the
  // starvation branch would loop forever; silence is returned instead.
  if (received_ == 0 || IsInvalid() || outputFramesPerPacket_ == 0) {
    if (TraceLevelWanted(kTraceDetail)) TRACE_LOG(kTraceDetail, "inserting " << remaining << " blocks of silence");
    destination.PushSilence(remaining);
    return;
  }
  for (;;) {
    const uint32_t k = std::min(remaining, decoded_.FrameCount());
    if (k > 0) {
      destination.PushFrom(k, decoded_);
      // Runs before ConsumeFrames, while decoded_ still holds the frames just copied, so the
      // history ends on the newest audio.
      history_.Update(decoded_);
      decoded_.ConsumeFrames(k);
      remaining -= k;
    }
    if (remaining == 0) return;

    if (packets_.empty()) {
      ++starvation_;
      if (TraceLevelWanted(kTracePlc))
        TRACE_LOG(kTracePlc, "timestamp_ = " << expected_.GetTimestamp() << ", ssrc = " << ssrc_
                                             << ", plc = <starvation, " << std::min(remaining, outputFramesPerPacket_)
                                             << ">");
      // One slot of concealment stands in for the missing packet, and the expected timestamp moves
      // on as if it had played; the loop then drains the concealed slot.
      ConcealPacket();
      expected_.Advance();
      continue;
    }

    RTP_Packet& packet = packets_.front();
    const uint32_t timestamp = packet.GetTimestamp();
    const uint32_t expected = expected_.GetTimestamp();
    if (timestamp != expected) {
      const bool late = TimestampBefore(timestamp, expected);
      if (TraceLevelWanted(kTraceDetail))
        TRACE_LOG(kTraceDetail, "timestamp_ = " << expected << ", " << QueueText() << ", packet = "
                                                << Describe(packet) << (late ? " is in the past" : " is in the future"));
      // The expected timestamp resynchronises to the packet, even a late one, so the packet is
      // played rather than discarded, and the in-order run restarts.
      expected_.SetTimestamp(timestamp);
      ++(late ? past_ : future_);
      consecutive_ = 0;
    } else {
      ++present_;
      ++consecutive_;
    }

    if (Decode(packet) > 0) {
      // Real audio arrived, so the next run of losses gets a fresh 30 ms budget.
      history_.Reset();
    } else {
      if (TraceLevelWanted(kTraceDetail))
        TRACE_LOG(kTraceDetail, "timestamp_ = " << timestamp << ", ssrc = " << ssrc_
                                                << ", plc = <failed to decode, " << Describe(packet) << ">");
      ConcealPacket();
    }
    // The packet is removed and the expected timestamp advanced whether or not it decoded.
    packets_.pop_front();
    expected_.Advance();
  }
}

void AudioDecoder::TranscodeInput() {
  // Clearing refused input keeps its leftover samples from being transcoded with later payloads.
  if (!transcoder_->Transcode(*input_, decoded_)) input_->Clear();
}

int AudioDecoder::DecodeWholeFrames(const RTP_Packet& packet,
                                    void (*append)(AudioQueue& input, const uint8_t* payload, uint32_t bytes)) {
  if (IsInvalid()) return 0;
  const uint32_t before = decoded_.FrameCount();
  const uint32_t bytes = packet.GetPayloadLength();
  const uint8_t* payload = packet.GetPayload();
  const uint32_t bytesPerFrame = input_->BytesPerFrame();
  // A payload that is not a whole number of frames (321 bytes at 2 bytes per frame) appends
  // nothing, so Decode returns 0 and Pull conceals that slot.
  if (payload != nullptr && bytesPerFrame != 0 && bytes % bytesPerFrame == 0) {
    append(*input_, payload, bytes);
    TranscodeInput();
  }
  // The result is the growth of the decoded queue, which includes whatever the transcoder
  // produced.
  return static_cast<int>(decoded_.FrameCount() - before);
}
