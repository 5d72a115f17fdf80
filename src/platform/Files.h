// File-system services the library needs beyond standard C++: folders and files made owner-only, opened
// without following a planted link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace nq::platform {

// Makes the folder with the mode bits (the process's umask applies); false when it could not be made,
// also when it exists already.
bool MakeFolder(const std::string& path, int mode);

// Makes the folder owner-only; true when it is a folder afterwards (made now or before).
bool MakePrivateFolder(const std::string& path);

// Opens path for appending, created owner-only (0600) when missing, never through a symbolic link as its
// last part. The descriptor, or -1.
int OpenOwnerOnlyForAppend(const std::string& path);

// Opens path as a stdio stream in mode "rb", "wb" or "ab" (as fopen takes them), only when it is a regular
// file; the writing modes create a missing one (0666 less the umask). A FIFO, socket, device or folder under
// the name is refused at once and never waited on, with null and errno set: EINVAL for one that opened but is
// not a regular file (a FIFO read, or written while someone reads it; a device; a folder read), or the open's
// own error where the open itself fails (ENXIO for a socket, or for a FIFO written while no one reads it;
// EISDIR for a folder written). Null (errno set) as well when a file cannot be opened.
FILE* OpenRegularFile(const std::string& path, const char* mode);

// Opens path for writing from its start, created or emptied, owner-only (a mode left by an earlier run is
// tightened), only when it is a regular file: no symbolic link, FIFO or device planted under the name can
// hold or redirect the caller. Null (errno set) otherwise.
FILE* OpenOwnerOnlyRegularFile(const std::string& path);

// A file opened for reading that keeps its position and a read buffer itself. Moving the position costs
// no system call (a stdio stream makes one per seek, even within its buffer), so a reader that seeks back
// and forth over short records reads each part of the file once. Reads the buffer does not hold are
// positioned reads at the position; a file that grows is read on as it grows.
class ReadOnlyFile {
 public:
  // The file, or null (errno set) when it cannot be opened or is not a regular file (a FIFO is never
  // waited on).
  static std::unique_ptr<ReadOnlyFile> Open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to size bytes from the position into out, the position moved past them; fewer at the end of the
  // file or on a read error.
  size_t Read(void* out, size_t size) {
    // Inline when the buffer holds all of it, as it does for most of a reader's small reads.
    const uint64_t offset = static_cast<uint64_t>(position_ - bufferStart_);
    if (size != 0 && position_ >= bufferStart_ && offset < buffered_ && size <= buffered_ - offset) {
      std::memcpy(out, buffer_.get() + offset, size);
      position_ += static_cast<int64_t>(size);
      return size;
    }
    return ReadBeyondBuffer(out, size);
  }
  int64_t Tell() const { return position_; }
  // Any position from 0 on, also past the end (a read there gets nothing); false for a negative one.
  bool Seek(int64_t position) {
    if (position < 0) return false;
    position_ = position;
    return true;
  }
  // [bytes] the file's current size, or -1.
  int64_t Size() const;

 private:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  size_t ReadBeyondBuffer(void* out, size_t size);

  static constexpr size_t kBufferBytes = 16384;

  int fd_;
  int64_t position_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // kBufferBytes, made on the first buffered read: file bytes from bufferStart_ on
  int64_t bufferStart_ = 0;
  size_t buffered_ = 0;  // [bytes] valid in buffer_
};

}  // namespace nq::platform
