// File-system services over POSIX calls.
#include "platform/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace nq::platform {

bool MakeFolder(const std::string& path, int mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0; }

bool MakePrivateFolder(const std::string& path) {
  if (MakeFolder(path, 0700)) return true;
  struct stat info {};
  return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Opens path with flags, the open itself non-blocking so that a FIFO under the name cannot hold the caller,
// and keeps the descriptor only when it names a regular file (info: its status); blocking again after.
// -1 (errno set) otherwise: EINVAL for a file that opened but is not regular, else the open's own error
// (ENXIO for a socket or for a FIFO written while no one reads it, EISDIR for a folder written).
int OpenRegularDescriptor(const std::string& path, int flags, mode_t mode, struct stat& info) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FILE* OpenRegularFile(const std::string& path, const char* mode) {
  const std::string kind = mode == nullptr ? std::string() : std::string(mode);
  int flags;
  if (kind == "rb") {
    flags = O_RDONLY;
  } else if (kind == "wb") {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else if (kind == "ab") {
    flags = O_WRONLY | O_CREAT | O_APPEND;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  struct stat info {};
  const int fd = OpenRegularDescriptor(path, flags, 0666, info);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) ::close(fd);
  return file;
}

int OpenOwnerOnlyForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

FILE* OpenOwnerOnlyRegularFile(const std::string& path) {
  struct stat info {};
  const int fd = OpenRegularDescriptor(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, info);
  if (fd < 0) return nullptr;
  // A file left by an earlier run keeps its mode on truncation: make it owner-only as well.
  if ((info.st_mode & 0077) != 0) (void)::fchmod(fd, 0600);
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  struct stat info {};
  const int fd = OpenRegularDescriptor(path, O_RDONLY, 0, info);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

namespace {

// pread until it answers other than EINTR: the bytes read, 0 at the end, -1 on an error.
ssize_t ReadAt(int fd, void* out, size_t size, int64_t position) {
  ssize_t got;
  do {
    got = ::pread(fd, out, size, static_cast<off_t>(position));
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

size_t ReadOnlyFile::ReadBeyondBuffer(void* out, size_t size) {
  auto* to = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    if (position_ >= bufferStart_ && position_ < bufferStart_ + static_cast<int64_t>(buffered_)) {
      const size_t offset = static_cast<size_t>(position_ - bufferStart_);
      const size_t n = std::min(size - done, buffered_ - offset);
      std::memcpy(to + done, buffer_.get() + offset, n);
      done += n;
      position_ += static_cast<int64_t>(n);
      continue;
    }
    // A large read goes straight to its destination; a small one fills the buffer first.
    if (size - done >= kBufferBytes) {
      const ssize_t got = ReadAt(fd_, to + done, size - done, position_);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
      position_ += got;
      continue;
    }
    if (!buffer_) buffer_.reset(new uint8_t[kBufferBytes]);
    const ssize_t got = ReadAt(fd_, buffer_.get(), kBufferBytes, position_);
    // Nothing at the position (its end, or an error): the buffer keeps what it held, so that a reader
    // that tries the end and goes back to earlier records does not read them again.
    if (got <= 0) break;
    bufferStart_ = position_;
    buffered_ = static_cast<size_t>(got);
  }
  return done;
}

int64_t ReadOnlyFile::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

}  // namespace nq::platform
