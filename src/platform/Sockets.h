// Stand-ins for the Windows socket library's services: start-up count, family values, error codes, readiness waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nq::platform {

// The socket library needs no start-up here; the calls keep a process-wide count and succeed.
bool SocketStartup(int versionMajor, int versionMinor);
bool SocketCleanup();
int SocketStartupCount();

// The library's family values (0 unspecified, 1 local, 2 IPv4, 23 IPv6) and the system's AF_* values.
int ToSystemFamily(int family);
int FromSystemFamily(int systemFamily);

// Codes for the two socket errors the system has no errno for (values outside errno's range).
constexpr int kErrorHostNotFound = 0x7F000001;
constexpr int kErrorDisconnected = 0x7F000002;

// The thread's last socket error as a platform code (an errno value or one of the codes above). Stored
// apart from errno, which any later library call (a trace line, an allocation) may overwrite.
void SetLastSocketError(int code);
int GetLastSocketError();
// Stores errno as the thread's last socket error.
void SaveSocketErrno();

// The library's socket error (0..18) of a platform code, and the platform code each error is set back as.
int SocketErrorFromCode(int code);
int SocketErrorToCode(int error);

// Readiness bits of a wait: 1 readable (data, end of stream or error), 2 writable (or error), 4 exception
// (urgent data or a pending error, such as a failed non-blocking connect).
constexpr int kSocketReadable = 1;
constexpr int kSocketWritable = 2;
constexpr int kSocketException = 4;

// Waits for the conditions on one descriptor; timeoutMs -1 waits without limit and the time runs on the
// process clock source. Returns the ready bits, 0 on time-out, -1 on failure (the socket error saved).
int WaitSocket(int fd, int conditions, int timeoutMs);
// One descriptor of a wait over several: the conditions asked and, after the wait, the ready bits.
struct SocketWait {
  int fd = -1;
  int conditions = 0;
  int ready = 0;
};
// The same over several descriptors. Returns the number of entries the system reported on (a descriptor
// it finds invalid counts, with no ready bits), 0 on time-out, -1 on failure.
int WaitSockets(SocketWait* entries, size_t count, int timeoutMs);

// The port (host order) of a service name in the system's service list for the protocol ("tcp", "udp";
// empty: any); 0 when the name is not listed.
uint16_t LookUpServicePort(const std::string& service, const std::string& protocol);

// A signal that socket waits can watch beside their sockets (its descriptor reads as readable while it is
// set): once set it stays set until Reset, and every wait that watches it ends at once. Any thread may set
// it. Without a descriptor (the system refused one) IsValid is false and waits cannot watch it.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  bool IsValid() const { return fd_ >= 0; }
  // The descriptor to watch for readability; -1 when there is none.
  int GetFd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace nq::platform
