// AudioFormat: name parsing and printing, derived sizes, the payload-type map.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "audio/format/AudioFormat.h"

using namespace nq::audio;

namespace {

struct Values {
  AudioEncoding encoding;
  uint32_t rate;
  uint32_t channels;
};

void ExpectValues(const AudioFormat& format, const Values& v, const std::string& what) {
  EXPECT_EQ(format.Encoding(), v.encoding) << what;
  EXPECT_EQ(format.SampleRate(), v.rate) << what;
  EXPECT_EQ(format.Channels(), v.channels) << what;
}

// Each case gives the parsed fields and the expected validity. Lowercase input and reversed order
// still parse. "44K" parses to 44100. An unrecognised token leaves only its own field unset, so
// "L16-22K-MONO" keeps L16 and mono but gets rate 0.
TEST(AudioFormat, FromNameTable) {
  struct Case {
    const char* name;
    Values expected;
    bool invalid;
  } cases[] = {
      {"L16-16K-MONO", {AUDIO_L16, 16000, 1}, false},
      {"l16-16k-mono", {AUDIO_L16, 16000, 1}, false},
      {"mono 16k L16", {AUDIO_L16, 16000, 1}, false},  // no order or separator required
      {"L8-8K-STEREO", {AUDIO_L8, 8000, 2}, false},
      {"L32-44K-STEREO", {AUDIO_L32, 44100, 2}, false},
      {"PCMU-48K-MONO", {AUDIO_PCMU, 48000, 1}, false},  // "48K" wins over "8K"
      {"PCMU-8K-MONO", {AUDIO_PCMU, 8000, 1}, false},
      {"SPEEX-32K-STEREO", {AUDIO_SPEEX, 32000, 2}, false},
      {"Speex-48k-Stereo", {AUDIO_SPEEX, 48000, 2}, false},
      {"", {AUDIO_UNKNOWN, 0, 0}, true},
      {"L16-22K-MONO", {AUDIO_L16, 0, 1}, true},  // unknown rate
      {"L16-16K", {AUDIO_L16, 16000, 0}, true},
      {"G729-8K-MONO", {AUDIO_UNKNOWN, 8000, 1}, true},
      {"L16-16K-QUAD", {AUDIO_L16, 16000, 0}, true},
  };
  // The fields are checked before validity, so an invalid name must still yield exactly the
  // partial fields listed for it.
  for (const Case& c : cases) {
    const AudioFormat format = AudioFormat::FromName(c.name);
    ExpectValues(format, c.expected, c.name);
    EXPECT_EQ(format.IsInvalid(), c.invalid) << c.name;
  }
}

TEST(AudioFormat, NameTable) {
  struct Case {
    AudioFormat format;
    const char* name;
  } cases[] = {
      {AudioFormat(AUDIO_L16, 16000, 1), "L16-16K-MONO"},
      {AudioFormat(AUDIO_L16, 44100, 2), "L16-44K-STEREO"},
      {AudioFormat(AUDIO_SPEEX, 8000, 1), "SPEEX-8K-MONO"},
      {AudioFormat(AUDIO_L8, 48000, 2), "L8-48K-STEREO"},
      {AudioFormat(AUDIO_L32, 32000, 1), "L32-32K-MONO"},
      {AudioFormat(AUDIO_PCMU, 8000, 1), "PCMU-8K-MONO"},
      {AudioFormat(), "Unknown-0K-???"},
      {AudioFormat(static_cast<AudioEncoding>(9), 8000, 1), "Unknown-8K-MONO"},
      {AudioFormat(AUDIO_L16, 16000, 3), "L16-16K-???"},
      {AudioFormat(AUDIO_L16, 22050, 1), "L16-22K-MONO"},
  };
  // The stream operator must produce the same text as Name for every case.
  for (const Case& c : cases) {
    EXPECT_EQ(c.format.Name(), c.name);
    std::ostringstream out;
    out << c.format;
    EXPECT_EQ(out.str(), c.name);
  }
}

// Every supported encoding, rate and channel count must survive Name followed by FromName with
// equality intact.
TEST(AudioFormat, NamesRoundTripForSupportedRates) {
  for (AudioEncoding encoding : {AUDIO_L8, AUDIO_L16, AUDIO_L32, AUDIO_PCMU, AUDIO_SPEEX})
    for (uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u})
      for (uint32_t channels : {1u, 2u}) {
        const AudioFormat format(encoding, rate, channels);
        EXPECT_EQ(AudioFormat::FromName(format.Name()), format) << format.Name();
      }
  // 22050 prints as "22K", which FromName does not accept, so this rate cannot round-trip.
  EXPECT_TRUE(AudioFormat::FromName(AudioFormat(AUDIO_L16, 22050, 1).Name()).IsInvalid());
}

// For each row of AudioPayloadTypes, FromPayloadType must rebuild the row's fields and PayloadType
// must map back to the same number. The set then pins the distinct types in the table to exactly
// these 24 values.
TEST(AudioFormat, PayloadTypeMapRoundTrip) {
  std::set<int32_t> types;
  for (const AudioPayloadType& row : AudioPayloadTypes) {
    const AudioFormat format = AudioFormat::FromPayloadType(row.payloadType);
    ExpectValues(format, {row.encoding, row.sampleRate, row.channels}, std::to_string(row.payloadType));
    EXPECT_EQ(format.PayloadType(), row.payloadType) << format.Name();
    types.insert(row.payloadType);
  }
  EXPECT_EQ(types, (std::set<int32_t>{0, 10, 11, 83, 84, 85, 86, 87, 88, 89, 96, 97,
                                      98, 99, 100, 101, 111, 112, 113, 114, 115, 116, 117, 122}));
  // Every other value, negative ones included, is the unknown format.
  for (int32_t type = -300; type < 300; ++type) {
    // Skipping the listed types leaves every other value in -300..299, and each of them must give
    // the all-unknown format.
    if (types.count(type)) continue;
    const AudioFormat format = AudioFormat::FromPayloadType(type);
    ASSERT_TRUE(format.IsInvalid()) << type;
    ExpectValues(format, {AUDIO_UNKNOWN, 0, 0}, std::to_string(type));
  }
}

// This is the reverse mapping; -1 means no payload type. L16 44100 maps to 10 for stereo and 11
// for mono. Zero channels gives -1 even though a count of 3 maps like mono.
TEST(AudioFormat, PayloadTypeTable) {
  struct Case {
    AudioFormat format;
    int32_t type;
  } cases[] = {
      {AudioFormat(AUDIO_L16, 8000, 1), 122},    {AudioFormat(AUDIO_L16, 8000, 2), 111},
      {AudioFormat(AUDIO_L16, 44100, 2), 10},    {AudioFormat(AUDIO_L16, 44100, 1), 11},
      {AudioFormat(AUDIO_PCMU, 8000, 1), 0},     {AudioFormat(AUDIO_SPEEX, 32000, 2), 101},
      {AudioFormat(AUDIO_L16, 16000, 3), 112},   // any count but 2 maps like mono
      {AudioFormat(AUDIO_L16, 16000, 0), -1},    {AudioFormat(AUDIO_SPEEX, 48000, 2), -1},
      {AudioFormat(AUDIO_SPEEX, 44100, 1), -1},  {AudioFormat(AUDIO_PCMU, 44100, 1), -1},
      {AudioFormat(AUDIO_L8, 8000, 1), -1},      {AudioFormat(AUDIO_L32, 16000, 1), -1},
      {AudioFormat(AUDIO_L16, 22050, 1), -1},    {AudioFormat(), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.format.PayloadType(), c.type) << c.format.Name();
  // A format can be valid by name and still have no payload type.
  const AudioFormat speex48 = AudioFormat::FromName("SPEEX-48K-STEREO");
  EXPECT_FALSE(speex48.IsInvalid());
  EXPECT_EQ(speex48.PayloadType(), -1);
}

// Speex counts as 8 bits per sample. L16 stereo at 48 kHz gives 16×2 = 32 bits per frame, 4 bytes
// per frame, 32×48000 = 1536000 bits per second and 192000 bytes per second. An unknown encoding
// value gives 0 bits.
TEST(AudioFormat, DerivedSizes) {
  const AudioFormat speex(AUDIO_SPEEX, 16000, 1);
  EXPECT_EQ(speex.BitsPerSample(), 8u);
  EXPECT_EQ(speex.BytesPerFrame(), 1u);
  const AudioFormat stereo48(AUDIO_L16, 48000, 2);
  EXPECT_EQ(stereo48.BitsPerFrame(), 32u);
  EXPECT_EQ(stereo48.BytesPerFrame(), 4u);
  EXPECT_EQ(stereo48.BitsPerSecond(), 1536000u);
  EXPECT_EQ(stereo48.BytesPerSecond(), 192000u);
  EXPECT_TRUE(stereo48.IsStereo());
  EXPECT_EQ(AudioFormat(AUDIO_L32, 8000, 1).BytesPerFrame(), 4u);
  EXPECT_EQ(AudioFormat().BitsPerSample(), 0u);
  EXPECT_EQ(AudioFormat(static_cast<AudioEncoding>(6), 8000, 1).BitsPerSample(), 0u);

  // FramesForMsec is rate × msec / 1000, truncated: 16000×20/1000 = 320, and 44100×1/1000 = 44.1,
  // which becomes 44.
  EXPECT_EQ(AudioFormat(AUDIO_L16, 16000, 1).FramesForMsec(20), 320u);
  EXPECT_EQ(AudioFormat(AUDIO_L16, 44100, 1).FramesForMsec(20), 882u);
  EXPECT_EQ(AudioFormat(AUDIO_L16, 44100, 1).FramesForMsec(1), 44u);  // truncated
  // Beyond the 32-bit product (about 89478 ms at 48 kHz) the count keeps growing instead of wrapping.
  EXPECT_EQ(stereo48.FramesForMsec(89478), 4294944u);
  // 48000 × 100000 = 4.8e9, which exceeds 2^32, yet the full result 4800000 comes back.
  EXPECT_EQ(stereo48.FramesForMsec(100000), 4800000u);
  // 48 frames per ms × 0xFFFFFFFF does not fit in 32 bits, so the result saturates.
  EXPECT_EQ(stereo48.FramesForMsec(0xFFFFFFFFu), 0xFFFFFFFFu);  // capped at the largest count
}

// Equality compares only encoding, rate and channels. L16_AudioFormat built from a PCMU format
// replaces the encoding with L16 and keeps rate and channels, which is why it equals the plain L16
// format.
TEST(AudioFormat, EqualityIgnoresSubclass) {
  const AudioFormat plain(AUDIO_L16, 16000, 2);
  const PCM_AudioFormat pcm(AUDIO_L16, 16000, 2);
  const L16_AudioFormat l16(AudioFormat(AUDIO_PCMU, 16000, 2));
  EXPECT_EQ(plain, pcm);
  EXPECT_EQ(plain, l16);
  EXPECT_EQ(pcm, l16);
  EXPECT_NE(plain, AudioFormat(AUDIO_L16, 16000, 1));
  EXPECT_NE(plain, AudioFormat(AUDIO_L16, 8000, 2));
  EXPECT_NE(plain, AudioFormat(AUDIO_L32, 16000, 2));

  // PCMU_AudioFormat and Speex_AudioFormat likewise take the source's rate and channels and set
  // their own encoding. PCM_AudioFormat keeps the source unchanged.
  const AudioFormat source(AUDIO_L16, 32000, 2);
  EXPECT_EQ(PCMU_AudioFormat(source), AudioFormat(AUDIO_PCMU, 32000, 2));
  EXPECT_EQ(Speex_AudioFormat(source), AudioFormat(AUDIO_SPEEX, 32000, 2));
  EXPECT_EQ(PCM_AudioFormat(source), source);
  // A copy through the base keeps the values.
  const AudioFormat copy = l16;
  // Copying into the base type keeps the L16 encoding set by the subclass constructor.
  EXPECT_EQ(copy.Name(), "L16-16K-STEREO");
}

}  // namespace
