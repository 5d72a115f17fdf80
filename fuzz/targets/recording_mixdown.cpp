// Fuzz target: converting damaged recordings: one to three packet files (plain ".pkt" or composite ".nqm")
// mixed down into one WAV file, which decodes their records' payloads (L16, PCMU or Speex, by the first
// record's payload type) and mixes the streams. The first byte: the number of files (bits 0-1, 1 to 3) and
// which of them are composite (bits 2-4); the rest holds the files, separated by kSeparator. A file that
// converts must read back as a 16 kHz mono WAV file of the recordings' span.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CodecFuzz.h"
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "PktFileFuzz.h"
#include "audio/codec/PacketMixer.h"
#include "audio/file/WavAudioFile.h"
#include "platform/Clock.h"

namespace {
using nq::fuzz::kFirstRecordEt;

const std::string kSeparator = "\xFFNQFILE\xFF";
// [ms] recordings that span longer are not converted: the mixdown takes 10 ms steps whatever the records
// hold, so a recording of hours (a sound one, or a damaged time) would take the run's whole time.
constexpr uint64_t kMaxSpanMs = 20000;
constexpr int64_t kDayMs = 86400000;

std::string FileName(int index, bool composite) {
  return "." + std::to_string(index) + (composite ? ".nqm" : ".pkt");
}

// The first byte for files files of which those in the mask are composite.
char Options(int files, int compositeMask) { return static_cast<char>((files - 1) | compositeMask << 2); }

// A composite file of the streams' packets, interleaved in time, each stream with its own SSRC.
std::string CompositeBytes(const std::vector<std::vector<std::string>>& streams) {
  std::string file;
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (size_t s = 0; s < streams.size(); ++s) {
      if (i >= streams[s].size()) continue;
      any = true;
      nq::fuzz::AppendCompositeRecord(file, 0x0A0A0A00u + static_cast<uint32_t>(s), true,
                                      160u * static_cast<uint32_t>(i), kFirstRecordEt + 20 * static_cast<int64_t>(i),
                                      streams[s][i]);
    }
    if (!any) return file;
  }
}

std::vector<std::string> Seeds() {
  std::vector<std::vector<std::string>> encoded;
  for (const nq::audio::AudioFormat& codec : nq::fuzz::DecodedCodecs()) {
    std::vector<std::string> packets = nq::fuzz::EncodedPackets(codec, 10);
    // As the session's sender sends them: version 2 and the codec's payload type.
    for (std::string& packet : packets) {
      packet[0] = static_cast<char>(0x80);
      packet[1] = static_cast<char>(codec.PayloadType() & 0x7F);
    }
    if (!packets.empty()) encoded.push_back(std::move(packets));
  }
  std::vector<std::string> seeds;
  // One plain file per codec.
  for (const auto& packets : encoded) seeds.push_back(Options(1, 0) + nq::fuzz::PktFileBytes(packets, 0x01020304));
  // Every codec as a stream of one composite file.
  seeds.push_back(Options(1, 1) + CompositeBytes(encoded));
  // Two plain files and a composite one mixed together.
  if (encoded.size() >= 3)
    seeds.push_back(Options(3, 4) + nq::fuzz::PktFileBytes(encoded[0], 1) + kSeparator +
                    nq::fuzz::PktFileBytes(encoded[1], 2) + kSeparator + CompositeBytes({encoded[2], encoded[0]}));
  return seeds;
}

}  // namespace

NQ_FUZZ_TARGET(recording_mixdown, Seeds) {
  if (size == 0) return;
  nq::fuzz::SetTraceDetail(size);
  // The mixdown runs on the process clock as fast as it can: a manual one makes every run the same. It
  // stands a day after the seeds' first record (records stamped later than now have no duration).
  nq::platform::ScopedManualClock clock((kFirstRecordEt + kDayMs) * 1000);
  const int options = data[0];
  const int count = 1 + (options & 3) % 3;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> files;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const size_t end = i + 1 < count ? input.find(kSeparator, at) : std::string::npos;
    const std::string part = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Each file its own slot: files of one conversion must not share a name.
    const nq::fuzz::InputFile file(part.data(), part.size(), FileName(i, (options >> (2 + i)) & 1));
    if (file.Path().empty()) return;
    files.push_back(file.Path());
    if (end == std::string::npos) break;
    at = end + kSeparator.size();
  }
  {
    PacketMixerList mixers;
    for (const std::string& file : files) AddPacketMixer(mixers, file);
    if (MixerListDuration(mixers) > kMaxSpanMs) return;
  }
  static const std::string wav = nq::fuzz::InputFolder() + "nq_fuzz_mixdown_" + std::to_string(getpid()) + ".wav";
  if (MixPacketFilesToWav(files, wav)) {
    PacketMixerList mixers;
    for (const std::string& file : files) AddPacketMixer(mixers, file);
    // 10 ms blocks of 160 frames until the span is covered.
    const uint64_t frames = (MixerListDuration(mixers) + 9) / 10 * 160;
    WavAudioFileReader reader(wav);
    if (reader.SampleRate() != 16000 || reader.Channels() != 1 || reader.FrameCount() != frames) {
      std::fprintf(stderr, "mixdown of %llu frames reads back as %u Hz, %d channels, %u frames\n",
                   static_cast<unsigned long long>(frames), reader.SampleRate(), reader.Channels(), reader.FrameCount());
      std::abort();
    }
  }
  std::remove(wav.c_str());
}
