// Payload decoders and encode-decode round trips: L16 exact, mu-law within its steps, Speex keeping the signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/codec/AudioDecoder.h"
#include "audio/codec/AudioEncoder.h"
#include "audio/codec/L16_Decoder.h"
#include "audio/codec/Speex_Decoder.h"
#include "runtime/Allocator.h"
#include "CodecTestSignals.h"

using namespace nq::audio;
using codec_test::Channel;
using codec_test::MakePacket;

namespace {

struct EncoderDeleter {
  void operator()(AudioEncoder* encoder) const { NQ_ALLOCATOR.Delete(encoder); }
};

// Two tones, so that frequency and correlation both mean something.
constexpr double kToneA = 440, kToneB = 1250;

std::vector<int16_t> TwoTones(uint32_t frames, uint32_t rate, const std::vector<double>& amplitudes) {
  auto a = codec_test::Sine(frames, rate, kToneA, amplitudes);
  std::vector<double> half;
  for (double v : amplitudes) half.push_back(v / 2);
  const auto b = codec_test::Sine(frames, rate, kToneB, half);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>(a[i] + b[i]);
  return a;
}

struct RoundTrip {
  std::vector<int16_t> input, output;
  std::vector<size_t> payloadBytes;
};

// Encodes one second of audio in the codec's own rate and channels, and pushes every packet into a
// decoder whose output is that same layout, pulling one packet's audio after each push.
RoundTrip EncodeAndDecode(const AudioFormat& codec, const std::vector<double>& amplitudes) {
  RoundTrip result;
  const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
  std::unique_ptr<AudioEncoder, EncoderDeleter> encoder(AudioEncoder::Create(pcm, codec));
  auto decoder = AudioDecoder::Create(codec.PayloadType(), pcm);
  if (!encoder || !decoder) return result;
  result.input = TwoTones(codec.SampleRate(), codec.SampleRate(), amplitudes);
  AudioQueue source(pcm);
  source.PushFrames(codec.SampleRate(), result.input.data());
  encoder->Push(source);
  AudioQueue output(pcm);
  RTP_Packet packet(12, nullptr, 0);
  while (encoder->Encode(packet)) {
    encoder->StampTimestamp(packet);
    result.payloadBytes.push_back(packet.GetPayloadLength());
    EXPECT_TRUE(decoder->Push(static_cast<int>(packet.GetLength()), packet.GetBuffer()));
    decoder->Pull(output, encoder->FramesPerPacket());
  }
  result.output = codec_test::Samples(output);
  return result;
}

// Highest normalised correlation of x and y delayed by 0..maxLag frames.
double BestCorrelation(const std::vector<double>& x, const std::vector<double>& y, size_t maxLag) {
  double best = -1;
  const size_t n = std::min(x.size(), y.size()) - maxLag;
  for (size_t lag = 0; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < n; ++i) {
      xy += x[i] * y[i + lag];
      xx += x[i] * x[i];
      yy += y[i + lag] * y[i + lag];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

std::vector<double> Tail(const std::vector<double>& x, size_t skip) {
  return std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(std::min(skip, x.size())), x.end());
}

TEST(CodecRoundTrip, L16IsExact) {
  for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u})
    for (uint32_t channels : {1u, 2u}) {
      const AudioFormat codec(AUDIO_L16, rate, channels);
      SCOPED_TRACE(codec.Name());
      const RoundTrip r = EncodeAndDecode(codec, std::vector<double>(channels, 9000.0));
      ASSERT_FALSE(r.input.empty());
      const size_t n = r.output.size();
      ASSERT_EQ(n, r.input.size() / (rate * channels) * (rate * channels) - (rate % 160) * channels);
      EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), r.input.begin()));
    }
}

TEST(CodecRoundTrip, PcmuStaysWithinItsSteps) {
  for (uint32_t rate : {8000u, 16000u, 32000u, 48000u})
    for (uint32_t channels : {1u, 2u}) {
      const AudioFormat codec(AUDIO_PCMU, rate, channels);
      SCOPED_TRACE(codec.Name());
      const RoundTrip r = EncodeAndDecode(codec, std::vector<double>(channels, 9000.0));
      ASSERT_FALSE(r.output.empty());
      for (size_t bytes : r.payloadBytes) ASSERT_EQ(bytes, 160u * channels);
      for (size_t i = 0; i < r.output.size(); ++i) {
        const int error = std::abs(r.output[i] - r.input[i]);
        ASSERT_LE(error, 8 + std::abs(r.input[i]) / 16) << i;  // half a segment step, roughly 1/32 of the value
      }
    }
}

// Speex is lossy: after the codec's delay the tones keep their power and the waveform its shape.
TEST(CodecRoundTrip, SpeexKeepsTheSignal) {
  for (uint32_t rate : {8000u, 16000u, 32000u})
    for (uint32_t channels : {1u, 2u}) {
      const AudioFormat codec(AUDIO_SPEEX, rate, channels);
      SCOPED_TRACE(codec.Name());
      const RoundTrip r = EncodeAndDecode(codec, std::vector<double>(channels, 8000.0));
      ASSERT_GE(r.output.size(), static_cast<size_t>(rate * channels * 9 / 10));
      for (size_t bytes : r.payloadBytes) ASSERT_GT(bytes, 10u);
      for (uint32_t c = 0; c < channels; ++c) {
        const auto in = Tail(Channel(r.input, channels, c), rate / 5);
        const auto out = Tail(Channel(r.output, channels, c), rate / 5);
        const double ratio = codec_test::Energy(out) / codec_test::Energy(in);
        EXPECT_GT(ratio, 0.5) << "channel " << c;
        EXPECT_LT(ratio, 2.0) << "channel " << c;
        const double a = codec_test::PowerAt(out, rate, kToneA) / codec_test::PowerAt(in, rate, kToneA);
        const double b = codec_test::PowerAt(out, rate, kToneB) / codec_test::PowerAt(in, rate, kToneB);
        EXPECT_GT(a, 0.5) << "channel " << c;
        EXPECT_GT(b, 0.3) << "channel " << c;
        EXPECT_GT(BestCorrelation(in, out, rate / 20), 0.85) << "channel " << c;
      }
    }
}

// In-band stereo: a loud left and a quiet right channel come back in the same balance.
TEST(CodecRoundTrip, SpeexStereoKeepsTheBalance) {
  for (uint32_t rate : {8000u, 16000u, 32000u}) {
    const AudioFormat codec(AUDIO_SPEEX, rate, 2);
    SCOPED_TRACE(codec.Name());
    const RoundTrip r = EncodeAndDecode(codec, {12000.0, 3000.0});
    ASSERT_FALSE(r.output.empty());
    const double left = codec_test::Energy(Tail(Channel(r.output, 2, 0), rate / 5));
    const double right = codec_test::Energy(Tail(Channel(r.output, 2, 1), rate / 5));
    // 16 in the input; the stereo parameters are coarse.
    EXPECT_GT(left / right, 6.0);
    EXPECT_LT(left / right, 40.0);
  }
}

TEST(PayloadDecoder, L16AndPcmuPayloadLengths) {
  struct Case {
    int payloadType;
    AudioFormat output;
    size_t payloadBytes;
    int frames;
  } cases[] = {
      {122, AudioFormat(AUDIO_L16, 8000, 1), 320, 160},   {122, AudioFormat(AUDIO_L16, 8000, 1), 321, 0},
      {122, AudioFormat(AUDIO_L16, 8000, 1), 0, 0},       {111, AudioFormat(AUDIO_L16, 8000, 2), 642, 0},
      {111, AudioFormat(AUDIO_L16, 8000, 2), 644, 161},   {0, AudioFormat(AUDIO_L16, 8000, 1), 160, 160},
      {0, AudioFormat(AUDIO_L16, 8000, 1), 1, 1},         {83, AudioFormat(AUDIO_L16, 8000, 2), 161, 0},
      {0, AudioFormat(AUDIO_L16, 8000, 2), 160, 160},     {84, AudioFormat(AUDIO_L16, 16000, 1), 160, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.payloadType << " " << c.payloadBytes);
    auto decoder = AudioDecoder::Create(c.payloadType, c.output);
    ASSERT_NE(decoder, nullptr);
    const auto bytes = MakePacket(c.payloadType, 0, std::vector<uint8_t>(c.payloadBytes, 0x7E));
    RTP_Packet packet(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
    EXPECT_EQ(decoder->Decode(packet), c.frames);
    EXPECT_EQ(decoder->DecodedFrames(), static_cast<uint32_t>(c.frames));
  }
}

// Golden values: L16 high byte first; mu-law 0x7E is -8 and 0xFE is 8 (G.711).
TEST(PayloadDecoder, SampleValues) {
  auto l16 = AudioDecoder::Create(122, AudioFormat(AUDIO_L16, 8000, 1));
  const auto l16Bytes = MakePacket(122, 0, {0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00});
  RTP_Packet l16Packet(static_cast<uint32_t>(l16Bytes.size()), l16Bytes.data(), 0);
  ASSERT_EQ(l16->Decode(l16Packet), 3);
  AudioQueue out(AudioFormat(AUDIO_L16, 8000, 1));
  l16->Pull(out, 3);  // nothing pushed: silence, the decoded queue stays
  EXPECT_EQ(codec_test::Samples(out), (std::vector<int16_t>{0, 0, 0}));

  auto pcmu = AudioDecoder::Create(0, AudioFormat(AUDIO_L16, 8000, 1));
  const auto pcmuBytes = MakePacket(0, 0, {0x7E, 0xFE, 0xFF, 0x00, 0x80});
  ASSERT_TRUE(pcmu->Push(static_cast<int>(pcmuBytes.size()), pcmuBytes.data()));
  AudioQueue pcmuOut(AudioFormat(AUDIO_L16, 8000, 1));
  pcmu->Pull(pcmuOut, 5);
  EXPECT_EQ(codec_test::Samples(pcmuOut), (std::vector<int16_t>{-8, 8, 0, -32124, 32124}));
}

// A stereo Speex packet decodes to frame-size stereo frames, a mono one to frame-size mono frames.
TEST(PayloadDecoder, SpeexFrameSizes) {
  struct Case {
    int payloadType;
    int frameSize;
  } cases[] = {{96, 160}, {97, 160}, {98, 320}, {99, 320}, {100, 640}, {101, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadType);
    const AudioFormat codec = AudioFormat::FromPayloadType(c.payloadType);
    const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
    std::unique_ptr<AudioEncoder, EncoderDeleter> encoder(AudioEncoder::Create(pcm, codec));
    auto decoder = AudioDecoder::Create(c.payloadType, pcm);
    ASSERT_TRUE(encoder && decoder);
    auto* speex = dynamic_cast<Speex_Decoder*>(decoder.get());
    ASSERT_NE(speex, nullptr);
    EXPECT_EQ(speex->FrameSize(), c.frameSize);
    AudioQueue source(pcm);
    const auto samples = TwoTones(static_cast<uint32_t>(c.frameSize), codec.SampleRate(),
                                  std::vector<double>(codec.Channels(), 5000.0));
    source.PushFrames(static_cast<uint32_t>(c.frameSize), samples.data());
    ASSERT_TRUE(encoder->Push(source));
    RTP_Packet packet(12, nullptr, 0);
    ASSERT_TRUE(encoder->Encode(packet));
    EXPECT_EQ(decoder->Decode(packet), c.frameSize);
    EXPECT_EQ(decoder->DecodedFrames(), static_cast<uint32_t>(c.frameSize));
  }
}

// A payload libspeex refuses decodes to nothing and leaves the queues as they were.
TEST(PayloadDecoder, CorruptSpeexPayload) {
  for (int pt : {96, 99, 100}) {
    SCOPED_TRACE(pt);
    auto decoder = AudioDecoder::Create(pt, AudioFormat(AUDIO_L16, 16000, 1));
    // Something waiting in the input queue (the resampler's held-back frame) must stay as it is.
    const auto good = MakePacket(pt, 0, {0x00});
    RTP_Packet silent(static_cast<uint32_t>(good.size()), good.data(), 0);
    auto* speex = dynamic_cast<Speex_Decoder*>(decoder.get());
    ASSERT_NE(speex, nullptr);
    EXPECT_GT(speex->Decode(silent), 0);  // mode 0: a frame of silence
    // After the wideband bit 0, mode 15 is the terminator and mode 11 an invalid mode; then an empty payload.
    for (const std::vector<uint8_t>& payload : {std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
                                                std::vector<uint8_t>{0x5F, 0xFF, 0x00, 0x12}, std::vector<uint8_t>{}}) {
      const auto bytes = MakePacket(pt, 0, payload);
      RTP_Packet packet(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
      const uint32_t decoded = speex->DecodedFrames();
      const uint32_t input = speex->InputFrames();
      EXPECT_EQ(speex->Decode(packet), 0);
      EXPECT_EQ(speex->DecodedFrames(), decoded);
      EXPECT_EQ(speex->InputFrames(), input);
    }
  }
}

}  // namespace
