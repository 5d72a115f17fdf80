// Socket library services over BSD sockets: start-up count, family values, errno mapping and poll-based waits.
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace nq::platform {

namespace {
std::atomic<int> startupCount{0};
thread_local int lastSocketError = 0;

// Slice of real time a wait sleeps while a manual clock stands in for time.
constexpr int kManualSliceMs = 1;
}  // namespace

bool SocketStartup(int, int) {
  ++startupCount;
  return true;
}

bool SocketCleanup() {
  int count = startupCount.load();
  while (count > 0 && !startupCount.compare_exchange_weak(count, count - 1)) {
  }
  return true;
}

int SocketStartupCount() { return startupCount.load(); }

int ToSystemFamily(int family) {
  switch (family) {
    case 1:
      return AF_UNIX;
    case 2:
      return AF_INET;
    case 23:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

int FromSystemFamily(int systemFamily) {
  switch (systemFamily) {
    case AF_UNIX:
      return 1;
    case AF_INET:
      return 2;
    case AF_INET6:
      return 23;
    default:
      return systemFamily == AF_UNSPEC ? 0 : systemFamily;
  }
}

void SetLastSocketError(int code) { lastSocketError = code; }
int GetLastSocketError() { return lastSocketError; }
void SaveSocketErrno() { lastSocketError = errno; }

int SocketErrorFromCode(int code) {
  switch (code) {
    case 0:
      return 0;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return 1;
    case ENOTSOCK:
    case EBADF:
      return 2;
    case EFAULT:
    case EINVAL:
    case EDESTADDRREQ:
    case EMSGSIZE:
      return 3;
    case EALREADY:
    case EISCONN:
      return 4;
    case EACCES:
    case EPERM:
      return 5;
    case EPROTOTYPE:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EOPNOTSUPP:
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
    case ESHUTDOWN:
      return 6;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return 7;
    case ENETDOWN:
    case ENETUNREACH:
      return 8;
    case kErrorHostNotFound:
      return 9;
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return 10;
    case ETIMEDOUT:
      return 11;
    case ENOTCONN:
      return 12;
    case ECONNREFUSED:
      return 13;
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
      return 14;
    case kErrorDisconnected:
      return 15;
    case EINTR:
      return 16;
    // A non-blocking connect under way is "would block", which is what every caller tests for.
    case EWOULDBLOCK:
    case EINPROGRESS:
      return 17;
    default:
      return 18;
  }
}

int SocketErrorToCode(int error) {
  static const int codes[] = {0,         EMFILE,       ENOTSOCK,  EINVAL,      EALREADY,     EACCES,
                              ESOCKTNOSUPPORT, EADDRNOTAVAIL, ENETUNREACH, kErrorHostNotFound, EHOSTUNREACH,
                              ETIMEDOUT, ENOTCONN,     ECONNREFUSED, ECONNRESET, kErrorDisconnected, EINTR,
                              EWOULDBLOCK, 0};
  if (error < 0 || error >= static_cast<int>(sizeof(codes) / sizeof(codes[0]))) return 0;
  return codes[error];
}

namespace {

short EventsOf(int conditions) {
  int events = 0;
  if (conditions & kSocketReadable) events |= POLLIN;
  if (conditions & kSocketWritable) events |= POLLOUT;
  if (conditions & kSocketException) events |= POLLPRI;
  return static_cast<short>(events);
}

int ReadyBits(short revents, int conditions) {
  // The sets select() marks: readable on data, end of stream or error; writable on room or error;
  // exception on urgent data or a pending error (where a failed connect shows).
  int bits = 0;
  if ((conditions & kSocketReadable) && (revents & (POLLIN | POLLHUP | POLLERR))) bits |= kSocketReadable;
  if ((conditions & kSocketWritable) && (revents & (POLLOUT | POLLERR))) bits |= kSocketWritable;
  if ((conditions & kSocketException) && (revents & (POLLPRI | POLLERR))) bits |= kSocketException;
  return bits;
}

// poll() with its time-out on the clock source.
int PollSockets(pollfd* fds, size_t count, int timeoutMs) {
  ClockSource& clock = GetClockSource();
  const bool manual = clock.IsManual();
  const int64_t endMs = MonotonicMs() + std::max(timeoutMs, 0);
  // A wait on a manual clock: a slice that finds no socket ready confirms it for the clock's driver. A peer
  // that sends starts a new generation when it next waits, so data it sent is looked for again first.
  std::optional<ClockWaitScope> waiting;
  if (manual && timeoutMs != 0) waiting.emplace(clock);
  for (;;) {
    const uint64_t generation = waiting ? waiting->Generation() : 0;
    int sliceMs = timeoutMs;
    if (timeoutMs >= 0) {
      const int64_t left = std::max<int64_t>(0, endMs - MonotonicMs());
      sliceMs = static_cast<int>(left);
    }
    // A manual clock moves without telling anyone: look at it again every millisecond of real time.
    if (manual && (sliceMs < 0 || sliceMs > kManualSliceMs)) sliceMs = kManualSliceMs;
    const int result = ::poll(fds, count, sliceMs);
    if (result < 0) {
      if (errno == EINTR) continue;
      SaveSocketErrno();
      return -1;
    }
    if (result > 0) return result;
    if (timeoutMs >= 0 && MonotonicMs() >= endMs) return 0;
    if (waiting) waiting->Confirm(generation);
    if (!manual && timeoutMs >= 0 && sliceMs == 0) return 0;
  }
}

}  // namespace

int WaitSockets(SocketWait* entries, size_t count, int timeoutMs) {
  // The session loop waits on a handful of descriptors many times a second: no allocation for those.
  constexpr size_t kOnStack = 8;
  pollfd onStack[kOnStack];
  std::vector<pollfd> onHeap;
  pollfd* fds = onStack;
  if (count > kOnStack) {
    onHeap.resize(count);
    fds = onHeap.data();
  }
  for (size_t i = 0; i < count; ++i) fds[i] = pollfd{entries[i].fd, EventsOf(entries[i].conditions), 0};
  const int result = PollSockets(fds, count, timeoutMs);
  for (size_t i = 0; i < count; ++i)
    entries[i].ready = result > 0 ? ReadyBits(fds[i].revents, entries[i].conditions) : 0;
  return result;
}

int WaitSocket(int fd, int conditions, int timeoutMs) {
  pollfd entry{fd, EventsOf(conditions), 0};
  const int result = PollSockets(&entry, 1, timeoutMs);
  if (result <= 0) return result;
  if (entry.revents & POLLNVAL) {
    SetLastSocketError(EBADF);
    return -1;
  }
  return ReadyBits(entry.revents, conditions);
}

uint16_t LookUpServicePort(const std::string& service, const std::string& protocol) {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(service.c_str(), protocol.empty() ? nullptr : protocol.c_str(), &entry, scratch,
                        sizeof(scratch), &found) != 0 ||
      found == nullptr)
    return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::Set() {
  if (fd_ < 0) return;
  // The counter only has to be non-zero; a full counter (never reached in practice) is still set.
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  TouchClock();
}

void WakeSignal::Reset() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  while (::read(fd_, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

bool WakeSignal::IsSet() const {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace nq::platform
