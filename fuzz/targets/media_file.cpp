// Fuzz target: media files opened through FFmpeg, measured, positioned and decoded to the end.
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "audio/file/WavAudioFile.h"
#include "audio/media/ffmpegAudioPacketReader.h"

namespace {
using nq::audio::AudioFormat;

// The first byte chooses the file name's extension, which FFmpeg may take as a hint.
const char* const kExtensions[] = {".wav", ".mkv", ".ogg", ".mp3"};

std::string Written(uint32_t rate, uint32_t channels, int frames) {
  const std::string name = nq::fuzz::TempName(".wav");
  {
    WavAudioFileWriter writer(name);
    AudioQueue queue(AudioFormat(nq::audio::AUDIO_L16, rate, channels));
    std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 1237);
    queue.PushFrames(static_cast<uint32_t>(frames), samples.data());
    writer.Write(queue);
  }
  std::string bytes = nq::fuzz::FileBytes(name);
  std::remove(name.c_str());
  return std::string(1, '\0') + bytes;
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
