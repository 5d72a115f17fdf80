// Fuzz target: media files opened through FFmpeg, measured, positioned and decoded to the end.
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

std::vector<std::string> Seeds() { return {Written(16000, 1, 800), Written(44100, 2, 2000), Written(8000, 1, 3)}; }
}  // namespace

NQ_FUZZ_TARGET(media_file, Seeds) {
  if (size == 0) return;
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
  reader.SetPlaybackOffset(1000);
  for (int i = 0; i < 20 && reader.ReadSamples(0, destination, &frames); ++i) queue.ConsumeFrames(queue.FrameCount());
}
