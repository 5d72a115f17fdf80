// Send and receive codecs: a tone through TxCodec, RTP packets and RxCodec for every codec, the receive
// codec fixed by its first payload type, exact playout blocks, and recording of sent and received packets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CodecTestSignals.h"
#include "PktTestFiles.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/pktfile/HostCallbacks.h"
#include "platform/Clock.h"
#include "rtp/ByteOrder.h"

using nq::audio::AUDIO_L16;
using nq::audio::AudioFormat;
using pkttest::Bytes;

namespace {

const AudioFormat kCapture(AUDIO_L16, 16000, 1);
constexpr uint32_t kBlockFrames = 320;  // 20 ms at 16 kHz
constexpr double kAmplitude = 8000;

// Encodes seconds of a 440 Hz tone in 20 ms blocks; every packet is handed to sink, and afterBlock runs once
// per block after its packets.
template <typename Sink, typename AfterBlock>
void SendTone(TxCodec& tx, double seconds, Sink sink, AfterBlock afterBlock) {
  RTP_Packet packet(12, nullptr, 0);
  const uint32_t blocks = static_cast<uint32_t>(seconds * 50);
  // One queue for the whole stream, as the capture path keeps it: a resampling encoder leaves the frames
  // its interpolation still needs in it.
  AudioQueue block(kCapture);
  for (uint32_t b = 0; b < blocks; ++b) {
    const auto samples = codec_test::Sine(kBlockFrames, 16000, 440, {kAmplitude}, b * kBlockFrames);
    block.PushFrames(kBlockFrames, samples.data());
    ASSERT_TRUE(tx.Encode(block));
    ASSERT_LE(block.FrameCount(), 2u);
    while (tx.GetPacket(packet)) sink(packet);
    afterBlock();
  }
}

template <typename Sink>
void SendTone(TxCodec& tx, double seconds, Sink sink) {
  SendTone(tx, seconds, sink, [] {});
}

TEST(TxRxCodec, ToneRoundTripsThroughEveryCodecInExactBlocks) {
  for (const char* name : {"L16-16K-MONO", "PCMU-8K-MONO", "PCMU-16K-MONO", "SPEEX-16K-MONO", "SPEEX-32K-MONO"}) {
    SCOPED_TRACE(name);
    TxCodec tx(kCapture, AudioFormat::FromName(name));
    ASSERT_FALSE(tx.IsInvalid());
    RxCodec rx(kCapture);
    ASSERT_FALSE(rx.IsInvalid());
    AudioQueue render(kCapture);
    uint32_t expected = 0;
    uint32_t packets = 0;
    uint32_t lastTimestamp = 0;
    // One playout block per captured block, each exactly kBlockFrames long whatever the decoder holds.
    SendTone(
        tx, 1.0,
        [&](RTP_Packet& packet) {
          EXPECT_TRUE(rx.Push(static_cast<int>(packet.GetLength()), packet.GetBuffer()));
          if (packets > 0) {
            EXPECT_EQ(packet.GetTimestamp() - lastTimestamp, 160u);
          }
          lastTimestamp = packet.GetTimestamp();
          ++packets;
        },
        [&] {
          rx.Pull(render, kBlockFrames, false);
          expected += kBlockFrames;
          EXPECT_EQ(render.FrameCount(), expected);
        });
    EXPECT_GE(packets, 49u);  // Speex at 32 kHz keeps one frame back for its look-ahead
    EXPECT_EQ(rx.EncodingName(), std::string(name));
    const auto out = codec_test::Samples(render);
    const std::vector<double> tail(out.begin() + out.size() / 2, out.end());
    EXPECT_GT(codec_test::PowerAt(tail, 16000, 440), 0.3 * kAmplitude * kAmplitude / 2);
    EXPECT_GT(codec_test::PowerAt(tail, 16000, 440), 0.8 * codec_test::Energy(tail));
  }
}

TEST(TxRxCodec, SendCodecValidity) {
  EXPECT_TRUE(TxCodec(AudioFormat::FromName("PCMU-16K-MONO"), AudioFormat::FromName("PCMU-16K-MONO")).IsInvalid());
  EXPECT_TRUE(TxCodec(kCapture, AudioFormat()).IsInvalid());
  EXPECT_TRUE(TxCodec(kCapture, AudioFormat::FromName("L8-16K-MONO")).IsInvalid());
  TxCodec tx(kCapture, AudioFormat::FromName("L16-16K-MONO"));
  ASSERT_FALSE(tx.IsInvalid());
  AudioQueue wrong(AudioFormat(AUDIO_L16, 8000, 1));
  wrong.PushSilence(160);
  EXPECT_FALSE(tx.Encode(wrong));
  RTP_Packet packet(12, nullptr, 0);
  EXPECT_FALSE(tx.GetPacket(packet));
  EXPECT_TRUE(RxCodec(AudioFormat::FromName("PCMU-16K-MONO")).IsInvalid());
  EXPECT_TRUE(RxCodec(AudioFormat()).IsInvalid());
}

TEST(TxRxCodec, FirstPayloadTypeFixesTheReceiveDecoder) {
  RxCodec rx(kCapture);
  AudioQueue render(kCapture);
  // Before any packet: exactly the frames asked for, silent.
  rx.Pull(render, 480, false);
  ASSERT_EQ(render.FrameCount(), 480u);
  for (int16_t s : codec_test::Samples(render)) ASSERT_EQ(s, 0);
  EXPECT_EQ(rx.EncodingName(), "");
  EXPECT_EQ(rx.BitRate(), 0);

  // A payload type without a decoder is refused and fixes nothing; neither does a runt.
  const auto unknown = codec_test::MakePacket(50, 0, std::vector<uint8_t>(160, 0));
  EXPECT_FALSE(rx.Push(static_cast<int>(unknown.size()), unknown.data()));
  const uint8_t runt[] = {0x80, 0};
  EXPECT_FALSE(rx.Push(2, runt));
  EXPECT_EQ(rx.EncodingName(), "");

  TxCodec speex(kCapture, AudioFormat::FromName("SPEEX-16K-MONO"));
  TxCodec pcmu(kCapture, AudioFormat::FromName("PCMU-16K-MONO"));
  std::vector<Bytes> speexPackets, pcmuPackets;
  SendTone(speex, 0.1, [&](RTP_Packet& p) { speexPackets.emplace_back(p.GetBuffer(), p.GetBuffer() + p.GetLength()); });
  SendTone(pcmu, 0.1, [&](RTP_Packet& p) { pcmuPackets.emplace_back(p.GetBuffer(), p.GetBuffer() + p.GetLength()); });
  ASSERT_FALSE(speexPackets.empty());
  ASSERT_FALSE(pcmuPackets.empty());
  EXPECT_EQ(speexPackets[0][1] & 0x7F, 98);
  EXPECT_TRUE(rx.Push(static_cast<int>(speexPackets[0].size()), speexPackets[0].data()));
  EXPECT_EQ(rx.EncodingName(), "SPEEX-16K-MONO");
  EXPECT_EQ(rx.BitRate(), 8 * 16000);
  // The decoder is never replaced.
  EXPECT_FALSE(rx.Push(static_cast<int>(pcmuPackets[0].size()), pcmuPackets[0].data()));
  EXPECT_TRUE(rx.Push(static_cast<int>(speexPackets[1].size()), speexPackets[1].data()));
  EXPECT_EQ(rx.EncodingName(), "SPEEX-16K-MONO");
}

TEST(TxRxCodec, PullAlwaysYieldsTheBlock) {
  RxCodec rx(kCapture);
  AudioQueue other(AudioFormat(AUDIO_L16, 48000, 2));
  rx.Pull(other, 960, true);
  EXPECT_EQ(other.FrameCount(), 960u);
  AudioQueue render(kCapture);
  rx.Pull(render, 0, true);
  rx.Pull(render, -5, true);
  EXPECT_EQ(render.FrameCount(), 0u);
}

// Captures the host write callback's records.
std::vector<Bytes>* hostRecords = nullptr;
size_t RecordWrite(const void* data, size_t size, size_t count, FILE*) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  hostRecords->emplace_back(bytes, bytes + size * count);
  return count;
}

TEST(TxRxCodec, SentAndReceivedPacketsAreRecorded) {
  nq::platform::ScopedManualClock clock;
  pkttest::TempDir dir;
  std::vector<Bytes> records;
  hostRecords = &records;
  SetAudioWriteCallback(&RecordWrite);

  TxCodec tx(kCapture, AudioFormat::FromName("L16-16K-MONO"));
  RxCodec rx(kCapture);
  // A ".pkt" name makes a plain writer (its cfp unused); a ".NQM" name a composite one through the host.
  ASSERT_TRUE(tx.OpenWriter(dir.File("sent.pkt"), 0xA1B2C3D4, "NULL"));
  ASSERT_TRUE(rx.OpenWriter(dir.File("heard.NQM"), 0, ""));
  EXPECT_FALSE(RxCodec(kCapture).OpenWriter(dir.File("nowhere/x.pkt"), 0, ""));

  std::vector<Bytes> sent;
  SendTone(tx, 0.06, [&](RTP_Packet& p) {
    sent.emplace_back(p.GetBuffer(), p.GetBuffer() + p.GetLength());
    clock->AdvanceMs(20);
  });
  ASSERT_EQ(sent.size(), 6u);  // 10 ms packets
  const int64_t start = pkttest::kClockStartMs;

  // The plain file: 16-byte headers (size, TS, ET) and the packets stamped with the writer's SSRC.
  Bytes expected;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(nq::rtp::Get32(&sent[i][8]), 0xA1B2C3D4u);
    pkttest::AppendPlain(expected, sent[i], static_cast<uint32_t>(160 * i), start + 20 * static_cast<int64_t>(i));
  }
  tx.Close();
  EXPECT_EQ(pkttest::ReadFile(dir.File("sent.pkt")), expected);

  // Received packets: recorded with SSRC 0 in a copy; the caller's bytes stay as received.
  Bytes packet = sent[0];
  nq::rtp::Put32(&packet[8], 0x55667788);
  const Bytes received = packet;
  ASSERT_TRUE(rx.Push(static_cast<int>(packet.size()), packet.data()));
  EXPECT_EQ(packet, received);
  // A refused packet is not recorded.
  const auto pcmu = codec_test::MakePacket(0, 160, std::vector<uint8_t>(160, 0xFF));
  EXPECT_FALSE(rx.Push(static_cast<int>(pcmu.size()), pcmu.data()));
  ASSERT_EQ(records.size(), 1u);
  Bytes record;
  Bytes stamped = received;
  nq::rtp::Put32(&stamped[8], 0);
  pkttest::AppendComposite(record, stamped, 0, 0, start + 120, true);
  EXPECT_EQ(records[0], record);

  rx.Close();
  SetAudioWriteCallback(nullptr);
  hostRecords = nullptr;
}

}  // namespace
