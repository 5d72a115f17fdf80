// Fuzz target: WAV files opened, read to the end in pieces of several sizes, reopened and dumped as text.
#include "FileFuzz.h"
#include "FuzzTarget.h"
#include "audio/file/WavAudioFile.h"

namespace {
using nq::audio::AudioFormat;

std::string Written(uint32_t rate, uint32_t channels, int frames) {
  const std::string name = nq::fuzz::TempName(".wav");
  {
    WavAudioFileWriter writer(name);
    AudioQueue queue(AudioFormat(nq::audio::AUDIO_L16, rate, channels));
    std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 977);
    queue.PushFrames(static_cast<uint32_t>(frames), samples.data());
    writer.Write(queue);
  }
  std::string bytes = nq::fuzz::FileBytes(name);
  std::remove(name.c_str());
  return bytes;
}

std::vector<std::string> Seeds() {
  std::string eightBit = Written(8000, 1, 16);
  // The same header made 8-bit: bytes per frame 1, bits 8.
  if (eightBit.size() >= kWavHeaderSize) {
    eightBit[32] = 1;
    eightBit[34] = 8;
  }
  return {Written(16000, 1, 40), Written(44100, 2, 25), eightBit};
}
}  // namespace

NQ_FUZZ_TARGET(wav_file, Seeds) {
  nq::fuzz::InputFile file(data, size, ".wav");
  if (file.Path().empty()) return;
  WavAudioFileReader reader(file.Path());
  if (reader.IsInvalid()) return;
  (void)reader.FrameCount();
  AudioQueue out(reader.GetFormat());
  for (int frames : {1, 7, 160, 4096}) {
    for (int n = 0; n < 64 && reader.Read(frames, out) > 0; ++n) out.ConsumeFrames(out.FrameCount());
    reader.Reopen();
  }
  const std::string text = file.Path() + ".txt";
  reader.DumpText(text, true);
  std::remove(text.c_str());
}
