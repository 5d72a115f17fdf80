// AudioFormat: names, derived sizes and the RTP payload-type map.
#include "audio/format/AudioFormat.h"

#include <limits>
#include <ostream>

#include "runtime/Text.h"

namespace nq {
namespace audio {

// Each lookup scans this table from the start and stops at the first match. The payload types are
// all distinct, and so are the encoding, rate and channel triples, so each direction finds at most
// one row; for example, PCMU at 8000 Hz mono maps to type 0 and back.
const std::array<AudioPayloadType, 24> AudioPayloadTypes = {{
    {0, AUDIO_PCMU, 8000, 1},     {10, AUDIO_L16, 44100, 2},    {11, AUDIO_L16, 44100, 1},
    {83, AUDIO_PCMU, 8000, 2},    {84, AUDIO_PCMU, 16000, 1},   {85, AUDIO_PCMU, 16000, 2},
    {86, AUDIO_PCMU, 32000, 1},   {87, AUDIO_PCMU, 32000, 2},   {88, AUDIO_PCMU, 48000, 1},
    {89, AUDIO_PCMU, 48000, 2},   {96, AUDIO_SPEEX, 8000, 1},   {97, AUDIO_SPEEX, 8000, 2},
    {98, AUDIO_SPEEX, 16000, 1},  {99, AUDIO_SPEEX, 16000, 2},  {100, AUDIO_SPEEX, 32000, 1},
    {101, AUDIO_SPEEX, 32000, 2}, {111, AUDIO_L16, 8000, 2},    {112, AUDIO_L16, 16000, 1},
    {113, AUDIO_L16, 16000, 2},   {114, AUDIO_L16, 32000, 1},   {115, AUDIO_L16, 32000, 2},
    {116, AUDIO_L16, 48000, 1},   {117, AUDIO_L16, 48000, 2},   {122, AUDIO_L16, 8000, 1},
}};

namespace {

// Tries the tokens in array order and answers the value of the first one found anywhere in text,
// or T{} (0) when none is found. The order therefore decides between overlapping tokens.
template <typename T, size_t N>
T FirstToken(const std::string& text, const std::pair<const char*, T> (&tokens)[N]) {
  for (const auto& token : tokens)
    if (text.find(token.first) != std::string::npos) return token.second;
  return T{};
}

}  // namespace

AudioFormat AudioFormat::FromName(const std::string& name) {
  // Upper-casing first lets "l16-16k-mono" parse the same as "L16-16K-MONO".
  const std::string text = ToUpper(name);
  // "48K" before "8K", so a 48 kHz name is not read as 8 kHz.
  static const std::pair<const char*, AudioEncoding> kEncodings[] = {
      {"L8", AUDIO_L8}, {"L16", AUDIO_L16}, {"L32", AUDIO_L32}, {"PCMU", AUDIO_PCMU}, {"SPEEX", AUDIO_SPEEX}};
  // For "L16-48K-STEREO", "16K" is not found, because the "16" of "L16" is followed by "-", and
  // "48K" is then found before "8K" can be.
  static const std::pair<const char*, uint32_t> kRates[] = {
      {"16K", 16000}, {"32K", 32000}, {"44K", 44100}, {"48K", 48000}, {"8K", 8000}};
  // "STEREO" does not contain "MONO", so these two cannot be confused; with neither present the
  // channel count stays 0.
  static const std::pair<const char*, uint32_t> kChannels[] = {{"MONO", 1}, {"STEREO", 2}};
  // Each part is found independently. For example, "L16-44K-STEREO" gives (AUDIO_L16, 44100, 2);
  // "L16-22K-MONO" gives rate 0, since no token matches.
  return AudioFormat(FirstToken(text, kEncodings), FirstToken(text, kRates), FirstToken(text, kChannels));
}

// For example, 112 gives L16 at 16000 Hz mono; a type missing from the map gives (0, 0, 0).
AudioFormat AudioFormat::FromPayloadType(int32_t payloadType) {
  for (const AudioPayloadType& row : AudioPayloadTypes)
    if (row.payloadType == payloadType) return AudioFormat(row.encoding, row.sampleRate, row.channels);
  return AudioFormat();
}

bool AudioFormat::IsInvalid() const {
  return Encoding() == AUDIO_UNKNOWN || SampleRate() == 0 || Channels() == 0;
}

// Unknown codes give 0, which makes every derived frame and second size 0 as well.
uint32_t AudioFormat::BitsPerSample() const {
  switch (Encoding()) {
    case AUDIO_L8:
    case AUDIO_PCMU:
    case AUDIO_SPEEX:
      return 8;
    case AUDIO_L16:
      return 16;
    case AUDIO_L32:
      return 32;
    default:
      return 0;
  }
}

int32_t AudioFormat::PayloadType() const {
  if (Channels() == 0) return -1;
  // Any channel count other than 2 is looked up as mono: 3 channels finds the mono row, and 0
  // channels was already rejected above.
  const uint32_t channels = IsStereo() ? 2 : 1;
  for (const AudioPayloadType& row : AudioPayloadTypes)
    if (row.encoding == Encoding() && row.sampleRate == SampleRate() && row.channels == channels)
      return row.payloadType;
  return -1;
}

uint32_t AudioFormat::FramesForMsec(uint32_t durationMs) const {
  // 64 bits: a long duration at a high rate must not wrap.
  const uint64_t frames = static_cast<uint64_t>(durationMs) * SampleRate() / 1000u;
  return frames > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(frames);
}

bool AudioFormat::operator==(const AudioFormat& other) const {
  // The comparison is by value only, so a PCM_AudioFormat and a plain AudioFormat holding the same
  // three values are equal.
  return Encoding() == other.Encoding() && BitsPerSample() == other.BitsPerSample() &&
         SampleRate() == other.SampleRate() && Channels() == other.Channels();
}

std::string AudioFormat::Name() const {
  static const char* const kPrefixes[] = {"L8-", "L16-", "L32-", "PCMU-", "SPEEX-"};
  const int32_t code = Encoding();
  // The range check keeps the index kPrefixes[code - 1] within the five entries; any other code
  // becomes "Unknown-".
  std::string name = (code >= AUDIO_L8 && code <= AUDIO_SPEEX) ? kPrefixes[code - 1] : "Unknown-";
  // The rate is shown in whole kHz, truncated: 44100 gives "44K" and 8000 gives "8K". FromName
  // reads "44K" back as 44100, but a rate such as 22050 gives "22K", which FromName does not
  // recognize.
  name += ToString(SampleRate() / 1000u);
  name += "K-";
  name += Channels() == 1 ? "MONO" : Channels() == 2 ? "STEREO" : "???";
  return name;
}

std::ostream& operator<<(std::ostream& out, const AudioFormat& format) { return out << format.Name(); }

}  // namespace audio
}  // namespace nq
