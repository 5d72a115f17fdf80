// Socket over the platform layer's socket calls: addresses, resolution, connect/bind/listen, I/O with
// deadlines, select, errors. The parameter texts are read in SocketParameter.cpp.
#include "runtime/Socket.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>

#include "platform/Clock.h"
#include "platform/SocketCalls.h"
#include "platform/Sockets.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace platform = nq::platform;

// Each constant carries the platform layer's value under the class's own name, so callers can pass
// them without the platform headers.
const int Socket::kLevelSocket = platform::kLevelSocket;
const int Socket::kLevelIp = platform::kLevelIp;
const int Socket::kLevelIpv6 = platform::kLevelIpv6;
const int Socket::kLevelTcp = platform::kLevelTcp;
const int Socket::kOptionReuseAddress = platform::kOptionReuseAddress;
const int Socket::kOptionReceiveBuffer = platform::kOptionReceiveBuffer;
const int Socket::kOptionSendBuffer = platform::kOptionSendBuffer;
const int Socket::kOptionError = platform::kOptionError;
const int Socket::kOptionNoDelay = platform::kOptionNoDelay;
const int Socket::kOptionTtl = platform::kOptionTtl;
const int Socket::kIoctlNonBlocking = platform::kIoctlNonBlocking;
const int Socket::kIoctlBytesReadable = platform::kIoctlBytesReadable;
const int Socket::kAddressPassive = platform::kAddressPassive;
const int Socket::kAddressCanonicalName = platform::kAddressCanonicalName;
const int Socket::kAddressNumericHost = platform::kAddressNumericHost;
const int Socket::kNameNumericHost = platform::kNameNumericHost;
const int Socket::kNameNumericService = platform::kNameNumericService;
const int Socket::kNameDatagram = platform::kNameDatagram;
const int Socket::kFlagPeek = platform::kFlagPeek;
const int Socket::kShutdownReceive = platform::kShutdownReceive;
const int Socket::kShutdownSend = platform::kShutdownSend;
const int Socket::kShutdownBoth = platform::kShutdownBoth;

namespace {

// The return code of the latest resolver or name lookup by any thread; one thread's lookup can
// replace another's code before it is read.
std::atomic<int> lastResolverError{0};

// Per set, not per call: each of the three sets may contribute this many descriptors.
constexpr int kMaximumSelectSockets = 64;

// The service text getaddrinfo is given: "*" and empty mean any port.
const char* ServiceArgument(const std::string& service) {
  // Port 0 leaves the port of every resolved address at zero.
  return (service.empty() || service == "*") ? "0" : service.c_str();
}

// Verbose socket tracing starts at level 6; its lines are written at level 7.
bool VerboseSockets() { return TraceGetVerboseLevel() >= 6; }

// Room for an address the system writes, then read into an Address.
struct AddressBytes {
  // Zero-filled and aligned so the system can write any address kind into it before ToAddress
  // copies the used length.
  alignas(8) uint8_t bytes[Socket::Address::kStorageSize] = {};

  Socket::Address ToAddress(int length) const {
    return Socket::Address(reinterpret_cast<const sockaddr*>(bytes), length);
  }
};

}  // namespace

// ---- Socket::Address ------------------------------------------------------------------------------

Socket::Address::Address() : length_(0) { std::memset(storage_, 0, sizeof(storage_)); }

Socket::Address::Address(const sockaddr* address, int length) : length_(0) {
  std::memset(storage_, 0, sizeof(storage_));
  // A null pointer or a length of zero or less leaves an empty address, which GetSockaddr reports
  // as null; a longer one is cut to kStorageSize. The zeroed storage keeps unused bytes equal, so
  // Compare sees two copies of one address as the same.
  if (address == nullptr || length <= 0) return;
  length_ = std::min(length, kStorageSize);
  platform::CopyAddress(storage_, address, length_);
}

// Empty addresses hand null to the platform calls that take them.
sockaddr* Socket::Address::GetSockaddr() { return length_ > 0 ? reinterpret_cast<sockaddr*>(storage_) : nullptr; }

const sockaddr* Socket::Address::GetSockaddr() const {
  return length_ > 0 ? reinterpret_cast<const sockaddr*>(storage_) : nullptr;
}

// Writes only the family field; length_ is untouched, so an empty address stays empty.
void Socket::Address::SetFamily(uint16_t family) { platform::SetAddressFamily(storage_, family); }

uint16_t Socket::Address::GetFamily() const { return static_cast<uint16_t>(platform::GetAddressFamily(storage_)); }

int Socket::Address::Compare(const Address& other) const {
  // Shorter addresses order first; equal lengths compare by raw bytes, and two empty addresses are
  // equal.
  if (length_ != other.length_) return length_ < other.length_ ? -1 : 1;
  if (length_ <= 0) return 0;
  return std::memcmp(storage_, other.storage_, static_cast<size_t>(length_));
}

bool Socket::Address::operator==(const Address& other) const { return Compare(other) == 0; }

Socket::Address Socket::Address::operator&(const Address& other) const {
  Address result;
  // Byte-wise over the shorter length: a 16-byte address masked with a 28-byte one gives a 16-byte
  // result; the remaining storage stays zero.
  result.length_ = std::max(0, std::min(length_, other.length_));
  for (int i = 0; i < result.length_; ++i) result.storage_[i] = storage_[i] & other.storage_[i];
  return result;
}

Socket::Address Socket::Address::operator|(const Address& other) const {
  Address result;
  result.length_ = std::max(0, std::min(length_, other.length_));
  for (int i = 0; i < result.length_; ++i) result.storage_[i] = storage_[i] | other.storage_[i];
  return result;
}

Socket::Address Socket::Address::StepPort(int step) const {
  // A copy with its port moved by step; the original is unchanged.
  Address result(*this);
  platform::StepAddressPort(result.storage_, step);
  return result;
}

Socket::Address Socket::Address::NextPort() const { return StepPort(1); }
Socket::Address Socket::Address::PreviousPort() const { return StepPort(-1); }

bool Socket::Address::IsMulticast() const { return platform::IsMulticastAddress(storage_, length_); }

std::ostream& operator<<(std::ostream& out, const Socket::Address& address) {
  std::string host, service;
  // Numeric host, a space, numeric service; when the lookup fails both texts are empty and only
  // the space is written.
  Socket::GetNameInfo(address, Socket::kNameNumericHost | Socket::kNameNumericService, host, service);
  return out << host << " " << service;
}

std::ostream& operator<<(std::ostream& out, SocketType type) {
  // Types other than stream and datagram print as their number.
  if (type == SOCKET_TYPE_STREAM) return out << "Stream";
  if (type == SOCKET_TYPE_DATAGRAM) return out << "Datagram";
  return out << static_cast<int>(type);
}

std::ostream& operator<<(std::ostream& out, SocketFamily family) {
  // Families other than IPv4, IPv6 included, print as their number.
  if (family == SOCKET_FAMILY_IPV4) return out << "IPv4";
  return out << static_cast<int>(family);
}

// ---- errors ---------------------------------------------------------------------------------------

SocketError Socket::ToSocketError(int code) { return static_cast<SocketError>(platform::SocketErrorFromCode(code)); }

int Socket::ToWsaError(int error) { return platform::SocketErrorToCode(error); }

SocketError Socket::GetLastError() { return ToSocketError(platform::GetLastSocketError()); }

void Socket::SetLastError(SocketError error) { platform::SetLastSocketError(ToWsaError(error)); }

std::ostream& Socket::ErrorText(std::ostream& out, int error) {
  // Indexed by the SocketError value, so the order of the texts must follow the enumeration from
  // success up to SOCKET_UNKNOWN_ERROR.
  static const char* const texts[] = {"Success",
                                      "Insufficient system resources",
                                      "Invalid socket handle",
                                      "Missing or invalid argument",
                                      "Operation not allowed",
                                      "Permission denied",
                                      "Unsupported operation or parameter",
                                      "Cannot assign requested address",
                                      "Network is unreachable",
                                      "Host not found",
                                      "Host is unreachable",
                                      "Operation timed-out",
                                      "Socket not connected",
                                      "Connection refused",
                                      "Connection reset",
                                      "Connection ended",
                                      "Interrupted function call",
                                      "Nonblocking function in progress",
                                      "Unknown error"};
  // Any other number, a negative one included, prints as Unknown error followed by it.
  if (error >= 0 && error <= SOCKET_UNKNOWN_ERROR) return out << texts[error];
  return out << "Unknown error " << error;
}

int Socket::GetLastResolverError() { return lastResolverError.load(); }

// ---- resolution -----------------------------------------------------------------------------------

bool Socket::GetAddressInfo(std::vector<AddressInfo>& list, int family, const std::string& host,
                            const std::string& service, int type, int protocol, int flags) {
  if (family == SOCKET_FAMILY_UNSPEC) {
    int a, b, c, d;
    if (host.empty() || std::sscanf(host.c_str(), "%i.%i.%i.%i", &a, &b, &c, &d) == 4) family = SOCKET_FAMILY_IPV4;
  }
  std::vector<platform::ResolvedAddress> found;
  // An empty host goes to the resolver as null, not as an empty text.
  const int rc = platform::ResolveName(host.empty() ? nullptr : host.c_str(), ServiceArgument(service), family, type,
                                       protocol, flags, found);
  // Stored before the test, so a success also resets the code GetLastResolverError reports.
  lastResolverError = rc;
  if (rc != 0) {
    TRACE_LOG(TRACE_ERROR, "getaddrinfo: hostname: \"" << host << "\" service: \"" << service << "\"");
    TRACE_LOG(TRACE_ERROR, "getaddrinfo: flags= " << flags << ", protocol= " << protocol << ", socktype= " << type);
    TRACE_LOG(TRACE_ERROR, "getaddrinfo fatal error: " << platform::ResolverErrorText(rc));
    SetLastError(SOCKET_HOST_NOT_FOUND);
    return false;
  }
  // Cleared only on success: a failed lookup leaves the caller's list as it was.
  list.clear();
  for (const platform::ResolvedAddress& entry : found) {
    AddressInfo info;
    info.flags = entry.flags;
    info.family = entry.family;
    info.type = entry.type;
    info.protocol = entry.protocol;
    info.canonicalName = entry.canonicalName;
    info.address = Address(reinterpret_cast<const sockaddr*>(entry.address), entry.length);
    list.push_back(info);
  }
  // A lookup that succeeds with no entries is still reported as host not found.
  if (list.empty()) {
    SetLastError(SOCKET_HOST_NOT_FOUND);
    return false;
  }
  return true;
}

std::vector<std::string> Socket::GetHostAddresses(const std::string& host) {
  std::vector<std::string> addresses;
  std::vector<AddressInfo> list;
  // Each result is turned into numeric text; entries whose conversion fails are skipped, and a
  // failed lookup gives an empty vector.
  if (!GetAddressInfo(list, SOCKET_FAMILY_UNSPEC, host, std::string(), SOCKET_TYPE_DATAGRAM, 0, kAddressPassive))
    return addresses;
  for (const AddressInfo& info : list) {
    std::string text, service;
    if (GetNameInfo(info.address, kNameNumericHost | kNameNumericService, text, service)) addresses.push_back(text);
  }
  return addresses;
}

bool Socket::GetNameInfo(const Address& address, int flags, std::string& host, std::string& service) {
  // An empty address fails without touching the shared resolver code.
  if (address.GetSockaddr() == nullptr) return false;
  const int rc = platform::NameOfAddress(address.GetSockaddr(), address.GetLength(), flags, host, service);
  lastResolverError = rc;
  return rc == 0;
}

// ---- the socket -----------------------------------------------------------------------------------

Socket::Socket() = default;

// The object owns fd_ and closes it here unless Detach has handed it away first.
Socket::~Socket() { Close(); }

Socket& Socket::operator=(const Socket& other) {
  if (this == &other) return *this;
  if (VerboseSockets()) TRACE_LOG(7, "Duplicating a socket");
  // A descriptor this object held before would otherwise be lost open.
  if (IsOpen() && fd_ != other.fd_) Close();
  // The deadline fields are not copied; this object keeps its own.
  fd_ = other.fd_;
  family_ = other.family_;
  type_ = other.type_;
  protocol_ = other.protocol_;
  nonBlocking_ = other.nonBlocking_;
  // hasDeadline_ is this object's own, nonBlocking_ the copied one; either puts the shared
  // descriptor into nonblocking mode.
  if (IsOpen() && (hasDeadline_ || nonBlocking_)) SetNonBlocking(true);
  return *this;
}

bool Socket::Attach(int fd, int family, int type, int protocol) {
  // Attaching the descriptor already held closes nothing; a different one replaces the old, which
  // is closed.
  if (IsOpen() && fd_ != fd) Close();
  fd_ = fd;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  return true;
}

int Socket::Detach() {
  // The caller takes over the descriptor; the blocking flag and deadline stay with this object for
  // a later Open.
  const int fd = fd_;
  fd_ = -1;
  family_ = type_ = protocol_ = 0;
  return fd;
}

bool Socket::Open(int family, int type, int protocol) {
  // Any previous descriptor is closed first, even when the new open then fails.
  Close();
  const int fd = platform::OpenSocket(family, type, protocol);
  if (fd < 0) return false;
  fd_ = fd;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  // A deadline or nonblocking flag set while closed is applied to the new descriptor here.
  if (hasDeadline_ || nonBlocking_) SetNonBlocking(true);
  if (VerboseSockets()) TRACE_LOG(7, "Socket::Open FD = " << fd_);
  return true;
}

bool Socket::Close() {
  // Closing a closed socket succeeds.
  if (IsClosed()) return true;
  if (VerboseSockets()) TRACE_LOG(7, "Socket::Close FD = " << fd_);
  const bool closed = platform::CloseSocket(fd_);
  // The fields are reset even when the platform close fails, so the descriptor is forgotten either
  // way.
  fd_ = -1;
  family_ = type_ = protocol_ = 0;
  return closed;
}

// how is one of the kShutdown constants; the descriptor stays open until Close.
bool Socket::Shutdown(int how) { return platform::ShutdownSocket(fd_, how); }

// Three outcomes let callers trace a resolve failure but stay silent on a parse failure.
int Socket::ResolveFor(const std::string& parameter, int type, int flags, std::string& host, std::string& service,
                       std::vector<AddressInfo>& list) {
  int family, useType, protocol;
  if (!ParseParameter(parameter, host, service, family, useType, protocol)) return kParseFailed;
  // The parsed type, else the argument, else the socket's; family and protocol the parsed ones, else the socket's.
  if (useType == 0) useType = type;
  // With no type parsed, an argument of 0 and a closed socket, 0 goes to the resolver as the type.
  if (useType == 0) useType = GetType();
  if (family == 0) family = GetFamily();
  if (protocol == 0) protocol = GetProtocol();
  return GetAddressInfo(list, family, host, service, useType, protocol, flags) ? kResolved : kResolveFailed;
}

bool Socket::Bind(const std::string& parameter, int type, bool reuse) {
  std::string host, service;
  std::vector<AddressInfo> list;
  // Passive resolution, as for a local address to bind.
  const int resolved = ResolveFor(parameter, type, kAddressPassive, host, service, list);
  if (resolved == kResolveFailed)
    TRACE_LOG(TRACE_WARNING, "Unable to bind to - iface " << host << " service = " << service);
  if (resolved != kResolved) return false;
  // A socket closed on entry is opened per candidate and closed again after its failure, so a
  // failed Bind leaves it closed; an open socket is bound as it is, trying each address in turn.
  const bool wasClosed = IsClosed();
  for (const AddressInfo& entry : list) {
    // A candidate whose socket cannot be opened is skipped.
    if (wasClosed && !Open(entry.family, entry.type, entry.protocol)) continue;
    // Failing to set the reuse option ends the whole attempt rather than moving to the next
    // candidate.
    if (reuse && !SetOption(kOptionReuseAddress, 1)) {
      if (wasClosed) Close();
      TRACE_LOG(TRACE_ERROR, "Unable to set reuse option");
      return false;
    }
    // The first address that binds ends the loop with the socket open.
    if (Bind(entry.address)) return true;
    TRACE_LOG(TRACE_ERROR, "Socket::Bind() Bind failed");
    if (wasClosed) Close();
  }
  return false;
}

bool Socket::Bind(const std::string& host, const std::string& service, int type, bool reuse) {
  // Joined with a colon into the one parameter text that ParseParameter reads.
  return Bind(host + ":" + service, type, reuse);
}

bool Socket::Bind(const Address& address) {
  // An empty address passes null with length 0.
  return platform::BindSocket(fd_, address.GetSockaddr(), address.GetLength());
}

bool Socket::Connect(const std::string& parameter, int type) {
  std::string host, service;
  std::vector<AddressInfo> list;
  const int resolved = ResolveFor(parameter, type, 0, host, service, list);
  if (resolved == kResolveFailed)
    TRACE_LOG(TRACE_WARNING, "Unable to get address info - host " << host << " service = " << service);
  if (resolved != kResolved) return false;
  const bool wasClosed = IsClosed();
  // The error reported at the end: the first open failure, replaced by every later connect
  // failure, so the last connect error wins when there is one.
  SocketError remembered = SOCKET_UNKNOWN_ERROR;
  bool haveRemembered = false;
  for (const AddressInfo& entry : list) {
    if (wasClosed && !Open(entry.family, entry.type, entry.protocol)) {
      if (!haveRemembered) remembered = GetLastError();
      haveRemembered = true;
      continue;
    }
    // Success leaves the socket connected and open; later candidates are not tried.
    if (Connect(entry.address)) return true;
    remembered = GetLastError();
    haveRemembered = true;
    // Under way: the caller waits for the socket to become writable.
    if (remembered == SOCKET_WOULD_BLOCK) return false;
    // Another candidate gets a fresh socket only when this call opened the last one.
    if (wasClosed) Close();
  }
  // Set again so the caller sees the remembered error, not whatever a later Close or Open left
  // behind.
  SetLastError(remembered);
  return false;
}

bool Socket::Connect(const std::string& host, const std::string& service, int type) {
  return Connect(host + ":" + service, type);
}

bool Socket::Connect(const Address& address) {
  if (platform::ConnectSocket(fd_, address.GetSockaddr(), address.GetLength())) return true;
  // Without a deadline a would-block result is returned as failure at once; with one, the call
  // waits for writable or exception until the deadline.
  if (GetLastError() != SOCKET_WOULD_BLOCK || !hasDeadline_) return false;
  const int ready = WaitDeadline(false, true, true);
  if (ready == 0) return false;  // timed out (error 11) or failed
  // A failed connect shows as an exception (and on this system as writable too): its pending error decides.
  const SocketError pending = GetError();
  if (pending != SOCKET_SUCCESS) {
    SetLastError(pending);
    return false;
  }
  // No pending error but only the exception bit set also counts as failure.
  return (ready & platform::kSocketWritable) != 0;
}

bool Socket::Listen(const std::string& parameter, int backlog, bool reuse) {
  std::string host, service;
  int family, type, protocol;
  if (!ParseParameter(parameter, host, service, family, type, protocol)) return false;
  if (family == 0) family = GetFamily();
  if (type == 0) type = GetType();
  if (protocol == 0) protocol = GetProtocol();
  // Stream is the default when neither the parameter nor the socket gives a type.
  if (type == 0) type = SOCKET_TYPE_STREAM;
  std::vector<AddressInfo> list;
  if (!GetAddressInfo(list, family, host, service, type, protocol, kAddressPassive)) {
    TRACE_LOG(TRACE_WARNING, "Unable to listen on - iface" << host << " service = " << service);
    return false;
  }
  for (const AddressInfo& entry : list) {
    // The open socket is kept only when it matches the candidate's family, type and protocol;
    // otherwise a new one is opened, which closes the old.
    if (IsClosed() || entry.family != family_ || entry.type != type_ || entry.protocol != protocol_) {
      if (!Open(entry.family, entry.type, entry.protocol)) continue;
    }
    // A reuse option that cannot be cleared is ignored; one that cannot be set skips the
    // candidate.
    if (!SetOption(kOptionReuseAddress, reuse ? 1 : 0) && reuse) continue;
    // A bind failure moves on to the next candidate with the socket still open.
    if (!Bind(entry.address)) continue;
    if (Listen(backlog)) return true;
    // Bound but unable to listen: the socket is closed and no further candidate is tried.
    Close();
    return false;
  }
  // No candidate could be bound; the socket is closed.
  Close();
  return false;
}

bool Socket::Listen(const std::string& host, const std::string& service, int backlog, bool reuse) {
  return Listen(host + ":" + service, backlog, reuse);
}

bool Socket::Listen(const Address& address, int backlog, bool reuse) {
  // A closed socket is opened as a stream of the address's family with protocol 0; an open one is
  // used as it is.
  if (IsClosed() && !Open(address.GetFamily(), SOCKET_TYPE_STREAM, 0)) return false;
  if (!SetOption(kOptionReuseAddress, reuse ? 1 : 0) && reuse) return false;
  return Bind(address) && Listen(backlog);
}

bool Socket::Listen(int backlog) { return platform::ListenSocket(fd_, backlog); }

bool Socket::Accept(Socket& into) {
  Address from;
  return Accept(into, from);
}

bool Socket::Accept(Socket& into, Address& from) {
  // With a deadline the listener first waits to become readable; on time-out Wait has already set
  // SOCKET_TIMED_OUT.
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return false;
  AddressBytes peer;
  int length = sizeof(peer.bytes);
  // The accepted socket keeps the listener's blocking mode, as it did on the original platform.
  const int fd = platform::AcceptSocket(fd_, nonBlocking_, peer.bytes, &length);
  if (fd < 0) return false;
  from = peer.ToAddress(length);
  // The new socket takes the listener's family, type and protocol; a different descriptor that
  // into already held is closed by Attach.
  into.Attach(fd, family_, type_, protocol_);
  into.nonBlocking_ = into.nonBlocking_ || nonBlocking_;
  return true;
}

namespace {
// The socket's own address or its peer's.
bool ReadAddress(bool peer, int fd, Socket::Address& address) {
  AddressBytes storage;
  int length = sizeof(storage.bytes);
  if (!platform::GetSocketAddress(fd, peer, storage.bytes, &length)) return false;
  // ToAddress caps the length the system wrote at kStorageSize.
  address = storage.ToAddress(length);
  return true;
}

bool ReadName(bool peer, const Socket& socket, std::string& host, std::string& service, bool resolve) {
  Socket::Address address;
  if (!ReadAddress(peer, socket.GetFd(), address)) return false;
  // resolve false asks for numeric host and service; datagram sockets also pass kNameDatagram.
  const int flags = (resolve ? 0 : (Socket::kNameNumericHost | Socket::kNameNumericService)) |
                    (socket.IsDatagram() ? Socket::kNameDatagram : 0);
  return Socket::GetNameInfo(address, flags, host, service);
}
}  // namespace

bool Socket::GetLocalName(std::string& host, std::string& service, bool resolve) {
  return ReadName(false, *this, host, service, resolve);
}

bool Socket::GetLocalAddress(Address& address) { return ReadAddress(false, fd_, address); }

bool Socket::GetPeerName(std::string& host, std::string& service, bool resolve) {
  return ReadName(true, *this, host, service, resolve);
}

bool Socket::GetPeerAddress(Address& address) { return ReadAddress(true, fd_, address); }

bool Socket::SetOption(int option, int value, int level) {
  // The value's bytes are passed with the size of an int.
  return SetOption(option, reinterpret_cast<const char*>(&value), static_cast<int>(sizeof(value)), level);
}

bool Socket::SetOption(int option, const char* value, int length, int level) {
  return platform::SetSocketOption(fd_, level, option, value, length);
}

// length starts at the size of an int; the length the system writes back is not returned.
bool Socket::GetOption(int option, int* value, int level) {
  int length = static_cast<int>(sizeof(*value));
  return GetOption(option, reinterpret_cast<char*>(value), &length, level);
}

bool Socket::GetOption(int option, char* value, int* length, int level) {
  return platform::GetSocketOption(fd_, level, option, value, length);
}

bool Socket::SetDscp(int dscp) {
  // DSCP sits above the two low bits of the traffic class or type-of-service byte: DSCP 46 is
  // written as 184.
  if (family_ == SOCKET_FAMILY_IPV6) return SetOption(platform::kOptionTrafficClass, dscp << 2, kLevelIpv6);
  return SetOption(platform::kOptionTypeOfService, dscp << 2, kLevelIp);
}

bool Socket::GetDscp(int* dscp) {
  int value = 0;
  const bool ok =
      family_ == SOCKET_FAMILY_IPV6 ? GetOption(platform::kOptionTrafficClass, &value, kLevelIpv6)
                                    : GetOption(platform::kOptionTypeOfService, &value, kLevelIp);
  // 184 reads back as 46; the two low bits are dropped.
  if (ok) *dscp = value >> 2;
  return ok;
}

// value is a local copy, so whatever the call writes back is dropped.
bool Socket::IoCtl(int command, unsigned value) { return IoCtl(command, &value); }

bool Socket::IoCtl(int command, unsigned* argument) {
  // The argument is both input and output; it is written back only when the call succeeds.
  int value = static_cast<int>(*argument);
  if (!platform::ControlSocket(fd_, command, &value)) return false;
  *argument = static_cast<unsigned>(value);
  return true;
}

int Socket::SendTo(const void* data, int length, const std::string& host, const std::string& service, int flags) {
  std::vector<AddressInfo> list;
  // Resolved with the socket's own family, type and protocol; each address is tried until one send
  // does not fail, and -1 follows a failed lookup or all failed sends.
  if (!GetAddressInfo(list, GetFamily(), host, service, GetType(), GetProtocol(), 0)) {
    TRACE_LOG(TRACE_WARNING, "Unable to SendTo - host" << host << " service = " << service);
    return -1;
  }
  for (const AddressInfo& entry : list) {
    const int sent = SendTo(data, length, entry.address, flags);
    if (sent != -1) return sent;
  }
  return -1;
}

int Socket::SendTo(const void* data, int length, const Address& to, int flags) {
  // A negative length sends zero bytes.
  const int sent = platform::SendSocket(fd_, data, static_cast<size_t>(std::max(length, 0)), flags, to.GetSockaddr(),
                                       to.GetLength());
  if (sent < 0) return -1;
  // The bytes went out whatever the wait gives: reporting -1 would make a caller send them twice.
  if (hasDeadline_) WaitDeadline(false, true, false);
  return static_cast<int>(sent);
}

int Socket::Send(const void* data, int length, int flags) {
  const int sent = platform::SendSocket(fd_, data, static_cast<size_t>(std::max(length, 0)), flags, nullptr, 0);
  if (sent < 0) return -1;
  // As in SendTo, the wait's result is ignored once the bytes are out.
  if (hasDeadline_) WaitDeadline(false, true, false);
  return static_cast<int>(sent);
}

int Socket::ReceiveFrom(void* buffer, int size, std::string& host, std::string& service, int flags) {
  Address from;
  const int received = ReceiveFrom(buffer, size, from, flags);
  // The byte count is returned whether or not the name lookup succeeds.
  if (received >= 0) GetNameInfo(from, kNameNumericHost | kNameNumericService | kNameDatagram, host, service);
  return received;
}

int Socket::ReceiveFrom(void* buffer, int size, Address& from, int flags) {
  // On time-out -1 is returned, before anything is read, with SOCKET_TIMED_OUT set by Wait.
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return -1;
  AddressBytes sender;
  int length = sizeof(sender.bytes);
  const int received =
      platform::ReceiveSocket(fd_, buffer, static_cast<size_t>(std::max(size, 0)), flags, sender.bytes, &length);
  if (received < 0) return -1;
  // from is assigned only when data arrived.
  from = sender.ToAddress(length);
  return received;
}

int Socket::Receive(void* buffer, int size, int flags) {
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return -1;
  const int received =
      platform::ReceiveSocket(fd_, buffer, static_cast<size_t>(std::max(size, 0)), flags, nullptr, nullptr);
  return received < 0 ? -1 : received;
}

int Socket::ReceiveAll(void* buffer, int length, int flags) {
  int total = 0;
  while (total < length) {
    const int received = Receive(static_cast<char*>(buffer) + total, length - total, flags);
    // Orderly close returns the bytes stored so far; an error returns -1 even after some were
    // stored.
    if (received == 0) return total;
    if (received < 0) return received;
    total += received;
  }
  return total;
}

int Socket::ReceiveLine(char* buffer, int size, char terminator) {
  if (size <= 0) return 0;
  char peeked[1024];
  int stored = 0;
  // At most size - 1 bytes are stored so the terminating zero fits; the terminator itself is
  // consumed but not stored.
  while (stored < size - 1) {
    const int room = std::min(size - 1 - stored, static_cast<int>(sizeof(peeked)));
    // Peek first, then consume exactly up to and including the terminator, so bytes after it stay
    // in the socket for the next call.
    const int n = Receive(peeked, room, kFlagPeek);
    // A close returns 0 even when part of a line was already stored.
    if (n == 0) return 0;
    if (n < 0) return -1;
    const char* end = static_cast<const char*>(std::memchr(peeked, terminator, static_cast<size_t>(n)));
    const int take = end != nullptr ? static_cast<int>(end - peeked) + 1 : n;
    if (Receive(peeked, take, 0) < 0) return -1;
    const int keep = end != nullptr ? take - 1 : take;
    std::memcpy(buffer + stored, peeked, static_cast<size_t>(keep));
    stored += keep;
    if (end != nullptr) break;
  }
  buffer[stored] = '\0';
  // Returns the length plus one, so an empty line gives 1 and stays distinct from a close. Size 10
  // with "ab\ncd" waiting: peek 5, terminator at 2, take 3, store 2, return 3. Size 4 with
  // "abcdef": store 3 and return 4 with no terminator found.
  return stored + 1;
}

bool Socket::SetNonBlocking(bool nonBlocking) {
  // The flag is recorded even while closed; Open applies it to the next descriptor.
  nonBlocking_ = nonBlocking;
  if (IsClosed()) return true;
  return IoCtl(kIoctlNonBlocking, nonBlocking ? 1u : 0u);
}

int Socket::Wait(bool read, bool write, bool except, int timeoutMs) {
  // A closed socket returns 0 without setting an error.
  if (IsClosed()) return 0;
  const int conditions = (read ? platform::kSocketReadable : 0) | (write ? platform::kSocketWritable : 0) |
                         (except ? platform::kSocketException : 0);
  const int ready = platform::WaitSocket(fd_, conditions, timeoutMs < 0 ? -1 : timeoutMs);
  // Only a time-out sets SOCKET_TIMED_OUT; a failure also returns 0 and leaves the platform's
  // error. Otherwise the result is the set of ready condition bits.
  if (ready == 0) SetLastError(SOCKET_TIMED_OUT);
  return ready > 0 ? ready : 0;
}

void Socket::SetDeadline(int ms) {
  // An absolute tick: at tick 5000 with ms 200 the deadline is 5200, and it governs every later
  // waiting call until ClearDeadline.
  deadline_ = platform::GetTickCount() + static_cast<uint32_t>(ms);
  hasDeadline_ = true;
  SetNonBlocking(true);
}

void Socket::ClearDeadline() {
  hasDeadline_ = false;
  // Also turns nonblocking off, including when it was requested separately through SetNonBlocking.
  SetNonBlocking(false);
}

bool Socket::GetRemaining(int* ms) const {
  // Without a deadline *ms is untouched; otherwise it gets a signed 32-bit difference, so tick
  // wrap does no harm and a passed deadline is negative: deadline 5200 at tick 5300 gives -100.
  if (!hasDeadline_) return false;
  *ms = static_cast<int32_t>(deadline_ - platform::GetTickCount());
  return true;
}

int Socket::WaitDeadline(bool read, bool write, bool except) {
  int remaining = -1;
  // No deadline waits without limit; a passed deadline becomes 0 rather than a negative, which
  // Wait would treat as no limit.
  if (GetRemaining(&remaining)) remaining = std::max(remaining, 0);
  return Wait(read, write, except, remaining);
}

std::string Socket::GetLocalText(bool resolve) {
  std::string host, service;
  // Empty when the name cannot be read.
  if (!GetLocalName(host, service, resolve)) return std::string();
  return host + " " + service;
}

std::string Socket::GetPeerText(bool resolve) {
  std::string host, service;
  if (!GetPeerName(host, service, resolve)) return std::string();
  return host + " " + service;
}

namespace {
// Resolves the group and the interface and offers each IPv4 pair, in order, to apply until it accepts one.
template <typename Apply>
bool ForEachMembership(Socket& socket, const std::string& group, const std::string& groupService,
                       const std::string& iface, const std::string& ifaceService, Apply apply) {
  std::vector<Socket::AddressInfo> groups, ifaces;
  if (!Socket::GetAddressInfo(groups, socket.GetFamily(), group, groupService, socket.GetType(), socket.GetProtocol(), 0))
    return false;
  // Both lookups must succeed before any pair is tried; the interface is resolved as a passive
  // address.
  if (!Socket::GetAddressInfo(ifaces, socket.GetFamily(), iface, ifaceService, socket.GetType(), socket.GetProtocol(),
                              Socket::kAddressPassive))
    return false;
  // Groups form the outer loop: every interface is offered for the first group before the second
  // group is tried; non-IPv4 entries on either side are skipped.
  for (const Socket::AddressInfo& g : groups) {
    if (g.family != SOCKET_FAMILY_IPV4) continue;
    for (const Socket::AddressInfo& i : ifaces) {
      if (i.family != SOCKET_FAMILY_IPV4) continue;
      uint8_t request[platform::kMembershipSize];
      platform::MakeMembership(g.address.GetStorage(), i.address.GetStorage(), request);
      if (apply(request)) return true;
    }
  }
  return false;
}
}  // namespace

bool Socket::JoinMulticast(const std::string& group, const std::string& iface, int ttl, bool loopback) {
  const unsigned char loop = loopback ? 1 : 0;
  // The TTL is cut to one byte: 300 becomes 44.
  const unsigned char hops = static_cast<unsigned char>(ttl);
  // Loopback and TTL are set after each accepted membership, and all three options must succeed
  // for a pair to count.
  return ForEachMembership(*this, group, "0", iface, "0", [&](const uint8_t* request) {
    return SetOption(platform::kOptionAddMembership, reinterpret_cast<const char*>(request), platform::kMembershipSize,
                     kLevelIp) &&
           SetOption(platform::kOptionMulticastLoop, reinterpret_cast<const char*>(&loop), 1, kLevelIp) &&
           SetOption(platform::kOptionMulticastTtl, reinterpret_cast<const char*>(&hops), 1, kLevelIp);
  });
}

bool Socket::LeaveMulticast(const std::string& group, const std::string& iface) {
  return ForEachMembership(*this, group, std::string(), iface, std::string(), [&](const uint8_t* request) {
    // Only the drop option is set per pair; the first pair accepted ends the search.
    return SetOption(platform::kOptionDropMembership, reinterpret_cast<const char*>(request), platform::kMembershipSize,
                     kLevelIp);
  });
}

SocketError Socket::GetError() {
  int pending = 0;
  // When the option cannot be read, the socket's last error is returned instead.
  if (!GetOption(kOptionError, &pending, kLevelSocket)) return GetLastError();
  return ToSocketError(pending);
}

bool Socket::Select(Set* read, Set* write, Set* except, int timeoutMs, const platform::WakeSignal* stop,
                    const platform::WakeSignal* wake) {
  std::vector<platform::SocketWait> entries;
  std::map<int, size_t> index;  // descriptor -> entry
  // The descriptors a set contributes: each once, at most 64, open sockets only.
  auto watched = [](const Set* set) {
    std::set<int> fdsOfSet;
    if (set == nullptr) return fdsOfSet;
    for (const Socket* socket : *set) {
      if (socket == nullptr || socket->IsClosed()) continue;
      // The cap counts distinct descriptors: with 70 open sockets only the first 64 descriptors
      // are watched, and on success the rest drop out of the set.
      if (fdsOfSet.size() == kMaximumSelectSockets) break;
      fdsOfSet.insert(socket->GetFd());
    }
    return fdsOfSet;
  };
  const std::set<int> readFds = watched(read), writeFds = watched(write), exceptFds = watched(except);
  auto add = [&](const std::set<int>& set, int condition) {
    for (int fd : set) {
      // A descriptor in several sets gets one entry whose conditions are the union.
      auto it = index.find(fd);
      if (it == index.end()) {
        index[fd] = entries.size();
        entries.push_back(platform::SocketWait{fd, condition, 0});
      } else {
        entries[it->second].conditions |= condition;
      }
    }
  };
  add(readFds, platform::kSocketReadable);
  add(writeFds, platform::kSocketWritable);
  add(exceptFds, platform::kSocketException);
  if (entries.empty()) {
    // As the original library did: a select over nothing is an invalid argument.
    SetLastError(SOCKET_INVALID_ARGUMENT);
    return false;
  }
  // The stop and wake signals are watched as further descriptors, after the sockets' entries.
  const size_t sockets = entries.size();
  for (const platform::WakeSignal* signal : {stop, wake})
    if (signal != nullptr && signal->IsValid())
      entries.push_back(platform::SocketWait{signal->GetFd(), platform::kSocketReadable, 0});
  const int result = platform::WaitSockets(entries.data(), entries.size(), timeoutMs < 0 ? -1 : timeoutMs);
  bool signalled = false;
  for (size_t i = sockets; i < entries.size(); ++i) signalled = signalled || entries[i].ready != 0;
  // Any ready signal wins: the sets are emptied and SOCKET_INTERRUPTED is set even when sockets
  // were ready too.
  if (result > 0 && signalled) {
    for (Set* set : {read, write, except})
      if (set != nullptr) set->clear();
    SetLastError(SOCKET_INTERRUPTED);
    return false;
  }
  // On time-out or failure the sets are left as given.
  if (result == 0) {
    SetLastError(SOCKET_TIMED_OUT);
    return false;
  }
  if (result < 0) return false;
  // Each set keeps only open sockets whose descriptor was watched and came back ready for that
  // set's condition; a socket listed twice stays twice.
  auto keepReady = [&](Set* set, const std::set<int>& watchedFds, int condition) {
    if (set == nullptr) return;
    set->erase(std::remove_if(set->begin(), set->end(),
                              [&](const Socket* socket) {
                                if (socket == nullptr || socket->IsClosed() || watchedFds.count(socket->GetFd()) == 0)
                                  return true;
                                return (entries[index[socket->GetFd()]].ready & condition) == 0;
                              }),
               set->end());
  };
  keepReady(read, readFds, platform::kSocketReadable);
  keepReady(write, writeFds, platform::kSocketWritable);
  keepReady(except, exceptFds, platform::kSocketException);
  return true;
}
