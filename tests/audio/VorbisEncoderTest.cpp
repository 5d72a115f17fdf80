// Vorbis_Encoder tests: the headers and audio packets decode with libvorbis back to what was submitted.
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioTestSupport.h"
#include "audio/VorbisTestSupport.h"
#include "audio/webm/Vorbis_Encoder.h"
#include "rtp/TraceCapture.h"

using nq::audio::AUDIO_L16;
using nq::audio::AUDIO_PCMU;
using nq::audio::AUDIO_SPEEX;
using nq::audio::AudioFormat;
using vorbistest::Packet;

namespace {

// Used as both the input and the encoder format wherever a test needs no transcoding.
const AudioFormat kMono16k(AUDIO_L16, 16000, 1);

// Copies p.bytes bytes starting at p.data into a vector that the test owns. A packet of zero bytes
// gives an empty vector.
Packet Bytes(const VorbisPacket& p) { return Packet(p.data, p.data + p.bytes); }

// Headers, then every packet that the submissions (one per block) give.
std::vector<Packet> Encode(Vorbis_Encoder& encoder, AudioQueue& blocks, uint32_t framesPerBlock) {
  // Slots 0 to 2 hold the identification, comment and setup headers in that order.
  // vorbistest::Decode feeds packets[0..2] to libvorbis as headers in this same order.
  std::vector<Packet> packets(3);
  VorbisPacket id, comment, setup;
  // EXPECT rather than ASSERT, so the helper still returns its packets. A header failure then
  // shows up again when the caller decodes them.
  EXPECT_TRUE(encoder.GetHeaders(&id, &comment, &setup));
  packets[0] = Bytes(id);
  packets[1] = Bytes(comment);
  packets[2] = Bytes(setup);
  AudioQueue block(blocks.Format());
  while (!blocks.IsEmpty()) {
    // Moves at most framesPerBlock frames into block, so the final block can be shorter.
    blocks.PopTo(framesPerBlock, block);
    EXPECT_TRUE(encoder.Submit(block));
    // The encoder must take every frame it is given, so block starts empty before the next PopTo.
    EXPECT_TRUE(block.IsEmpty());
    // After each submission the loop drains every ready packet, so packets stay in the order the
    // audio was submitted.
    VorbisPacket packet;
    while (encoder.NextPacket(&packet)) packets.push_back(Bytes(packet));
  }
  return packets;
}

}  // namespace

TEST(VorbisEncoder, HeadersAndPacketsDecodeToTheSubmittedAudio) {
  Vorbis_Encoder encoder(kMono16k, kMono16k);
  ASSERT_FALSE(encoder.IsInvalid());
  AudioQueue blocks(kMono16k);
  // 32000 frames at 16 kHz gives the 2 s noted here.
  audiotest::Push(blocks, vorbistest::Sine(32000, 440.0, 12000.0));  // 2 s
  // Blocks of 320 frames last 20 ms at 16 kHz, so the 2 s of audio is submitted in 100 blocks.
  const std::vector<Packet> packets = Encode(encoder, blocks, 320);

  // Identification, comment and setup headers, each with its packet type and the codec's name.
  ASSERT_GE(packets.size(), 4u);
  // The Vorbis identification header has a fixed length of 30 bytes.
  EXPECT_EQ(packets[0].size(), 30u);
  // These are the Vorbis header packet types: 1 is identification, 3 is comment and 5 is setup.
  const uint8_t types[] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(packets[i].size(), 7u);
    EXPECT_EQ(packets[i][0], types[i]);
    EXPECT_EQ(std::string(packets[i].begin() + 1, packets[i].begin() + 7), "vorbis");
  }
  const std::string comment(packets[1].begin(), packets[1].end());
  // The search runs over the comment packet's raw bytes, so the tag matches wherever it sits in
  // the packet.
  EXPECT_NE(comment.find("ENCODER=test/util.c"), std::string::npos);

  const vorbistest::Decoded decoded = vorbistest::Decode(packets);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.channels, 1);
  EXPECT_EQ(decoded.rate, 16000);
  // The end of the stream is never drawn: the last partial blocks stay in the encoder.
  const size_t n = decoded.pcm[0].size();
  // The lower bound lets up to 2047 trailing frames stay held in the encoder.
  EXPECT_GT(n, 32000u - 2048u);
  EXPECT_LE(n, 32000u);
  // The first 2000 samples are skipped. A sine of amplitude A has an RMS of A/√2, so
  // 12000/32767/√2 ≈ 0.259 here, with a tolerance of 0.03.
  EXPECT_NEAR(vorbistest::Rms(decoded.pcm[0], 2000), 12000.0 / 32767.0 / std::sqrt(2.0), 0.03);
  // The 440 Hz tone must carry more than 100 times the power found at 1000 Hz, a frequency the
  // input does not contain.
  EXPECT_GT(codec_test::PowerAt(decoded.pcm[0], 16000, 440.0),
            100 * codec_test::PowerAt(decoded.pcm[0], 16000, 1000.0));
}

TEST(VorbisEncoder, StereoChannelsReachTheCodecSeparately) {
  const AudioFormat stereo(AUDIO_L16, 16000, 2);
  Vorbis_Encoder encoder(stereo, stereo);
  ASSERT_FALSE(encoder.IsInvalid());
  // Left (even samples) a tone, right (odd samples) silent.
  const std::vector<int16_t> tone = vorbistest::Sine(16000, 600.0, 10000.0);
  // The vector is zero-filled, so the odd (right) slots that are never written stay silent.
  std::vector<int16_t> interleaved(2 * tone.size(), 0);
  for (size_t i = 0; i < tone.size(); ++i) interleaved[2 * i] = tone[i];
  AudioQueue blocks(stereo);
  audiotest::Push(blocks, interleaved);
  const vorbistest::Decoded decoded = vorbistest::Decode(Encode(encoder, blocks, 480));
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.channels, 2);
  // The expected left RMS is 10000/32767/√2 ≈ 0.216. The right channel must stay near silence,
  // which shows the channels were not mixed.
  EXPECT_GT(vorbistest::Rms(decoded.pcm[0], 2000), 0.15);
  EXPECT_LT(vorbistest::Rms(decoded.pcm[1], 2000), 0.01);
}

TEST(VorbisEncoder, InputIsTranscodedToTheEncoderFormat) {
  // 48 kHz stereo in, 16 kHz mono encoded: the duration is kept.
  const AudioFormat input(AUDIO_L16, 48000, 2);
  Vorbis_Encoder encoder(input, kMono16k);
  ASSERT_FALSE(encoder.IsInvalid());
  // 48000 frames at 48 kHz is 1 s of a single 500 Hz component with amplitude 9000.
  const std::vector<int16_t> tone = codec_test::Sine(48000, 48000, 500.0, {9000.0});
  std::vector<int16_t> interleaved;
  // Each sample is copied into both channels, so reducing to mono keeps the tone.
  for (int16_t s : tone) interleaved.insert(interleaved.end(), {s, s});
  AudioQueue blocks(input);
  audiotest::Push(blocks, interleaved);
  // Blocks of 960 frames last 20 ms at the 48 kHz input rate.
  const vorbistest::Decoded decoded = vorbistest::Decode(Encode(encoder, blocks, 960));
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.rate, 16000);
  // 1 s at 16 kHz is 16000 frames, with the same allowance for frames held back at the end.
  EXPECT_GT(decoded.pcm[0].size(), 16000u - 2048u);
  EXPECT_GT(codec_test::PowerAt(decoded.pcm[0], 16000, 500.0),
            100 * codec_test::PowerAt(decoded.pcm[0], 16000, 1500.0));
}

TEST(VorbisEncoder, NothingComesOutBeforeABlockIsComplete) {
  Vorbis_Encoder encoder(kMono16k, kMono16k);
  VorbisPacket id, comment, setup, packet;
  ASSERT_TRUE(encoder.GetHeaders(&id, &comment, &setup));
  AudioQueue empty(kMono16k);
  // An empty submission succeeds and produces no packet.
  EXPECT_TRUE(encoder.Submit(empty));
  EXPECT_FALSE(encoder.NextPacket(&packet));
  AudioQueue few(kMono16k);
  audiotest::Push(few, vorbistest::Sine(100, 440.0, 1000.0));
  EXPECT_TRUE(encoder.Submit(few));
  EXPECT_TRUE(few.IsEmpty());
  EXPECT_FALSE(encoder.NextPacket(&packet));
}

TEST(VorbisEncoder, UnusableFormatsLeaveTheEncoderInvalid) {
  struct Case {
    AudioFormat input;
    AudioFormat encoder;
    const char* trace;  // expected trace text, or empty
  };
  const Case cases[] = {
      {AudioFormat(AUDIO_SPEEX, 16000, 1), kMono16k, ""},  // no transcoding from Speex
      {kMono16k, AudioFormat(AUDIO_L16, 0, 1), "vorbis_encode_init_vbr, ret = "},
      {kMono16k, AudioFormat(AUDIO_L16, 16000, 3), ""},  // only mono or stereo reaches the codec
  };
  for (const Case& c : cases) {
    TraceCapture trace;
    Vorbis_Encoder encoder(c.input, c.encoder);
    EXPECT_TRUE(encoder.IsInvalid()) << c.input << " " << c.encoder;
    // Only cases with non-empty expected text check the trace.
    if (*c.trace) {
      EXPECT_TRUE(trace.Has(c.trace)) << trace.Text();
    }
    VorbisPacket id, comment, setup;
    // An invalid encoder refuses to give headers and refuses any submission.
    EXPECT_FALSE(encoder.GetHeaders(&id, &comment, &setup));
    AudioQueue block(c.input);
    EXPECT_FALSE(encoder.Submit(block));
  }
  // Mu-law input is transcoded.
  EXPECT_FALSE(Vorbis_Encoder(AudioFormat(AUDIO_PCMU, 8000, 1), kMono16k).IsInvalid());
}
