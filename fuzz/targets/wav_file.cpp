// Fuzz target: WAV files opened, read to the end in pieces of several sizes, reopened and dumped as text.
#include "FileFuzz.h"
#include "FuzzTarget.h"

namespace {
std::vector<std::string> Seeds() {
  std::string eightBit = nq::fuzz::WavFileBytes(8000, 1, 16);
  // The same header made 8-bit: bytes per frame 1, bits 8.
  if (eightBit.size() >= kWavHeaderSize) {
    eightBit[32] = 1;
    eightBit[34] = 8;
  }
  return {nq::fuzz::WavFileBytes(16000, 1, 40), nq::fuzz::WavFileBytes(44100, 2, 25), eightBit};
}
}  // namespace

NQ_FUZZ_TARGET(wav_file, Seeds) {
  nq::fuzz::SetTraceDetail(size);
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
