// File-system services over POSIX calls.
#include "platform/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nq::platform {

bool MakeFolder(const std::string& path, int mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0; }

bool MakePrivateFolder(const std::string& path) {
  if (MakeFolder(path, 0700)) return true;
  struct stat info {};
  return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int OpenOwnerOnlyForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

FILE* OpenOwnerOnlyRegularFile(const std::string& path) {
  // Non-blocking only for the open itself, so that a FIFO planted under the name cannot hold the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // A file left by an earlier run keeps its mode on truncation: make it owner-only as well.
  if ((info.st_mode & 0077) != 0) (void)::fchmod(fd, 0600);
  if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace nq::platform
