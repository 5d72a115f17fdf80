// WebM recording stream tests: chunk header bytes, codec-private data, mixing rules, time stamps, refusals
// and the bound on a stalled input; the stream is checked with libvorbis and with the ffmpeg tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/VorbisTestSupport.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/webm/audioPktFrameWriter.h"
#include "platform/Clock.h"
#include "rtp/TraceCapture.h"
#include "runtime/Timer.h"

using nq::audio::AUDIO_L16;
using nq::audio::AUDIO_PCMU;
using nq::audio::AudioFormat;
using vorbistest::Packet;

namespace {

// 16 kHz mono 16-bit PCM, the format of every fixture block: 160 frames make one 10 ms block, and
// 16 frames make one millisecond, which is how the limit checks below turn milliseconds into
// frames.
const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

// Reads the bytes little-endian by walking from the last byte down to the first and shifting each
// one in; e.g. {0x34, 0x12, 0, 0} with bytes 4 gives 0x1234.
int64_t ReadLE(const uint8_t* at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  // A 4-byte read is sign-extended through int32_t, so the writer id bytes FF FF FF FF read as -1;
  // an 8-byte read keeps all 64 bits as int64_t.
  return bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// The host side: keeps every chunk it accepts; can refuse calls by number.
struct HostSink {
  std::vector<Packet> accepted;
  std::vector<Packet> refused;
  std::vector<int64_t> acceptedAtMs;  // wall clock when each accepted chunk arrived
  // Calls past the end of answers get 1 and are accepted, so a short list refuses only the calls
  // it names.
  std::vector<int> answers;           // answer for call i (default 1)
  int calls = 0;

  static int Callback(void* object, const uint8_t* data, int length) {
    auto* self = static_cast<HostSink*>(object);
    const int answer = self->calls < static_cast<int>(self->answers.size()) ? self->answers[self->calls] : 1;
    ++self->calls;
    Packet chunk(data, data + length);
    // Only the low byte decides acceptance, so 0x100 counts as a refusal; the full answer is still
    // returned to the writer.
    if ((answer & 0xFF) != 0) {
      self->accepted.push_back(std::move(chunk));
      self->acceptedAtMs.push_back(GetTimeMs());
    } else {
      self->refused.push_back(std::move(chunk));
    }
    return answer;
  }

  // The three headers from the codec-private chunk, then every audio payload.
  std::vector<Packet> Packets() const {
    // Splits the first accepted chunk, which must be the codec-private chunk, after its 48-byte
    // chunk header: payload byte 0 is the packet count minus one, bytes 1 and 2 are the
    // identification and comment lengths, and the setup header takes whatever remains. With
    // payload {2, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9} that gives 3, 2 and 12 - 3 - 3 - 2 = 4 bytes.
    // With no accepted chunk the list is empty.
    std::vector<Packet> out;
    if (accepted.empty()) return out;
    const Packet& first = accepted[0];
    const uint8_t* p = first.data() + 48;
    const size_t idLen = p[1], commLen = p[2];
    const size_t setupLen = first.size() - 48 - 3 - idLen - commLen;
    out.emplace_back(p + 3, p + 3 + idLen);
    out.emplace_back(p + 3 + idLen, p + 3 + idLen + commLen);
    out.emplace_back(p + 3 + idLen + commLen, p + 3 + idLen + commLen + setupLen);
    // Each later accepted chunk is one audio payload once its 48-byte header is cut off; refused
    // chunks never enter this list.
    for (size_t i = 1; i < accepted.size(); ++i) out.emplace_back(accepted[i].begin() + 48, accepted[i].end());
    return out;
  }
};

// Each test gets a fresh fixture, so block_ and the sink start empty. SetUp registers the address
// of sink_, and TearDown withdraws it before the base teardown so the registered callback never
// outlives sink_.
class WebmWriterTest : public audiotest::TempFileTest {
 protected:
  void SetUp() override { SetAudioWebmCallback(&HostSink::Callback, &sink_); }
  void TearDown() override {
    SetAudioWebmCallback(nullptr, nullptr);
    audiotest::TempFileTest::TearDown();
  }

  // One 10 ms block of each side that has a signal (empty: the side delivers nothing); the controller's
  // tick exports after every second block. The clock moves 10 ms per block.
  void Run(audioPktFrameWriter& writer, size_t blocks, const std::vector<int16_t>& tx, const std::vector<int16_t>& rx,
           bool sending = true) {
    // block_ lives across Run calls, so consecutive Runs go on with the tone where the last one
    // stopped and keep exporting on every other block. Offsets are (block_ * 160) % (size - 160):
    // with the 16160-sample tones block 100 wraps to offset 0, and no offset passes 15840, so 160
    // frames always lie inside the vector.
    for (size_t b = 0; b < blocks; ++b, ++block_) {
      if (!tx.empty()) {
        AudioQueue q(kMono16k);
        q.PushFrames(160, tx.data() + (block_ * 160) % (tx.size() - 160));
        writer.AddTxAudio(q, sending);
        // The add calls read the queue without draining it.
        EXPECT_EQ(q.FrameCount(), 160u);  // never consumed
      }
      if (!rx.empty()) {
        AudioQueue q(kMono16k);
        q.PushFrames(160, rx.data() + (block_ * 160) % (rx.size() - 160));
        writer.AddRxAudio(q);
        EXPECT_EQ(q.FrameCount(), 160u);
      }
      // Odd blocks export, so each tick finds 20 ms (320 frames) per side; the clock moves only
      // after the export, so the export at block 1 sees 10 ms.
      if (block_ % 2 == 1) writer.Export();
      clock_->AdvanceMs(10);
    }
  }

  // Decodes all packets anew on every call, codec-private headers included.
  vorbistest::Decoded Decoded() const { return vorbistest::Decode(sink_.Packets()); }

  nq::platform::ScopedManualClock clock_;
  HostSink sink_;
  size_t block_ = 0;
  // One second of each test tone, repeated (the tones fit a whole number of periods into a second).
  const std::vector<int16_t> tone440_ = vorbistest::Sine(16000 + 160, 440.0, 9000.0);
  // The 160 extra samples give the read at offset 15840 its full block.
  const std::vector<int16_t> tone1000_ = vorbistest::Sine(16000 + 160, 1000.0, 9000.0);
  // Empty, so Run gives that side no input at all.
  const std::vector<int16_t> none_;
};

}  // namespace

// The buffer is first filled with 0xEE, so any byte Encode left unwritten would show up; 16000 is
// 0x3E80 and so appears as 80 3E, and the time stamp comes out with its eight bytes reversed.
TEST(WebmChunkHeader, EncodesTheFieldsLittleEndian) {
  webmChunkHdr_t header;
  header.id = -1;
  header.timestampNs = 0x0102030405060708LL;
  header.payloadBytes = 0x1234;
  header.sampleRate = 16000;
  header.channels = 1;
  uint8_t bytes[48];
  std::fill(std::begin(bytes), std::end(bytes), 0xEE);
  header.Encode(bytes);
  // clang-format off
  const uint8_t expected[48] = {
      0xFF, 0xFF, 0xFF, 0xFF,                          // writer id -1
      0x00, 0x00, 0x00, 0x00,                          // reserved
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // time stamp [ns]
      'V',  'R',  'B',  'S',                           // tag
      0x34, 0x12, 0x00, 0x00,                          // payload bytes
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // reserved
      0x00,                                            // flag byte
      0x00, 0x00, 0x00,                                // reserved
      0x80, 0x3E, 0x00, 0x00,                          // 16000 Hz
      0x01, 0x00, 0x00, 0x00,                          // one channel
      0x00, 0x00, 0x00, 0x00,                          // reserved
  };
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 48), std::vector<uint8_t>(expected, expected + 48));
}

// Xiph lacing: the first byte is the packet count minus one (2), then the sizes of the first two
// packets (3 and 2) in one byte each; the last packet's size follows from the total length. A size
// that does not fit yields an empty vector.
TEST(WebmChunkHeader, CodecPrivateIsXiphLaced) {
  const uint8_t id[] = {1, 2, 3}, comment[] = {4, 5}, setup[] = {6, 7, 8, 9};
  VorbisPacket a, b, c;
  a.data = id, a.bytes = 3;
  b.data = comment, b.bytes = 2;
  c.data = setup, c.bytes = 4;
  EXPECT_EQ(MakeVorbisCodecPrivate(a, b, c), (std::vector<uint8_t>{2, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // One lacing byte cannot hold 255.
  std::vector<uint8_t> big(255, 0);
  b.data = big.data(), b.bytes = 255;
  EXPECT_TRUE(MakeVorbisCodecPrivate(a, b, c).empty());
}

// The writer counts as valid only while a callback is registered; once it is cleared, IsInvalid
// turns true and Export makes no call, as calls stays at zero.
TEST_F(WebmWriterTest, ValidOnlyWithAWebmCallback) {
  audioPktFrameWriter writer("call.webm", -1);
  EXPECT_FALSE(writer.IsInvalid());
  uint8_t packet[20] = {0x80};
  EXPECT_EQ(writer.WriteNextPacket(packet, sizeof packet, 0, 0), 0);
  SetAudioWebmCallback(nullptr, nullptr);
  EXPECT_TRUE(writer.IsInvalid());
  writer.Export();  // nothing to hand to
  EXPECT_EQ(sink_.calls, 0);
}

// Two blocks give one export, at block 1. The header chunk has time stamp 0 and its payload length
// in bytes 20-21; the payload opens with lacing count 2 and a 30-byte identification header, and
// the three Vorbis header packets begin with their type bytes 1, 3 and 5.
TEST_F(WebmWriterTest, FirstChunkIsTheCodecPrivateChunk) {
  TraceCapture trace(TRACE_DEBUG1);
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 2, tone440_, none_);
  ASSERT_GE(sink_.accepted.size(), 1u);
  const Packet& first = sink_.accepted[0];
  ASSERT_GT(first.size(), 48u + 3u);
  const uint32_t length = static_cast<uint32_t>(first.size() - 48);
  // clang-format off
  const uint8_t expected[48] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,  // writer id -1, reserved
      0, 0, 0, 0, 0, 0, 0, 0,              // time stamp 0
      'V', 'R', 'B', 'S',
      static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0,              // reserved
      0, 0, 0, 0,                          // flag byte, reserved
      0x80, 0x3E, 0, 0,                    // 16000
      1, 0, 0, 0,                          // mono
      0, 0, 0, 0,
  };
  // clang-format on
  EXPECT_EQ(Packet(first.begin(), first.begin() + 48), Packet(expected, expected + 48));
  const uint8_t* payload = first.data() + 48;
  EXPECT_EQ(payload[0], 2);
  EXPECT_EQ(payload[1], 30);  // the identification header
  EXPECT_EQ(length, 3u + payload[1] + payload[2] + sink_.Packets()[2].size());
  const std::vector<Packet> packets = sink_.Packets();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(packets[i][0], 2 * i + 1);
  EXPECT_TRUE(trace.Has("codec_private_length = " + std::to_string(length)));
  EXPECT_TRUE(trace.Has("Exported header, frameSize = " + std::to_string(first.size())));
}

// 300 blocks are 3 s, 48000 samples at 16 kHz, of which the stream may lack up to 2048 at its end;
// the 440 Hz tone must carry over 100 times the power found at 1000 Hz.
TEST_F(WebmWriterTest, MicrophoneAloneIsRecordedAndFfmpegDecodesIt) {
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 300, tone440_, none_);  // 3 s
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  EXPECT_GT(decoded.pcm[0].size(), 48000u - 2048u);
  EXPECT_GT(codec_test::PowerAt(decoded.pcm[0], 16000, 440.0),
            100 * codec_test::PowerAt(decoded.pcm[0], 16000, 1000.0));

  if (!vorbistest::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg tool";
  const std::string path = Path("tx.ogg");
  // The same packets go into an Ogg file so that a second decoder checks them; 9000 / 32767 /
  // sqrt(2), about 0.194, is the RMS of a sine of amplitude 9000 on a full-scale-one scale.
  ASSERT_TRUE(vorbistest::WriteOgg(path, sink_.Packets()));
  std::vector<double> samples;
  ASSERT_TRUE(vorbistest::DecodeWithFfmpeg(path, samples));
  EXPECT_GT(samples.size(), 48000u - 2048u);
  EXPECT_LE(samples.size(), 48000u);
  EXPECT_NEAR(vorbistest::Rms(samples, 2000), 9000.0 / 32767.0 / std::sqrt(2.0), 0.03);
  EXPECT_GT(codec_test::PowerAt(samples, 16000, 440.0), 100 * codec_test::PowerAt(samples, 16000, 1000.0));
}

// 200 blocks are 2 s, 32000 samples.
TEST_F(WebmWriterTest, PlayoutAloneIsRecorded) {
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 200, none_, tone1000_);
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  EXPECT_GT(decoded.pcm[0].size(), 32000u - 2048u);
  EXPECT_GT(codec_test::PowerAt(decoded.pcm[0], 16000, 1000.0),
            100 * codec_test::PowerAt(decoded.pcm[0], 16000, 440.0));
}

TEST_F(WebmWriterTest, BothSidesAreSummed) {
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 200, tone440_, tone1000_);
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  const double a = codec_test::PowerAt(decoded.pcm[0], 16000, 440.0);
  const double b = codec_test::PowerAt(decoded.pcm[0], 16000, 1000.0);
  EXPECT_GT(a, 0.02);  // a full tone of 9000 gives about 0.038
  // Equal amplitudes on both sides should give nearly equal power at the two frequencies; a ratio
  // within 0.4 of 1 shows that neither side was dropped or scaled away.
  EXPECT_NEAR(a / b, 1.0, 0.4);
  EXPECT_GT(decoded.pcm[0].size(), 32000u - 2048u);
}

TEST_F(WebmWriterTest, LoudSidesSaturateInsteadOfWrapping) {
  // The same tone on both sides, each at 25000: the sum clips at full scale.
  const std::vector<int16_t> loud = vorbistest::Sine(16000 + 160, 250.0, 25000.0);
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 200, loud, loud);
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  std::vector<double> clipped;
  // 2 * loud[i] is computed in int, so the reference sum reaches 50000 before clamp cuts it to the
  // int16 range; 250 Hz fits 250 whole periods in these 16000 samples.
  for (size_t i = 0; i < 16000; ++i) clipped.push_back(std::clamp(2 * loud[i], -32768, 32767) / 32767.0);
  EXPECT_NEAR(vorbistest::Rms(decoded.pcm[0], 2000), vorbistest::Rms(clipped), 0.05);
}

TEST_F(WebmWriterTest, SendingDisabledRecordsSilenceThatKeepsTime) {
  audioPktFrameWriter writer("call.webm", -1);
  // With sending false the tx tone becomes silence, yet 2 s of samples still come out, so the
  // stream's time keeps running.
  Run(writer, 200, tone440_, none_, false);
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  EXPECT_GT(decoded.pcm[0].size(), 32000u - 2048u);
  EXPECT_LT(vorbistest::Rms(decoded.pcm[0]), 0.001);
}

// No clock moves here. The first tick holds 480 tx and 160 rx frames and mixes only 160, which
// leaves 320 tx; the second brings rx to 320 and drains both, so a tick mixes as much as the
// shorter side holds.
TEST_F(WebmWriterTest, LeftoverFramesOfTheLongerSideWaitForTheNextTick) {
  audioPktFrameWriter writer("call.webm", -1);
  AudioQueue block(kMono16k);
  block.PushFrames(160, tone440_.data());
  for (int i = 0; i < 3; ++i) writer.AddTxAudio(block, true);
  writer.AddRxAudio(block);
  writer.Export();
  EXPECT_EQ(writer.TxPendingFrames(), 320u);
  EXPECT_EQ(writer.RxPendingFrames(), 0u);
  writer.AddRxAudio(block);
  writer.AddRxAudio(block);
  writer.Export();
  EXPECT_EQ(writer.TxPendingFrames(), 0u);
  EXPECT_EQ(writer.RxPendingFrames(), 0u);
}

TEST_F(WebmWriterTest, TimeStampsNeverFallBehindTheAudioTime) {
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 100, tone440_, tone1000_);
  // The controller stalls for a second: the wall clock runs ahead of the audio.
  clock_->AdvanceMs(1000);
  Run(writer, 100, tone440_, tone1000_);
  // Someone sets the system clock back.
  clock_->StepWallUs(-5000000);
  Run(writer, 100, tone440_, tone1000_);

  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.endSample.size() + 1, sink_.accepted.size());
  // Times are measured from the stamp of the first audio chunk, at bytes 8-15 of its header.
  const int64_t startMs = ReadLE(sink_.accepted[1].data() + 8, 8) / 1000000;
  bool sawWallClockLead = false;
  for (size_t i = 1; i < sink_.accepted.size(); ++i) {
    const int64_t stampNs = ReadLE(sink_.accepted[i].data() + 8, 8);
    ASSERT_EQ(stampNs % 1000000, 0);
    // The chunk's end sample as time, e.g. 320 samples give 20 ms.
    const int64_t granuleMs = decoded.endSample[i - 1] * 1000 / 16000;
    const int64_t elapsedMs = sink_.acceptedAtMs[i] - startMs;
    EXPECT_GE(stampNs / 1000000, startMs + granuleMs) << "chunk " << i;
    // After the 5 s step back, elapsed wall time turns negative, and then only the audio-time
    // bound is checked.
    if (elapsedMs >= 0) {
      EXPECT_GE(stampNs / 1000000, startMs + elapsedMs) << "chunk " << i;
    }
    // Only the 1 s stall can put wall time more than 500 ms ahead of the audio, so this must
    // happen at least once.
    if (elapsedMs > granuleMs + 500) sawWallClockLead = true;
    // Bytes 20-23 of each audio header hold the payload size, which is the chunk size less the 48
    // header bytes.
    EXPECT_EQ(ReadLE(sink_.accepted[i].data() + 20, 4), static_cast<int64_t>(sink_.accepted[i].size() - 48));
  }
  EXPECT_TRUE(sawWallClockLead);
}

TEST_F(WebmWriterTest, RefusedHeaderIsOfferedAgainNextTick) {
  TraceCapture trace(TRACE_WARNING);
  // The first two calls are both offers of the header; later calls fall back to acceptance, and
  // each two-block Run makes one export.
  sink_.answers = {0, 0x100};  // a zero low byte is a refusal whatever the other bits say
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 2, tone440_, none_);
  Run(writer, 2, tone440_, none_);
  EXPECT_TRUE(sink_.accepted.empty());
  ASSERT_EQ(sink_.refused.size(), 2u);
  EXPECT_TRUE(trace.Has("Unable to export header, frameSize = " + std::to_string(sink_.refused[0].size())));
  Run(writer, 2, tone440_, none_);
  ASSERT_FALSE(sink_.accepted.empty());
  // The third offer repeats the refused header byte for byte.
  EXPECT_EQ(sink_.accepted[0], sink_.refused[0]);
  // Audio gathered meanwhile is in the stream.
  Run(writer, 100, tone440_, none_);
  ASSERT_TRUE(Decoded().ok);
  // Besides 16000 - 2048 for the last 100 blocks, the 960 frames of the three earlier ticks,
  // gathered while the header was refused, must also be in the stream.
  EXPECT_GT(Decoded().pcm[0].size(), 16000u - 2048u + 3 * 320u);
}

TEST_F(WebmWriterTest, RefusedAudioChunkIsDroppedNotRetried) {
  TraceCapture trace(TRACE_WARNING);
  sink_.answers = {1, 1, 0};  // header, first audio chunk, then refuse the second
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 100, tone440_, none_);
  ASSERT_EQ(sink_.refused.size(), 1u);
  // The refusal trace gives the payload size, without the 48 header bytes.
  EXPECT_TRUE(trace.Has("Unable to export frame, frameSize = <" + std::to_string(sink_.refused[0].size() - 48) + ">"));
  for (const Packet& chunk : sink_.accepted) EXPECT_NE(chunk, sink_.refused[0]);
  // Exactly one call beyond the accepted chunks shows the refused chunk is never offered again.
  EXPECT_EQ(static_cast<size_t>(sink_.calls), sink_.accepted.size() + 1);
}

TEST_F(WebmWriterTest, StalledSideHoldsTheOtherBackOnlySoFar) {
  audioPktFrameWriter writer("call.webm", -1);
  Run(writer, 100, tone440_, tone1000_);
  // Playout stops; the microphone goes on for 5 s.
  Run(writer, 500, tone440_, none_);
  // 16 frames per ms turn kLeadLimitMs into frames; pending tx must stay within one 320-frame tick
  // of that bound.
  const uint32_t limit = 16 * audioPktFrameWriter::kLeadLimitMs;
  EXPECT_LE(writer.TxPendingFrames(), limit + 320);
  EXPECT_GE(writer.TxPendingFrames(), limit - 320);
  // What went beyond the limit was recorded against silence: the stream kept growing.
  const vorbistest::Decoded decoded = Decoded();
  ASSERT_TRUE(decoded.ok);
  // 600 blocks put 6 s of tx in; the check asks for more than 64000 - 2048 samples out.
  EXPECT_GT(decoded.pcm[0].size(), static_cast<size_t>(16000 * 4 - 2048));
  // Playout comes back: the mix goes on with both.
  Run(writer, 10, tone440_, tone1000_);
  EXPECT_LE(writer.TxPendingFrames(), limit + 320);
}

// The clock never moves and every export is refused, so the stream never starts; after 600 blocks
// (96000 frames per side) each side holds exactly 16 * kInputLimitMs frames, so input past that
// bound does not stay pending.
TEST_F(WebmWriterTest, InputsAreBoundedWhileTheStreamCannotStart) {
  sink_.answers.assign(1000, 0);  // the host refuses everything
  audioPktFrameWriter writer("call.webm", -1);
  AudioQueue block(kMono16k);
  block.PushFrames(160, tone440_.data());
  for (int b = 0; b < 600; ++b) {
    writer.AddTxAudio(block, true);
    writer.AddRxAudio(block);
    // b = 0, 50, ..., 550 make 12 exports, all within the 1000 refusals.
    if (b % 50 == 0) writer.Export();
  }
  const uint32_t limit = 16 * audioPktFrameWriter::kInputLimitMs;
  EXPECT_EQ(writer.TxPendingFrames(), limit);
  EXPECT_EQ(writer.RxPendingFrames(), limit);
  EXPECT_TRUE(sink_.accepted.empty());
}

TEST_F(WebmWriterTest, OtherRatesAreConvertedAndUnusableFormatsRefused) {
  audioPktFrameWriter writer("call.webm", -1);
  const AudioFormat stereo48(AUDIO_L16, 48000, 2);
  AudioQueue tx(stereo48);
  tx.PushSilence(480);
  EXPECT_TRUE(writer.AddTxAudio(tx, true));
  EXPECT_EQ(tx.FrameCount(), 480u);
  // 480 stereo frames at 48 kHz are 10 ms, about 160 frames once converted to 16 kHz mono; the
  // tolerance of 2 allows for the converter's edges.
  EXPECT_NEAR(writer.TxPendingFrames(), 160u, 2u);
  AudioQueue pcmu(AudioFormat(AUDIO_PCMU, 8000, 1));
  pcmu.PushSilence(80);
  // PCMU at 8 kHz is refused on each call and leaves the rx side empty.
  EXPECT_FALSE(writer.AddRxAudio(pcmu));
  EXPECT_FALSE(writer.AddRxAudio(pcmu));  // tries again, fails again
  EXPECT_EQ(writer.RxPendingFrames(), 0u);
  // The tx side is then recorded alone.
  writer.Export();
  // After these two ticks nothing of the tx side is left pending.
  writer.Export();
  EXPECT_EQ(writer.TxPendingFrames(), 0u);
}
