// Helpers of the file fuzz targets: the fuzz input as a temporary file in memory, a file's bytes as a seed,
// and WAV files written by the project's writer.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio/file/WavAudioFile.h"
#include "runtime/Trace.h"

namespace nq::fuzz {

// How much one input traces. The readers trace a line or two per record at the debug levels, and the
// history keeps them by default: formatting and storing those lines costs several times the reading of a
// large file. One input in kFullTraceEvery (chosen by its size, so a replay traces the same) keeps every
// level, also those beyond the history's default, so that every statement's text is still formatted;
// the others keep errors and warnings only. The history is reset after every input.
constexpr size_t kFullTraceEvery = 64;
inline void SetTraceDetail(size_t inputSize) {
  TraceSetHistoryLevel(inputSize % kFullTraceEvery == 0 ? TRACE_DEBUG3 + 1 : TRACE_WARNING);
}

// Where inputs become files: the memory-backed /dev/shm when it can be written, else /tmp. A file there
// costs no disk I/O, so the readers run at the speed of their own code.
inline const std::string& InputFolder() {
  static const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
  return folder;
}

// The fuzz input as a file (in memory where possible) with the given extension, for readers that open a file
// by name; the extension stays, for readers that take it as a hint. One file per extension serves every
// input of the process: each input overwrites it in place (a write and a truncation, instead of creating,
// writing and removing a file per input). The files are removed when the process exits.
class InputFile {
 public:
  InputFile(const void* bytes, size_t size, const std::string& extension) {
    const Slot& slot = SlotFor(extension);
    if (slot.fd < 0) return;
    const char* p = static_cast<const char*>(bytes);
    off_t at = 0;
    for (size_t left = size; left > 0;) {
      const ssize_t n = pwrite(slot.fd, p + at, left, at);
      if (n <= 0) return;
      at += n;
      left -= static_cast<size_t>(n);
    }
    if (ftruncate(slot.fd, static_cast<off_t>(size)) != 0) return;
    path_ = slot.path;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const std::string& Path() const { return path_; }  // empty when no file could be made

 private:
  struct Slot {
    int fd = -1;
    std::string path;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (fd < 0) return;
      close(fd);
      unlink(path.c_str());
    }
  };
  static const Slot& SlotFor(const std::string& extension) {
    static std::map<std::string, Slot> slots;
    auto [it, made] = slots.try_emplace(extension);
    if (made) {
      std::string pattern = InputFolder() + "nq_fuzz_XXXXXX" + extension;
      it->second.fd = mkstemps(pattern.data(), static_cast<int>(extension.size()));
      if (it->second.fd >= 0) it->second.path = pattern;
    }
    return it->second;
  }

  std::string path_;
};

// The whole content of a file (empty when it cannot be read).
inline std::string FileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

// A fresh temporary file name with the extension (the file is not created).
inline std::string TempName(const std::string& extension) {
  static int counter = 0;
  return "/tmp/nq_fuzz_seed_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + extension;
}

// The bytes of a 16-bit WAV file of frames frames (a ramp) written by WavAudioFileWriter.
inline std::string WavFileBytes(uint32_t rate, uint32_t channels, int frames) {
  const std::string name = TempName(".wav");
  {
    WavAudioFileWriter writer(name);
    AudioQueue queue(audio::AudioFormat(audio::AUDIO_L16, rate, channels));
    std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 977);
    queue.PushFrames(static_cast<uint32_t>(frames), samples.data());
    writer.Write(queue);
  }
  std::string bytes = FileBytes(name);
  std::remove(name.c_str());
  return bytes;
}

}  // namespace nq::fuzz
