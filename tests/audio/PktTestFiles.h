// Test helpers for packet files: a temporary folder, RTP packets and records built byte by byte.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace pkttest {

using Bytes = std::vector<uint8_t>;

// The manual clock's default start, in ms since 1970: recordings in the tests lie just before it.
constexpr int64_t kClockStartMs = 1767225600000LL;

class TempDir {
 public:
  // A fresh folder inside the run's own temporary folder.
  TempDir() {
    std::string pattern = ::testing::TempDir() + "nq_pkt_XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void PutLe(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An RTP packet of size bytes (at least 12): version 2, payload type 0, the given fields, payload bytes fill.
inline Bytes Rtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, size_t size, uint8_t fill = 0x55) {
  Bytes p(size, fill);
  const uint8_t header[12] = {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                              static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
                              static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
                              static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                              static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  for (size_t i = 0; i < 12 && i < size; ++i) p[i] = header[i];
  return p;
}

// A plain record: 16-byte header (size, TS, ET little-endian) and the packet; sizeField overrides the size.
inline void AppendPlain(Bytes& file, const Bytes& packet, uint32_t ts, int64_t et, int64_t sizeField = -1) {
  PutLe(file, static_cast<uint32_t>(sizeField < 0 ? packet.size() : sizeField), 4);
  PutLe(file, ts, 4);
  PutLe(file, static_cast<uint64_t>(et), 8);
  file.insert(file.end(), packet.begin(), packet.end());
}

// A composite record: 32-byte header (size, TS, ssrc, padding, ET, isAudio, padding) and the packet.
inline void AppendComposite(Bytes& file, const Bytes& packet, uint32_t ts, uint32_t ssrc, int64_t et, bool audio,
                            int64_t sizeField = -1) {
  PutLe(file, static_cast<uint32_t>(sizeField < 0 ? packet.size() : sizeField), 4);
  PutLe(file, ts, 4);
  PutLe(file, ssrc, 4);
  PutLe(file, 0, 4);
  PutLe(file, static_cast<uint64_t>(et), 8);
  file.push_back(audio ? 1 : 0);
  PutLe(file, 0, 7);
  file.insert(file.end(), packet.begin(), packet.end());
}

// The n bytes at packet occur somewhere in file: a reader never delivers bytes the file does not hold.
inline bool Holds(const Bytes& file, const uint8_t* packet, size_t n) {
  return std::search(file.begin(), file.end(), packet, packet + n) != file.end();
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

inline Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

}  // namespace pkttest
