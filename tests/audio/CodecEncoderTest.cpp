// Encoders: factory choices, packet sizes and timestamp steps, header bits, L16 and mu-law payload bytes.
#include <gtest/gtest.h>

#include <vector>

#include "audio/codec/AudioEncoder.h"
#include "audio/codec/Speex_Encoder.h"
#include "audio/queue/AudioQueue.h"
#include "runtime/Allocator.h"
#include "CodecTestSignals.h"

using namespace nq::audio;
using codec_test::Sine;

namespace {

// Frees through MemoryManager, as the factory allocates.
struct EncoderDeleter {
  void operator()(AudioEncoder* encoder) const { NQ_ALLOCATOR.Delete(encoder); }
};
using EncoderPtr = std::unique_ptr<AudioEncoder, EncoderDeleter>;

EncoderPtr MakeEncoder(const AudioFormat& input, const AudioFormat& codec) {
  return EncoderPtr(AudioEncoder::Create(input, codec));
}

// Pushes frames of a 440 Hz sine in format into encoder.
bool PushSine(AudioEncoder& encoder, const AudioFormat& format, uint32_t frames, uint32_t firstFrame = 0) {
  AudioQueue queue(format);
  std::vector<double> amplitudes(format.Channels(), 8000.0);
  const auto samples = Sine(frames, format.SampleRate(), 440, amplitudes, firstFrame);
  queue.PushFrames(frames, samples.data());
  return encoder.Push(queue);
}

// Encodes and stamps every complete packet, as the send codec does.
std::vector<std::vector<uint8_t>> Drain(AudioEncoder& encoder) {
  std::vector<std::vector<uint8_t>> packets;
  RTP_Packet packet(12, nullptr, 0);
  while (encoder.Encode(packet)) {
    encoder.StampTimestamp(packet);
    packets.emplace_back(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength());
  }
  return packets;
}

TEST(AudioEncoder, CreateByCodecFormat) {
  struct Case {
    AudioFormat codec;
    int payloadType;  // -1: Create gives null
    int framesPerPacket;
  } cases[] = {
      {AudioFormat(AUDIO_L16, 8000, 1), 122, 160},    {AudioFormat(AUDIO_L16, 8000, 2), 111, 160},
      {AudioFormat(AUDIO_L16, 16000, 1), 112, 160},   {AudioFormat(AUDIO_L16, 32000, 2), 115, 160},
      {AudioFormat(AUDIO_L16, 44100, 2), 10, 160},    {AudioFormat(AUDIO_L16, 44100, 1), 11, 160},
      {AudioFormat(AUDIO_L16, 48000, 1), 116, 160},   {AudioFormat(AUDIO_PCMU, 8000, 1), 0, 160},
      {AudioFormat(AUDIO_PCMU, 16000, 1), 84, 160},   {AudioFormat(AUDIO_PCMU, 48000, 2), 89, 160},
      {AudioFormat(AUDIO_SPEEX, 8000, 1), 96, 160},   {AudioFormat(AUDIO_SPEEX, 8000, 2), 97, 160},
      {AudioFormat(AUDIO_SPEEX, 16000, 1), 98, 320},  {AudioFormat(AUDIO_SPEEX, 16000, 2), 99, 320},
      {AudioFormat(AUDIO_SPEEX, 32000, 1), 100, 640}, {AudioFormat(AUDIO_SPEEX, 32000, 2), 101, 640},
      // Not codecs, or rates without a payload type.
      {AudioFormat(AUDIO_L8, 8000, 1), -1, 0},        {AudioFormat(AUDIO_L32, 16000, 1), -1, 0},
      {AudioFormat(AUDIO_UNKNOWN, 8000, 1), -1, 0},   {AudioFormat(AUDIO_L16, 22050, 1), -1, 0},
      {AudioFormat(AUDIO_SPEEX, 48000, 1), -1, 0},    {AudioFormat(AUDIO_PCMU, 44100, 1), -1, 0},
  };
  const AudioFormat input(AUDIO_L16, 16000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.Name());
    EncoderPtr encoder = MakeEncoder(input, c.codec);
    if (c.payloadType < 0) {
      EXPECT_EQ(encoder, nullptr);
      continue;
    }
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->PayloadType(), c.payloadType);
    EXPECT_EQ(encoder->FramesPerPacket(), c.framesPerPacket);
    EXPECT_FALSE(encoder->HasFrame());
  }
  // Input the transcoders cannot read.
  EXPECT_EQ(MakeEncoder(AudioFormat(), AudioFormat(AUDIO_L16, 8000, 1)), nullptr);
  EXPECT_EQ(MakeEncoder(AudioFormat(AUDIO_SPEEX, 8000, 1), AudioFormat(AUDIO_PCMU, 8000, 1)), nullptr);
  EXPECT_EQ(MakeEncoder(AudioFormat(AUDIO_L16, 16000, 3), AudioFormat(AUDIO_SPEEX, 16000, 1)), nullptr);
}

// Every codec at its own rate and channels: payload bytes per packet and a timestamp step of 160,
// whatever the packet's duration.
TEST(AudioEncoder, PacketSizesAndTimestampSteps) {
  struct Case {
    AudioFormat codec;
    uint32_t payloadBytes;  // 0: variable (Speex)
  } cases[] = {
      {AudioFormat(AUDIO_L16, 8000, 1), 320},   {AudioFormat(AUDIO_L16, 16000, 2), 640},
      {AudioFormat(AUDIO_L16, 44100, 1), 320},  {AudioFormat(AUDIO_PCMU, 8000, 1), 160},
      {AudioFormat(AUDIO_PCMU, 16000, 1), 160}, {AudioFormat(AUDIO_PCMU, 32000, 2), 320},
      {AudioFormat(AUDIO_SPEEX, 8000, 1), 0},   {AudioFormat(AUDIO_SPEEX, 16000, 2), 0},
      {AudioFormat(AUDIO_SPEEX, 32000, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.Name());
    const AudioFormat input(AUDIO_L16, c.codec.SampleRate(), c.codec.Channels());
    EncoderPtr encoder = MakeEncoder(input, c.codec);
    ASSERT_NE(encoder, nullptr);
    const uint32_t perPacket = static_cast<uint32_t>(encoder->FramesPerPacket());
    ASSERT_TRUE(PushSine(*encoder, input, perPacket * 3 + perPacket / 2));
    const auto packets = Drain(*encoder);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
      RTP_Packet packet(static_cast<uint32_t>(packets[i].size()), packets[i].data(), 0);
      EXPECT_EQ(packet.GetTimestamp(), 160 * i);
      EXPECT_EQ(packet.GetPayloadType(), encoder->PayloadType());
      if (c.payloadBytes != 0)
        EXPECT_EQ(packet.GetPayloadLength(), c.payloadBytes);
      else
        EXPECT_GT(packet.GetPayloadLength(), 10u);
    }
    // Half a packet waits for the next push.
    EXPECT_FALSE(encoder->HasFrame());
    ASSERT_TRUE(PushSine(*encoder, input, perPacket / 2));
    EXPECT_TRUE(encoder->HasFrame());
  }
}

TEST(AudioEncoder, RemainderWaitsForTheNextPush) {
  const AudioFormat format(AUDIO_L16, 16000, 1);
  EncoderPtr encoder = MakeEncoder(format, format);
  ASSERT_NE(encoder, nullptr);
  ASSERT_TRUE(PushSine(*encoder, format, 250));
  auto packets = Drain(*encoder);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 12u + 320u);
  ASSERT_TRUE(PushSine(*encoder, format, 70, 250));
  packets = Drain(*encoder);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(RTP_Packet(static_cast<uint32_t>(packets[0].size()), packets[0].data(), 0).GetTimestamp(), 160u);
}

// Payload bytes written by hand from the formats: L16 high byte first; mu-law by G.711.
TEST(AudioEncoder, PayloadBytes) {
  const AudioFormat l16(AUDIO_L16, 8000, 1);
  std::vector<int16_t> samples(160, 0);
  samples[0] = 0x1234;
  samples[1] = -2;
  samples[2] = 32767;
  samples[3] = -32768;
  {
    EncoderPtr encoder = MakeEncoder(l16, l16);
    AudioQueue queue(l16);
    queue.PushFrames(160, samples.data());
    ASSERT_TRUE(encoder->Push(queue));
    const auto packets = Drain(*encoder);
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<uint8_t> head(packets[0].begin() + 12, packets[0].begin() + 22);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00, 0x00, 0x00}));
  }
  {
    EncoderPtr encoder = MakeEncoder(l16, AudioFormat(AUDIO_PCMU, 8000, 1));
    AudioQueue queue(l16);
    samples[4] = 100;
    samples[5] = -100;
    queue.PushFrames(160, samples.data());
    ASSERT_TRUE(encoder->Push(queue));
    const auto packets = Drain(*encoder);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 12u + 160u);
    const std::vector<uint8_t> head(packets[0].begin() + 12, packets[0].begin() + 19);
    // 4660 + 132 = 4792: segment 5, mantissa 4792 >> 8 & 15 = 2, code ~0x52.
    EXPECT_EQ(head, (std::vector<uint8_t>{0xAD, 0x7F, 0x80, 0x00, 0xF2, 0x72, 0xFF}));
  }
}

// The encoder writes payload type, marker, padding and extension and leaves version, sequence and SSRC.
TEST(AudioEncoder, HeaderBits) {
  const AudioFormat format(AUDIO_L16, 8000, 1);
  EncoderPtr encoder = MakeEncoder(format, AudioFormat(AUDIO_PCMU, 8000, 1));
  ASSERT_TRUE(PushSine(*encoder, format, 160));
  RTP_Packet packet(20, nullptr, 0);
  packet.SetVersion(2);
  packet.SetSequenceNumber(4711);
  packet.SetSsrc(0xCAFEBABE);
  packet.SetMarker(true);
  packet.SetPadding(true);
  packet.SetPayloadType(122);
  ASSERT_TRUE(packet.SetExtension(true));
  ASSERT_TRUE(encoder->Encode(packet));
  EXPECT_EQ(packet.GetMarker(), 0);
  EXPECT_EQ(packet.GetPadding(), 0);
  EXPECT_EQ(packet.GetExtension(), 0);
  EXPECT_EQ(packet.GetPayloadType(), 0);
  EXPECT_EQ(packet.GetVersion(), 2);
  EXPECT_EQ(packet.GetSequenceNumber(), 4711);
  EXPECT_EQ(packet.GetSsrc(), 0xCAFEBABEu);
  EXPECT_EQ(packet.GetLength(), 12u + 160u);

  // An empty packet is grown to the fixed header.
  ASSERT_TRUE(PushSine(*encoder, format, 160));
  RTP_Packet empty(0, nullptr, 0);
  ASSERT_TRUE(encoder->Encode(empty));
  EXPECT_EQ(empty.GetLength(), 12u + 160u);
}

TEST(AudioEncoder, RefusalsLeaveStateAlone) {
  const AudioFormat format(AUDIO_L16, 16000, 1);
  EncoderPtr encoder = MakeEncoder(format, AudioFormat(AUDIO_PCMU, 16000, 1));
  ASSERT_NE(encoder, nullptr);
  // Nothing to encode: the packet stays as it was and the timestamp does not move.
  const std::vector<uint8_t> before = codec_test::MakePacket(5, 99, {1, 2, 3});
  RTP_Packet packet(static_cast<uint32_t>(before.size()), before.data(), 0);
  EXPECT_FALSE(encoder->Encode(packet));
  EXPECT_FALSE(encoder->ConsumeFrame());
  EXPECT_EQ(std::vector<uint8_t>(packet.GetBuffer(), packet.GetBuffer() + packet.GetLength()), before);
  EXPECT_EQ(encoder->Timestamp(), 0u);
  // Audio of another format is refused and left in its queue.
  AudioQueue stereo(AudioFormat(AUDIO_L16, 16000, 2));
  stereo.PushSilence(400);
  EXPECT_FALSE(encoder->Push(stereo));
  EXPECT_EQ(stereo.FrameCount(), 400u);
  EXPECT_FALSE(encoder->HasFrame());
  // ConsumeFrame drops one packet's worth without encoding it.
  ASSERT_TRUE(PushSine(*encoder, format, 330));
  EXPECT_TRUE(encoder->ConsumeFrame());
  EXPECT_TRUE(encoder->ConsumeFrame());
  EXPECT_FALSE(encoder->ConsumeFrame());
  EXPECT_EQ(encoder->Timestamp(), 0u);
}

// The input is converted to the codec's rate and channels on the way in.
TEST(AudioEncoder, ConvertsTheInputFormat) {
  const AudioFormat input(AUDIO_L16, 48000, 2);
  EncoderPtr encoder = MakeEncoder(input, AudioFormat(AUDIO_L16, 16000, 1));
  ASSERT_NE(encoder, nullptr);
  ASSERT_TRUE(PushSine(*encoder, input, 1000));  // about 333 frames at 16 kHz: two packets of 160
  const auto packets = Drain(*encoder);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].size(), 12u + 320u);
}

// The timestamp counter wraps modulo 2^32 like any RTP timestamp.
TEST(AudioEncoder, StampTimestampAdvancesBy160) {
  const AudioFormat format(AUDIO_L16, 8000, 1);
  EncoderPtr encoder = MakeEncoder(format, format);
  RTP_Packet packet(12, nullptr, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(encoder->StampTimestamp(packet));
    EXPECT_EQ(packet.GetTimestamp(), 160 * i);
  }
  EXPECT_EQ(encoder->Timestamp(), 640u);
}

}  // namespace
