// Our PCMU and Speex payloads decoded by ffmpeg's own decoders (an implementation we did not write).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/codec/AudioDecoder.h"
#include "audio/codec/AudioEncoder.h"
#include "runtime/Allocator.h"
#include "CodecTestSignals.h"

using namespace nq::audio;

namespace {

// AudioEncoder::Create hands out an object that must go back through NQ_ALLOCATOR.Delete, so every
// unique_ptr holding an encoder takes this deleter in place of plain delete.
struct EncoderDeleter {
  void operator()(AudioEncoder* encoder) const { NQ_ALLOCATOR.Delete(encoder); }
};

// std::system returns 0 only when the shell command exits with status 0, so any missing binary or
// failing run reads as false.
bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Payloads of one second of a 440 Hz and a 1250 Hz tone (per-channel amplitudes) encoded in codec.
std::vector<std::vector<uint8_t>> EncodeTones(const AudioFormat& codec, const std::vector<double>& amplitudes,
                                              std::vector<int16_t>& input) {
  // The encoder takes 16-bit linear PCM at the codec's own rate and channel count, so only the
  // encoding itself changes.
  const AudioFormat pcm(AUDIO_L16, codec.SampleRate(), codec.Channels());
  std::unique_ptr<AudioEncoder, EncoderDeleter> encoder(AudioEncoder::Create(pcm, codec));
  // Passing SampleRate as the frame count makes exactly one second, interleaved with one sample
  // per entry in amplitudes.
  input = codec_test::Sine(codec.SampleRate(), codec.SampleRate(), 440, amplitudes);
  std::vector<double> half;
  for (double a : amplitudes) half.push_back(a / 2);
  const auto b = codec_test::Sine(codec.SampleRate(), codec.SampleRate(), 1250, half);
  // Each summed sample peaks at 1.5 times its channel amplitude, e.g. 9000 + 4500 = 13500, which
  // stays inside int16 range for every amplitude the tests pass.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(input[i] + b[i]);
  AudioQueue source(pcm);
  source.PushFrames(codec.SampleRate(), input.data());
  encoder->Push(source);
  std::vector<std::vector<uint8_t>> payloads;
  RTP_Packet packet(12, nullptr, 0);
  // The one packet object is reused on each pass, so each payload is copied out before the next
  // Encode overwrites it; the loop ends when Encode returns false.
  while (encoder->Encode(packet)) {
    encoder->StampTimestamp(packet);
    payloads.emplace_back(packet.GetPayload(), packet.GetPayload() + packet.GetPayloadLength());
  }
  return payloads;
}

// Samples are read little-endian in pairs; an odd trailing byte is dropped, and a missing or empty
// file gives an empty vector.
std::vector<int16_t> ReadS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

// The least significant byte comes first, e.g. 80 becomes 50 00 00 00.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Ogg's CRC-32: polynomial 0x04C11DB7, no reflection, initial value and final xor 0.
uint32_t OggCrc(const std::vector<uint8_t>& page) {
  uint32_t crc = 0;
  for (uint8_t byte : page) {
    // The CRC is computed MSB-first: each byte is XORed into the top eight bits, then shifted out
    // bit by bit.
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// One Ogg page holding one packet.
void AppendPage(std::vector<uint8_t>& file, const std::vector<uint8_t>& packet, uint8_t flags, uint64_t granule,
                uint32_t sequence) {
  std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
  for (int i = 0; i < 8; ++i) page.push_back(static_cast<uint8_t>(granule >> (8 * i)));
  PutLe32(page, 0x4E510001);  // stream serial number
  PutLe32(page, sequence);
  PutLe32(page, 0);  // CRC, filled in below
  // The lacing gives one 255 per full 255 bytes, then the remainder, e.g. 300 bytes gives {255,
  // 45}. A length that is an exact multiple of 255 ends with a 0 entry, which marks where the
  // packet ends.
  std::vector<uint8_t> lacing(packet.size() / 255, 255);
  lacing.push_back(static_cast<uint8_t>(packet.size() % 255));
  page.push_back(static_cast<uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  // The CRC covers the whole page with its own four bytes still zero.
  const uint32_t crc = OggCrc(page);
  // The CRC field sits at offset 22: the 4-byte capture pattern, version, flags, 8-byte granule,
  // serial and sequence come before it.
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  file.insert(file.end(), page.begin(), page.end());
}

// An Ogg Speex file: the 80-byte Speex header (little-endian fields), an empty comment header, then one
// payload per page.
std::vector<uint8_t> OggSpeex(const AudioFormat& codec, int frameSize, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> header = {'S', 'p', 'e', 'e', 'x', ' ', ' ', ' '};
  const std::string version = "1.2.1";
  header.insert(header.end(), version.begin(), version.end());
  // The identifier and version strings take the first 28 bytes, zero-padded.
  header.resize(28, 0);
  // The mode is picked by rate: 8000 gives 0, 16000 gives 1, 32000 gives 2.
  const int mode = codec.SampleRate() > 25000 ? 2 : codec.SampleRate() > 12500 ? 1 : 0;
  // Thirteen 4-byte fields add 52 bytes to the 28, which gives the 80 written as the second field.
  for (int32_t v : {1, 80, static_cast<int32_t>(codec.SampleRate()), mode, 4, static_cast<int32_t>(codec.Channels()),
                    -1, frameSize, 0, 1, 0, 0, 0})
    PutLe32(header, static_cast<uint32_t>(v));
  // The comment header holds a 4-byte vendor length, the vendor text and a user comment count of
  // zero.
  std::vector<uint8_t> comments;
  PutLe32(comments, 4);
  comments.insert(comments.end(), {'t', 'e', 's', 't'});
  PutLe32(comments, 0);
  std::vector<uint8_t> file;
  uint32_t sequence = 0;
  // Flag 0x02 opens the stream; both header pages carry granule 0.
  AppendPage(file, header, 0x02, 0, sequence++);
  AppendPage(file, comments, 0x00, 0, sequence++);
  uint64_t granule = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Each page's granule is the sample count at its end, e.g. the third payload at 8000 Hz gives
    // 480.
    granule += static_cast<uint64_t>(frameSize);
    // Flag 0x04 marks the last page as the end of the stream.
    AppendPage(file, payloads[i], i + 1 == payloads.size() ? 0x04 : 0x00, granule, sequence++);
  }
  return file;
}

// ffmpeg's mu-law decoder reads our PCMU payloads as we do.
//   ffmpeg -f mulaw -ar 8000 -ac 1 -i stream.ul -f s16le stream.raw
TEST(CodecFfmpeg, PcmuPayloadsDecodeAlike) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const AudioFormat codec(AUDIO_PCMU, 8000, 1);
  std::vector<int16_t> input;
  const auto payloads = EncodeTones(codec, {9000.0}, input);
  const std::string dir = ::testing::TempDir();
  const std::string ul = dir + "nq_codec_stream.ul", raw = dir + "nq_codec_stream.raw";
  // Payload type 0 is the static RTP type for PCMU, matching the packets built below.
  auto decoder = AudioDecoder::Create(0, AudioFormat(AUDIO_L16, 8000, 1));
  AudioQueue ours(AudioFormat(AUDIO_L16, 8000, 1));
  {
    // The inner scope closes the stream so the file is complete on disk before ffmpeg reads it.
    std::ofstream out(ul, std::ios::binary);
    uint32_t timestamp = 0;
    for (const auto& payload : payloads) {
      out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
      const auto packet = codec_test::MakePacket(0, timestamp, payload);
      // Each packet's timestamp steps by 160, and 160 frames are pulled after each push, so ours
      // collects the decoded stream in payload order.
      timestamp += 160;
      ASSERT_TRUE(decoder->Push(static_cast<int>(packet.size()), packet.data()));
      decoder->Pull(ours, 160);
    }
  }
  // A raw .ul file has no header, so ffmpeg must be told the format, rate and channel count.
  const std::string command = "ffmpeg -loglevel error -y -f mulaw -ar 8000 -ac 1 -i " + ul + " -f s16le " + raw;
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto theirs = ReadS16(raw);
  // Equality holds only when every sample matches, not merely the general shape of the signal.
  EXPECT_EQ(theirs, codec_test::Samples(ours));
  std::remove(ul.c_str());
  std::remove(raw.c_str());
}

// ffmpeg's own Speex decoder (not libspeex) plays our Speex stream, stereo parameters included.
//   ffmpeg -c:a speex -i stream.spx -f s16le stream.raw
TEST(CodecFfmpeg, SpeexStreamDecodesInFfmpeg) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  // The check looks for ffmpeg's own decoder named speex in its decoder list; without it the test
  // skips.
  if (std::system("ffmpeg -hide_banner -decoders 2>/dev/null | grep -q ' speex '") != 0)
    GTEST_SKIP() << "ffmpeg without its Speex decoder";
  struct Case {
    AudioFormat codec;
    int frameSize;
  } cases[] = {{AudioFormat(AUDIO_SPEEX, 8000, 1), 160},  {AudioFormat(AUDIO_SPEEX, 16000, 1), 320},
               {AudioFormat(AUDIO_SPEEX, 32000, 1), 640}, {AudioFormat(AUDIO_SPEEX, 8000, 2), 160},
               {AudioFormat(AUDIO_SPEEX, 16000, 2), 320}, {AudioFormat(AUDIO_SPEEX, 32000, 2), 640}};
  const std::string dir = ::testing::TempDir();
  const std::string spx = dir + "nq_codec_stream.spx", raw = dir + "nq_codec_stream.raw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.Name());
    const uint32_t rate = c.codec.SampleRate(), channels = c.codec.Channels();
    std::vector<int16_t> input;
    // The stereo amplitudes differ by 4, giving a power ratio of 16 between channels, checked
    // below.
    std::vector<double> amplitudes = channels == 2 ? std::vector<double>{10000.0, 2500.0} : std::vector<double>{8000.0};
    const auto payloads = EncodeTones(c.codec, amplitudes, input);
    const auto file = OggSpeex(c.codec, c.frameSize, payloads);
    {
      std::ofstream out(spx, std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // Forcing the channel count and rate makes the output interleave like the input.
    const std::string command = "ffmpeg -loglevel error -y -c:a speex -i " + spx + " -f s16le -ac " +
                                std::to_string(channels) + " -ar " + std::to_string(rate) + " " + raw;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto output = ReadS16(raw);
    // At least 90% of the input length must come back, e.g. 7200 of 8000 mono samples at 8000 Hz.
    ASSERT_GE(output.size(), input.size() * 9 / 10);
    std::vector<double> energy;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      auto in = codec_test::Channel(input, channels, ch);
      auto out = codec_test::Channel(output, channels, ch);
      // The first rate / 5 samples (200 ms) of each channel are dropped, so only the remaining 800
      // ms is compared.
      in.erase(in.begin(), in.begin() + rate / 5);
      out.erase(out.begin(), out.begin() + rate / 5);
      out.resize(std::min(out.size(), in.size()));
      in.resize(out.size());
      // This is the ratio of Goertzel power at 440 Hz between output and input, which must stay
      // within a factor of two either way.
      const double tone = codec_test::PowerAt(out, rate, 440) / codec_test::PowerAt(in, rate, 440);
      EXPECT_GT(tone, 0.5) << "channel " << ch;
      EXPECT_LT(tone, 2.0) << "channel " << ch;
      energy.push_back(codec_test::Energy(out));
    }
    if (channels == 2) {
      // A ratio above 6 shows that the left and right channels reached the decoder as separate
      // channels.
      EXPECT_GT(energy[0] / energy[1], 6.0);  // 16 in the input
    }
  }
  std::remove(spx.c_str());
  std::remove(raw.c_str());
}


}  // namespace
