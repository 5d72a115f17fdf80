// Jitter buffer scenarios: scripts of pushes and pulls with the audio each pull must yield, bounds, flushes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/codec/AudioDecoder.h"
#include "audio/codec/AudioEncoder.h"
#include "audio/mixer/AudioMixer.h"
#include "platform/Clock.h"
#include "runtime/Allocator.h"
#include "CodecTestSignals.h"
#include "common/TestSupport.h"

using namespace nq::audio;
using codec_test::MakePacket;

namespace {

constexpr int kL16Mono8k = 122;
constexpr uint32_t kStep = 160;

// Packet n of a script carries 160 frames of one constant value, so a pulled block names its packet.
int16_t ValueOf(int64_t n) { return static_cast<int16_t>(1 + (n % 30000)); }

std::vector<uint8_t> L16Payload(int16_t value, uint32_t frames = kStep) {
  std::vector<uint8_t> payload(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) nq::rtp::Put16(&payload[2 * i], static_cast<uint16_t>(value));
  return payload;
}

// Script words (L16, 8000 Hz mono codec and output, so one packet is one 160-frame pull):
//   P<n>  push packet n (timestamp base + 160 n), expect it accepted
//   E<n>  push packet n with an empty payload, accepted
//   B<n>  push packet n with a payload of 321 bytes (not whole frames), accepted
//   X<n>  push packet n with another payload type, expect it refused
//   S     push 5 bytes (shorter than an RTP header), expect it refused
//   G<n>  pull 160 frames, expect packet n's value in every frame (played or concealed)
//   G.    pull 160 frames, expect silence
// Pulls advance the manual clock by 20 ms, as the playout would.
struct Scenario {
  const char* name;
  uint32_t base;  // timestamp of packet 0
  const char* script;
  // Afterwards; -1 leaves a value unchecked.
  int64_t popped, present, past, future, starvation, expectedTimestamp;
};

const Scenario kScenarios[] = {
    {"silence before any packet", 0, "G. G. G.", 0, 0, 0, 0, 0, 0},
    {"in order", 1000, "P0 P1 P2 G0 G1 G2", 0, 3, 0, 0, 0, 1000 + 3 * kStep},
    {"out of order plays in order", 0, "P0 P2 P1 G0 G1 G2", 0, 3, 0, 0, 0, 3 * kStep},
    {"duplicate plays twice, second copy as late", 0, "P0 P0 G0 G0 P1 G1", 0, 2, 1, 0, 0, -1},
    {"gap jumps to the next packet", 0, "P0 P2 G0 G2", 0, 1, 0, 1, 0, 3 * kStep},
    {"starvation conceals 30 ms, then silence", 0, "P0 G0 G0 G0 G. G.", 0, 1, 0, 0, 4, 5 * kStep},
    {"late packet after concealment still plays", 0, "P0 G0 G0 P1 G1 P2 G2", 0, 2, 1, 0, 1, -1},
    {"decoded packet re-enables concealment", 0, "P0 G0 G0 G0 G. P4 G4 G4 G4", 0, 2, 0, 0, 5, -1},
    {"empty payload is concealed", 0, "P0 E1 P2 G0 G0 G2", 0, 3, 0, 0, 0, 3 * kStep},
    {"partial frame payload is concealed", 0, "P0 B1 P2 G0 G0 G2", 0, 3, 0, 0, 0, 3 * kStep},
    {"payload-type mismatch refused", 0, "P0 X1 P2 G0 G2", 0, 1, 0, 1, 0, -1},
    {"payload type changes mid-stream", 0, "P0 P1 X2 X3 G0 G1 G1 G1 G.", 0, 2, 0, 0, 3, -1},
    {"short packet refused", 0, "S P0 S G0", 0, 1, 0, 0, 0, kStep},
    {"bound drops the oldest", 0, "P0 P1 P2 P3 P4 P5 P6 G1 G2", 1, 2, 0, 0, 0, 3 * kStep},
    // The first packet sets the expected timestamp: the older ones that follow play as late.
    {"bound drops oldest of out-of-order", 0, "P6 P5 P4 P3 P2 P1 P0 G1 G2 G3", 1, 2, 1, 0, 0, -1},
    // Packets 0 and 1 lie before the 32-bit wrap, 2 and 3 after it.
    {"timestamp wrap keeps the order", 0x100000000 - 2 * kStep, "P0 P1 P2 P3 G0 G1 G2 G3", 0, 4, 0, 0, 0, 2 * kStep},
    {"timestamp wrap out of order", 0x100000000 - 2 * kStep, "P3 P2 P0 P1 G0 G1 G2 G3", 0, 3, 1, 0, 0, 2 * kStep},
    {"first packet just after the wrap", 0xFFFFFF60u, "P1 P0 G0 G1", 0, 1, 1, 0, 0, -1},
    {"huge jump forward plays at once", 0, "P0 P100000 G0 G100000 P100001 G100001", 0, 2, 0, 1, 0, -1},
    {"huge jump back plays as late", 1u << 30, "P5 P-100000 G-100000 G5", 0, 0, 1, 1, 0, -1},
};

class JitterScenario : public ::testing::TestWithParam<Scenario> {};

std::string Name(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

TEST_P(JitterScenario, Script) {
  const Scenario& s = GetParam();
  nq::platform::ScopedManualClock clock;
  const AudioFormat output(AUDIO_L16, 8000, 1);
  auto decoder = AudioDecoder::Create(kL16Mono8k, output);
  ASSERT_NE(decoder, nullptr);
  std::istringstream words(s.script);
  std::string word;
  int step = 0;
  while (words >> word) {
    SCOPED_TRACE("step " + std::to_string(step++) + ": " + word);
    const char op = word[0];
    const std::string arg = word.substr(1);
    const int64_t n = (arg.empty() || arg == ".") ? 0 : std::stoll(arg);
    const uint32_t timestamp = s.base + static_cast<uint32_t>(n * kStep);
    const uint16_t sequence = static_cast<uint16_t>(n);
    std::vector<uint8_t> packet;
    switch (op) {
      case 'P':
        packet = MakePacket(kL16Mono8k, timestamp, L16Payload(ValueOf(n)), sequence);
        break;
      case 'E':
        packet = MakePacket(kL16Mono8k, timestamp, {}, sequence);
        break;
      case 'B':
        packet = MakePacket(kL16Mono8k, timestamp, std::vector<uint8_t>(321, 0x11), sequence);
        break;
      case 'X':
        packet = MakePacket(0, timestamp, std::vector<uint8_t>(160, 0x55), sequence);
        break;
      case 'S':
        packet = {0x80, kL16Mono8k, 0, 1, 2};
        break;
      case 'G': {
        AudioQueue out(output);
        out.PushSilence(7);  // Pull appends behind what is there
        decoder->Pull(out, kStep);
        ASSERT_EQ(out.FrameCount(), 7 + kStep);
        const auto samples = codec_test::Samples(out);
        const int16_t want = arg == "." ? 0 : ValueOf(n);
        for (uint32_t i = 7; i < samples.size(); ++i) ASSERT_EQ(samples[i], want) << "frame " << i - 7;
        clock->AdvanceMs(20);
        continue;
      }
      default:
        FAIL() << "bad script word " << word;
    }
    const bool accepted = decoder->Push(static_cast<int>(packet.size()), packet.data());
    EXPECT_EQ(accepted, op == 'P' || op == 'E' || op == 'B');
  }
  const AudioDecoder::Counts counts = decoder->GetCounts();
  auto check = [](const char* what, int64_t want, int64_t got) {
    if (want >= 0) {
      EXPECT_EQ(got, want) << what;
    }
  };
  check("popped", s.popped, decoder->PoppedPackets());
  check("present", s.present, counts.present);
  check("past", s.past, counts.past);
  check("future", s.future, counts.future);
  check("starvation", s.starvation, counts.starvation);
  check("expected timestamp", s.expectedTimestamp, decoder->ExpectedTimestamp());
}

INSTANTIATE_TEST_SUITE_P(AudioDecoder, JitterScenario, ::testing::ValuesIn(kScenarios), Name);

// A concealed block says why in the trace: the buffer ran dry (with the frames it owed) or a packet
// failed to decode.
TEST(AudioDecoder, ConcealmentTraceNamesItsCause) {
  nq::platform::ScopedManualClock clock;
  nqtest::TraceCapture trace;
  const AudioFormat output(AUDIO_L16, 8000, 1);
  auto decoder = AudioDecoder::Create(kL16Mono8k, output);
  ASSERT_NE(decoder, nullptr);
  const std::vector<uint8_t> first = MakePacket(kL16Mono8k, 0, L16Payload(ValueOf(0)), 0);
  ASSERT_TRUE(decoder->Push(static_cast<int>(first.size()), first.data()));
  const std::vector<uint8_t> broken = MakePacket(kL16Mono8k, kStep, std::vector<uint8_t>(321, 0x11), 1);
  ASSERT_TRUE(decoder->Push(static_cast<int>(broken.size()), broken.data()));
  for (int i = 0; i < 3; ++i) {
    AudioQueue out(output);
    decoder->Pull(out, kStep);
    clock->AdvanceMs(20);
  }
  EXPECT_TRUE(trace.Has(", plc = <starvation, " + std::to_string(kStep) + ">")) << trace.Text();
  EXPECT_TRUE(trace.Has(", plc = <failed to decode, ")) << trace.Text();
}

TEST(AudioDecoder, CreateByPayloadType) {
  const AudioFormat output(AUDIO_L16, 16000, 1);
  for (int pt : {0, 10, 11, 83, 84, 89, 96, 97, 98, 99, 100, 101, 111, 112, 117, 122}) {
    auto decoder = AudioDecoder::Create(pt, output);
    ASSERT_NE(decoder, nullptr) << pt;
    EXPECT_EQ(decoder->PayloadType(), pt);
  }
  for (int pt : {-1, 1, 8, 9, 18, 95, 102, 110, 118, 121, 123, 127, 128, 1000})
    EXPECT_EQ(AudioDecoder::Create(pt, output), nullptr) << pt;
  // Output must be 16-bit linear PCM.
  EXPECT_EQ(AudioDecoder::Create(0, AudioFormat(AUDIO_PCMU, 8000, 1)), nullptr);
  EXPECT_EQ(AudioDecoder::Create(0, AudioFormat(AUDIO_L32, 8000, 1)), nullptr);
  EXPECT_EQ(AudioDecoder::Create(0, AudioFormat()), nullptr);
}

TEST(AudioDecoder, BoundsByRate) {
  struct Case {
    int payloadType;
    AudioFormat output;
    uint32_t maxJitterPackets, samplesPerPacket, concealLimit;
  } cases[] = {
      {0, AudioFormat(AUDIO_L16, 8000, 1), 6, 160, 240},
      {98, AudioFormat(AUDIO_L16, 48000, 2), 6, 480, 1440},  // 20 ms Speex frames of 320
      {114, AudioFormat(AUDIO_L16, 16000, 1), 25, 80, 480},
      {11, AudioFormat(AUDIO_L16, 44100, 1), 34, 160, 1323},
      {116, AudioFormat(AUDIO_L16, 48000, 1), 37, 160, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadType);
    auto decoder = AudioDecoder::Create(c.payloadType, c.output);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->MaxJitterPackets(), c.maxJitterPackets);
    EXPECT_EQ(decoder->SamplesPerPacket(), c.samplesPerPacket);
    EXPECT_EQ(decoder->ConcealLimitFrames(), c.concealLimit);
  }
}

// One Speex payload of the codec's frame size (20 ms of a tone), for packets that must decode.
std::vector<uint8_t> SpeexPayload(int payloadType) {
  const AudioFormat codec = AudioFormat::FromPayloadType(payloadType);
  const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
  AudioEncoder* encoder = AudioEncoder::Create(pcm, codec);
  if (encoder == nullptr) return {};
  AudioQueue source(pcm);
  const auto tone = codec_test::Sine(codec.SampleRate() / 50, codec.SampleRate(), 440, {5000.0});
  source.PushFrames(static_cast<uint32_t>(tone.size()), tone.data());
  RTP_Packet packet(12, nullptr, 0);
  std::vector<uint8_t> payload;
  if (encoder->Push(source) && encoder->Encode(packet))
    payload.assign(packet.GetPayload(), packet.GetPayload() + packet.GetPayloadLength());
  NQ_ALLOCATOR.Delete(encoder);
  return payload;
}

// The window is a time, whatever audio a packet carries: a burst without pulls leaves at most 125 ms queued
// (timestamps step by 160 per packet for every codec, Speex frames of 320 and 640 frames included).
TEST(AudioDecoder, WindowHoldsAtMost125MsOfAudio) {
  struct Case {
    int payloadType;
    uint32_t packetFrames;  // codec frames one packet carries
    uint32_t maxPackets;
    uint32_t bufferedMs;    // with the window full
  } cases[] = {
      {122, 160, 6, 120},  // L16 8000 Hz: 20 ms packets
      {112, 160, 12, 120}, // L16 16000 Hz: 10 ms packets
      {96, 160, 6, 120},   // Speex 8000 Hz: 20 ms frames of 160
      {98, 320, 6, 120},   // Speex 16000 Hz: 20 ms frames of 320
      {99, 320, 6, 120},   // the same in stereo
      {100, 640, 6, 120},  // Speex 32000 Hz: 20 ms frames of 640
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadType);
    const AudioFormat codec = AudioFormat::FromPayloadType(c.payloadType);
    const AudioFormat output(AUDIO_L16, 48000, 2);
    auto decoder = AudioDecoder::Create(c.payloadType, output);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->PacketCodecFrames(), c.packetFrames);
    EXPECT_EQ(decoder->MaxJitterPackets(), c.maxPackets);
    const std::vector<uint8_t> payload(c.packetFrames * codec.Channels() * 2, 0x10);
    for (uint32_t i = 0; i < 2 * c.maxPackets; ++i) {
      const auto packet = MakePacket(c.payloadType, 7000 + i * kStep, payload, static_cast<uint16_t>(i));
      ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
    }
    EXPECT_EQ(decoder->GetCounts().queued, c.maxPackets);
    EXPECT_EQ(decoder->PoppedPackets(), c.maxPackets);
    EXPECT_EQ(decoder->ExpectedTimestamp(), 7000 + c.maxPackets * kStep);
    EXPECT_EQ(decoder->BufferedFrames(), output.FramesForMsec(c.bufferedMs));
  }
}

// With Speex frames of 320 at 16000 Hz the latency flush judges the queued time too: five packets queued
// ahead of the playout are 100 ms (flushed), two are 40 ms (kept).
TEST(AudioDecoder, LatencyFlushCountsSpeexFrames) {
  constexpr int kSpeexWide = 98;
  const std::vector<uint8_t> payload = SpeexPayload(kSpeexWide);
  ASSERT_FALSE(payload.empty());
  for (const auto& [lead, flushes] : {std::pair{5u, true}, std::pair{2u, false}}) {
    SCOPED_TRACE(lead);
    const AudioFormat output(AUDIO_L16, 48000, 2);
    auto decoder = AudioDecoder::Create(kSpeexWide, output);
    ASSERT_NE(decoder, nullptr);
    uint32_t next = 0;
    auto push = [&] {
      const auto packet = MakePacket(kSpeexWide, next * kStep, payload, static_cast<uint16_t>(next));
      ++next;
      ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
    };
    for (uint32_t i = 0; i < lead; ++i) push();
    AudioQueue out(output);
    for (int i = 0; i < 2000; ++i) {
      push();
      decoder->Pull(out, static_cast<int>(output.FramesForMsec(20)));  // one packet's audio
      out.Clear();
    }
    EXPECT_EQ(decoder->PoppedPackets() > 0, flushes);
  }
}

// With a 16000 Hz codec, 13 packets without a pull leave 12 queued and move the expected timestamp on by one.
TEST(AudioDecoder, BoundMovesTheExpectedTimestamp) {
  auto decoder = AudioDecoder::Create(112, AudioFormat(AUDIO_L16, 16000, 1));
  ASSERT_NE(decoder, nullptr);
  for (uint32_t i = 0; i < 13; ++i) {
    const auto packet = MakePacket(112, 5000 + i * kStep, L16Payload(1));
    ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
  }
  EXPECT_EQ(decoder->GetCounts().queued, 12u);
  EXPECT_EQ(decoder->PoppedPackets(), 1u);
  EXPECT_EQ(decoder->ExpectedTimestamp(), 5000 + kStep);
  EXPECT_EQ(decoder->BufferedFrames(), 12 * 160u);
}

// Concealment at a converted rate: a 16 kHz codec played at 48 kHz stereo repeats the last packet for three
// packets' worth (1440 frames), then gives silence.
TEST(AudioDecoder, ConcealmentLimitAtTheOutputRate) {
  const AudioFormat output(AUDIO_L16, 48000, 2);
  auto decoder = AudioDecoder::Create(112, output);
  ASSERT_NE(decoder, nullptr);
  const auto tone = codec_test::Sine(kStep, 16000, 1000, {10000.0});
  std::vector<uint8_t> payload;
  for (int16_t v : tone) payload.insert(payload.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  const auto packet = MakePacket(112, 0, payload);
  ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
  std::vector<double> energies;
  for (int i = 0; i < 7; ++i) {
    AudioQueue out(output);
    decoder->Pull(out, 480);
    ASSERT_EQ(out.FrameCount(), 480u);
    energies.push_back(codec_test::Energy(codec_test::Channel(codec_test::Samples(out), 2, 0)));
  }
  // Pull 0 plays the packet (less the converter's held-back frame); pulls 1-3 conceal; then silence.
  for (int i = 0; i < 4; ++i) EXPECT_GT(energies[i], 1e6) << i;
  for (int i = 5; i < 7; ++i) EXPECT_EQ(energies[i], 0.0) << i;
}

// Pulls of any size deliver exactly what is asked, into a mixer too.
TEST(AudioDecoder, PullDeliversExactlyTheFramesAsked) {
  const AudioFormat output(AUDIO_L16, 8000, 1);
  auto decoder = AudioDecoder::Create(kL16Mono8k, output);
  ASSERT_NE(decoder, nullptr);
  AudioMixer mixer(output);
  uint32_t expected = 0;
  uint32_t timestamp = 0;
  for (int size : {1, 159, 160, 161, 480, 0, -5, 1000, 7}) {
    const auto packet = MakePacket(kL16Mono8k, timestamp, L16Payload(300));
    timestamp += kStep;
    decoder->Push(static_cast<int>(packet.size()), packet.data());
    decoder->Pull(mixer, size);
    expected += size > 0 ? static_cast<uint32_t>(size) : 0;
    ASSERT_EQ(mixer.FrameCount(), expected) << size;
  }
  // A destination in another format gets silence in its own format, never a wrong copy.
  AudioQueue stereo(AudioFormat(AUDIO_L16, 8000, 2));
  decoder->Pull(stereo, 100);
  EXPECT_EQ(stereo.FrameCount(), 100u);
  for (int16_t v : codec_test::Samples(stereo)) ASSERT_EQ(v, 0);
}

// A steady stream lowers its latency: after 256 in-order packets per queued packet with more than 78 ms
// buffered, the queue is flushed. The comparison is made at one rate, so an output rate above the codec
// rate does not make a short queue look long.
TEST(AudioDecoder, LatencyFlushAfterASteadyPeriod) {
  struct Case {
    AudioFormat output;
    uint32_t lead;  // packets kept queued ahead of the playout
    bool flushes;
  } cases[] = {
      {AudioFormat(AUDIO_L16, 8000, 1), 5, true},    // 100 ms queued
      {AudioFormat(AUDIO_L16, 8000, 1), 2, false},   // 40 ms
      {AudioFormat(AUDIO_L16, 48000, 2), 2, false},  // 40 ms, counted in output frames six times over
      {AudioFormat(AUDIO_L16, 48000, 2), 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.Name() + " lead " + std::to_string(c.lead));
    auto decoder = AudioDecoder::Create(0, c.output);
    ASSERT_NE(decoder, nullptr);
    const uint32_t perPacket = decoder->SamplesPerPacket();
    uint32_t next = 0;
    auto push = [&] {
      const auto packet = MakePacket(0, next * kStep, std::vector<uint8_t>(160, 0x20), static_cast<uint16_t>(next));
      ++next;
      ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
    };
    for (uint32_t i = 0; i < c.lead; ++i) push();
    AudioQueue out(c.output);
    for (int i = 0; i < 2000; ++i) {
      push();
      decoder->Pull(out, static_cast<int>(perPacket));
      out.Clear();
    }
    EXPECT_EQ(decoder->PoppedPackets() > 0, c.flushes);
  }
}

// Random network input: any payload type, timestamp, length and bytes, for every codec. Nothing crashes
// and every pull delivers exactly the frames asked.
TEST(AudioDecoder, SurvivesRandomPackets) {
  std::mt19937 random(20261212);
  const AudioFormat output(AUDIO_L16, 48000, 2);
  for (int pt : {0, 85, 96, 99, 101, 10, 122}) {
    SCOPED_TRACE(pt);
    auto decoder = AudioDecoder::Create(pt, output);
    ASSERT_NE(decoder, nullptr);
    uint32_t timestamp = random();
    for (int i = 0; i < 600; ++i) {
      const int kind = random() % 8;
      if (kind == 0) timestamp = random();                     // jump anywhere
      else if (kind == 1) timestamp -= kStep * (random() % 4);  // late or duplicate
      else timestamp += kStep;
      std::vector<uint8_t> payload(random() % 700);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
      const int type = random() % 5 == 0 ? static_cast<int>(random() % 128) : pt;
      auto packet = MakePacket(type, timestamp, payload, static_cast<uint16_t>(i));
      if (random() % 6 == 0) packet[0] = static_cast<uint8_t>(random());  // CSRC count, extension, padding
      const int size = static_cast<int>(packet.size());
      const int length = random() % 10 == 0 ? std::min(static_cast<int>(random() % 16), size) : size;
      decoder->Push(length, packet.data());
      if (random() % 2 == 0) {
        AudioQueue out(output);
        const int frames = static_cast<int>(random() % 2000);
        decoder->Pull(out, frames);
        ASSERT_EQ(out.FrameCount(), static_cast<uint32_t>(frames));
      }
    }
  }
}

// Push from one thread and pull from another: the decoder's lock keeps them apart.
TEST(AudioDecoder, PushAndPullFromTwoThreads) {
  const AudioFormat output(AUDIO_L16, 16000, 1);
  auto decoder = AudioDecoder::Create(84, output);
  ASSERT_NE(decoder, nullptr);
  std::atomic<bool> done{false};
  // Ends on its own: a failed check below leaves with the thread joined.
  nqtest::TestThread receiver([&] {
    for (uint32_t i = 0; i < 3000; ++i) {
      const auto packet = MakePacket(84, i * kStep, std::vector<uint8_t>(160, 0x30));
      decoder->Push(static_cast<int>(packet.size()), packet.data());
      (void)decoder->BufferedFrames();
    }
    done = true;
  });
  uint64_t pulled = 0;
  AudioQueue out(output);
  while (!done || pulled < 3000 * 160) {
    decoder->Pull(out, 160);
    pulled += 160;
    ASSERT_EQ(out.FrameCount(), 160u);
    out.Clear();
  }
  ASSERT_TRUE(receiver.Join());
}

}  // namespace
