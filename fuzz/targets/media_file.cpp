// Fuzz target: media files opened through FFmpeg, measured, positioned and decoded to the end.
extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>

#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "audio/media/ffmpegAudioPacketReader.h"

namespace {
using nq::audio::AudioFormat;

// The first byte chooses the file name's extension, which FFmpeg may take as a hint.
const char* const kExtensions[] = {".wav", ".mkv", ".ogg", ".mp3"};

// A WAV file from the project's writer, named ".wav" (first byte 0).
std::string Written(uint32_t rate, uint32_t channels, int frames) {
  return std::string(1, '\0') + nq::fuzz::WavFileBytes(rate, channels, frames);
}

// The project's WAV signal converted by the ffmpeg program into the container of extension index kind
// (Matroska, Ogg Vorbis, MP3); empty when the program is missing or fails.
std::string Converted(int kind, uint32_t rate, uint32_t channels, int frames) {
  const std::string wav = nq::fuzz::TempName(".wav");
  const std::string out = nq::fuzz::TempName(kExtensions[kind]);
  {
    const std::string bytes = nq::fuzz::WavFileBytes(rate, channels, frames);
    FILE* f = std::fopen(wav.c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const char* codec = kind == 2 ? " -c:a libvorbis" : kind == 3 ? " -c:a libmp3lame" : "";
  const std::string command =
      "ffmpeg -nostdin -loglevel quiet -y -i '" + wav + "'" + codec + " '" + out + "' >/dev/null 2>&1";
  std::string result;
  if (std::system(command.c_str()) == 0) {
    result = nq::fuzz::FileBytes(out);
    if (!result.empty()) result.insert(result.begin(), static_cast<char>(kind));
  }
  std::remove(wav.c_str());
  std::remove(out.c_str());
  return result;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {Written(16000, 1, 800), Written(44100, 2, 2000), Written(8000, 1, 3)};
  for (int kind : {1, 2, 3}) {
    std::string seed = Converted(kind, 16000, 1, 16000);
    if (!seed.empty()) seeds.push_back(std::move(seed));
  }
  return seeds;
}

// FFmpeg's own log would report every damaged input on stderr: the fuzzer's output stays readable.
const int kQuiet = [] {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}();
}  // namespace

NQ_FUZZ_TARGET(media_file, Seeds) {
  (void)kQuiet;
  if (size == 0) return;
  nq::fuzz::SetTraceDetail(size);
  nq::fuzz::InputFile file(data + 1, size - 1, kExtensions[data[0] % 4]);
  if (file.Path().empty()) return;
  ffmpegAudioPacketReader reader(file.Path());
  if (reader.IsInvalid()) return;
  int64_t first = 0, last = 0, duration = 0;
  reader.GetDuration(&first, &last, &duration);
  AudioQueue queue(AudioFormat(nq::audio::AUDIO_L16, 16000, 1));
  AudioQueue* destination = &queue;
  int32_t frames = 0;
  for (int i = 0; i < 500 && reader.ReadSamples(0, destination, &frames); ++i) queue.ConsumeFrames(queue.FrameCount());
  reader.Rewind();
  // Set at a wall-clock moment long after the file's own times: a seek beyond its end.
  reader.SetPlaybackOffset(1000, 1767225600000LL);
  for (int i = 0; i < 20 && reader.ReadSamples(0, destination, &frames); ++i) queue.ConsumeFrames(queue.FrameCount());
}
