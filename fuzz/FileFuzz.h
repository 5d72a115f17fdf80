// Helpers of the file fuzz targets: the fuzz input as a temporary file, and a file's bytes as a seed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nq::fuzz {

// A temporary file with the given extension holding bytes; removed again on destruction.
class InputFile {
 public:
  InputFile(const void* bytes, size_t size, const std::string& extension) {
    std::string pattern = "/tmp/nq_fuzz_XXXXXX" + extension;
    const int fd = mkstemps(pattern.data(), static_cast<int>(extension.size()));
    if (fd < 0) return;
    path_ = pattern;
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
      const ssize_t n = write(fd, p, size);
      if (n <= 0) break;
      p += n;
      size -= static_cast<size_t>(n);
    }
    close(fd);
  }
  ~InputFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const std::string& Path() const { return path_; }  // empty when no file could be made

 private:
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

}  // namespace nq::fuzz
