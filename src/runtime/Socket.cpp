// Socket over BSD sockets: addresses, resolution, connect/bind/listen, I/O with deadlines, select, errors. The
// parameter texts are read in SocketParameter.cpp.
#include "runtime/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>

#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

using nq::platform::FromSystemFamily;
using nq::platform::SaveSocketErrno;
using nq::platform::ToSystemFamily;

const int Socket::kLevelSocket = SOL_SOCKET;
const int Socket::kLevelIp = IPPROTO_IP;
const int Socket::kLevelIpv6 = IPPROTO_IPV6;
const int Socket::kLevelTcp = IPPROTO_TCP;
const int Socket::kOptionReuseAddress = SO_REUSEADDR;
const int Socket::kOptionReceiveBuffer = SO_RCVBUF;
const int Socket::kOptionSendBuffer = SO_SNDBUF;
const int Socket::kOptionError = SO_ERROR;
const int Socket::kOptionNoDelay = TCP_NODELAY;
const int Socket::kOptionTtl = IP_TTL;
const int Socket::kIoctlNonBlocking = FIONBIO;
const int Socket::kIoctlBytesReadable = FIONREAD;
const int Socket::kAddressPassive = AI_PASSIVE;
const int Socket::kAddressCanonicalName = AI_CANONNAME;
const int Socket::kAddressNumericHost = AI_NUMERICHOST;
const int Socket::kNameNumericHost = NI_NUMERICHOST;
const int Socket::kNameNumericService = NI_NUMERICSERV;
const int Socket::kNameDatagram = NI_DGRAM;
const int Socket::kFlagPeek = MSG_PEEK;
const int Socket::kShutdownReceive = SHUT_RD;
const int Socket::kShutdownSend = SHUT_WR;
const int Socket::kShutdownBoth = SHUT_RDWR;

namespace {

std::atomic<int> lastResolverError{0};

constexpr int kMaximumSelectSockets = 64;

int ToSystemType(int type) {
  switch (type) {
    case SOCKET_TYPE_STREAM:
      return SOCK_STREAM;
    case SOCKET_TYPE_DATAGRAM:
      return SOCK_DGRAM;
    default:
      return type;
  }
}

int FromSystemType(int type) {
  switch (type) {
    case SOCK_STREAM:
      return SOCKET_TYPE_STREAM;
    case SOCK_DGRAM:
      return SOCKET_TYPE_DATAGRAM;
    default:
      return type;
  }
}

// The service text getaddrinfo is given: "*" and empty mean any port.
const char* ServiceArgument(const std::string& service) {
  return (service.empty() || service == "*") ? "0" : service.c_str();
}

bool VerboseSockets() { return TraceGetVerboseLevel() >= 6; }

}  // namespace

// ---- Socket::Address ------------------------------------------------------------------------------

Socket::Address::Address() : length_(0) { std::memset(storage_, 0, sizeof(storage_)); }

Socket::Address::Address(const sockaddr* address, int length) : length_(0) {
  std::memset(storage_, 0, sizeof(storage_));
  if (address == nullptr || length <= 0) return;
  length_ = std::min(length, kStorageSize);
  if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    auto* out = reinterpret_cast<sockaddr_in*>(storage_);
    out->sin_family = in->sin_family;
    out->sin_port = in->sin_port;
    out->sin_addr = in->sin_addr;
  } else {
    std::memcpy(storage_, address, static_cast<size_t>(length_));
  }
}

sockaddr* Socket::Address::GetSockaddr() { return length_ > 0 ? reinterpret_cast<sockaddr*>(storage_) : nullptr; }

const sockaddr* Socket::Address::GetSockaddr() const {
  return length_ > 0 ? reinterpret_cast<const sockaddr*>(storage_) : nullptr;
}

void Socket::Address::SetFamily(uint16_t family) {
  reinterpret_cast<sockaddr*>(storage_)->sa_family = static_cast<sa_family_t>(ToSystemFamily(family));
}

uint16_t Socket::Address::GetFamily() const {
  return static_cast<uint16_t>(FromSystemFamily(reinterpret_cast<const sockaddr*>(storage_)->sa_family));
}

int Socket::Address::Compare(const Address& other) const {
  if (length_ != other.length_) return length_ < other.length_ ? -1 : 1;
  if (length_ <= 0) return 0;
  return std::memcmp(storage_, other.storage_, static_cast<size_t>(length_));
}

bool Socket::Address::operator==(const Address& other) const { return Compare(other) == 0; }

Socket::Address Socket::Address::operator&(const Address& other) const {
  Address result;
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
  Address result(*this);
  auto* in = reinterpret_cast<sockaddr_in*>(result.storage_);
  if (in->sin_family == AF_INET) in->sin_port = htons(static_cast<uint16_t>(ntohs(in->sin_port) + step));
  return result;
}

Socket::Address Socket::Address::NextPort() const { return StepPort(1); }
Socket::Address Socket::Address::PreviousPort() const { return StepPort(-1); }

bool Socket::Address::IsMulticast() const {
  const auto* address = reinterpret_cast<const sockaddr*>(storage_);
  if (address->sa_family == AF_INET && length_ == static_cast<int>(sizeof(sockaddr_in)))
    return (ntohl(reinterpret_cast<const sockaddr_in*>(storage_)->sin_addr.s_addr) >> 28) == 0xE;
  if (address->sa_family == AF_INET6 && length_ == static_cast<int>(sizeof(sockaddr_in6)))
    return reinterpret_cast<const sockaddr_in6*>(storage_)->sin6_addr.s6_addr[0] == 0xFF;
  return false;
}

std::ostream& operator<<(std::ostream& out, const Socket::Address& address) {
  std::string host, service;
  Socket::GetNameInfo(address, Socket::kNameNumericHost | Socket::kNameNumericService, host, service);
  return out << host << " " << service;
}

std::ostream& operator<<(std::ostream& out, SocketType type) {
  if (type == SOCKET_TYPE_STREAM) return out << "Stream";
  if (type == SOCKET_TYPE_DATAGRAM) return out << "Datagram";
  return out << static_cast<int>(type);
}

std::ostream& operator<<(std::ostream& out, SocketFamily family) {
  if (family == SOCKET_FAMILY_IPV4) return out << "IPv4";
  return out << static_cast<int>(family);
}

// ---- errors ---------------------------------------------------------------------------------------

SocketError Socket::ToSocketError(int code) { return static_cast<SocketError>(nq::platform::SocketErrorFromCode(code)); }

int Socket::ToWsaError(int error) { return nq::platform::SocketErrorToCode(error); }

SocketError Socket::GetLastError() { return ToSocketError(nq::platform::GetLastSocketError()); }

void Socket::SetLastError(SocketError error) { nq::platform::SetLastSocketError(ToWsaError(error)); }

std::ostream& Socket::ErrorText(std::ostream& out, int error) {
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
  if (error >= 0 && error <= SOCKET_UNKNOWN_ERROR) return out << texts[error];
  return out << "Unknown error " << error;
}

int Socket::GetLastResolverError() { return lastResolverError.load(); }

// ---- resolution -----------------------------------------------------------------------------------

bool Socket::GetAddressInfo(std::vector<AddressInfo>& list, int family, const std::string& host,
                            const std::string& service, int type, int protocol, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_socktype = ToSystemType(type);
  hints.ai_protocol = protocol;
  if (family == SOCKET_FAMILY_UNSPEC) {
    int a, b, c, d;
    if (host.empty() || std::sscanf(host.c_str(), "%i.%i.%i.%i", &a, &b, &c, &d) == 4) family = SOCKET_FAMILY_IPV4;
  }
  hints.ai_family = ToSystemFamily(family);
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), ServiceArgument(service), &hints, &result);
  lastResolverError = rc;
  if (rc != 0) {
    TRACE_LOG(TRACE_ERROR, "getaddrinfo: hostname: \"" << host << "\" service: \"" << service << "\"");
    TRACE_LOG(TRACE_ERROR, "getaddrinfo: flags= " << flags << ", protocol= " << protocol << ", socktype= " << type);
    TRACE_LOG(TRACE_ERROR, "getaddrinfo fatal error: " << ::gai_strerror(rc));
    SetLastError(SOCKET_HOST_NOT_FOUND);
    return false;
  }
  list.clear();
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    AddressInfo info;
    info.flags = entry->ai_flags;
    info.family = FromSystemFamily(entry->ai_family);
    info.type = FromSystemType(entry->ai_socktype);
    info.protocol = entry->ai_protocol;
    if ((entry->ai_flags & AI_CANONNAME) && entry->ai_canonname != nullptr) info.canonicalName = entry->ai_canonname;
    info.address = Address(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
    list.push_back(info);
  }
  ::freeaddrinfo(result);
  if (list.empty()) {
    SetLastError(SOCKET_HOST_NOT_FOUND);
    return false;
  }
  return true;
}

std::vector<std::string> Socket::GetHostAddresses(const std::string& host) {
  std::vector<std::string> addresses;
  std::vector<AddressInfo> list;
  if (!GetAddressInfo(list, SOCKET_FAMILY_UNSPEC, host, std::string(), SOCKET_TYPE_DATAGRAM, 0, AI_PASSIVE))
    return addresses;
  for (const AddressInfo& info : list) {
    std::string text, service;
    if (GetNameInfo(info.address, NI_NUMERICHOST | NI_NUMERICSERV, text, service)) addresses.push_back(text);
  }
  return addresses;
}

bool Socket::GetNameInfo(const Address& address, int flags, std::string& host, std::string& service) {
  if (address.GetSockaddr() == nullptr) return false;
  char hostText[1025];
  char serviceText[32];
  const int rc = ::getnameinfo(address.GetSockaddr(), static_cast<socklen_t>(address.GetLength()), hostText,
                               sizeof(hostText), serviceText, sizeof(serviceText), flags);
  lastResolverError = rc;
  if (rc != 0) return false;
  host = hostText;
  service = serviceText;
  return true;
}

// ---- the socket -----------------------------------------------------------------------------------

Socket::Socket() = default;

Socket::~Socket() { Close(); }

Socket& Socket::operator=(const Socket& other) {
  if (this == &other) return *this;
  if (VerboseSockets()) TRACE_LOG(7, "Duplicating a socket");
  // A descriptor this object held before would otherwise be lost open.
  if (IsOpen() && fd_ != other.fd_) Close();
  fd_ = other.fd_;
  family_ = other.family_;
  type_ = other.type_;
  protocol_ = other.protocol_;
  nonBlocking_ = other.nonBlocking_;
  if (IsOpen() && (hasDeadline_ || nonBlocking_)) SetNonBlocking(true);
  return *this;
}

bool Socket::Attach(int fd, int family, int type, int protocol) {
  if (IsOpen() && fd_ != fd) Close();
  fd_ = fd;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  return true;
}

int Socket::Detach() {
  const int fd = fd_;
  fd_ = -1;
  family_ = type_ = protocol_ = 0;
  return fd;
}

bool Socket::Open(int family, int type, int protocol) {
  Close();
  const int fd = ::socket(ToSystemFamily(family), ToSystemType(type) | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    SaveSocketErrno();
    return false;
  }
  fd_ = fd;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  if (hasDeadline_ || nonBlocking_) SetNonBlocking(true);
  if (VerboseSockets()) TRACE_LOG(7, "Socket::Open FD = " << fd_);
  return true;
}

bool Socket::Close() {
  if (IsClosed()) return true;
  if (VerboseSockets()) TRACE_LOG(7, "Socket::Close FD = " << fd_);
  const int rc = ::close(fd_);
  if (rc != 0) SaveSocketErrno();
  fd_ = -1;
  family_ = type_ = protocol_ = 0;
  return rc == 0;
}

bool Socket::Shutdown(int how) {
  if (::shutdown(fd_, how) == 0) return true;
  SaveSocketErrno();
  return false;
}

int Socket::ResolveFor(const std::string& parameter, int type, int flags, std::string& host, std::string& service,
                       std::vector<AddressInfo>& list) {
  int family, useType, protocol;
  if (!ParseParameter(parameter, host, service, family, useType, protocol)) return kParseFailed;
  // The parsed type, else the argument, else the socket's; family and protocol the parsed ones, else the socket's.
  if (useType == 0) useType = type;
  if (useType == 0) useType = GetType();
  if (family == 0) family = GetFamily();
  if (protocol == 0) protocol = GetProtocol();
  return GetAddressInfo(list, family, host, service, useType, protocol, flags) ? kResolved : kResolveFailed;
}

bool Socket::Bind(const std::string& parameter, int type, bool reuse) {
  std::string host, service;
  std::vector<AddressInfo> list;
  const int resolved = ResolveFor(parameter, type, AI_PASSIVE, host, service, list);
  if (resolved == kResolveFailed)
    TRACE_LOG(TRACE_WARNING, "Unable to bind to - iface " << host << " service = " << service);
  if (resolved != kResolved) return false;
  const bool wasClosed = IsClosed();
  for (const AddressInfo& entry : list) {
    if (wasClosed && !Open(entry.family, entry.type, entry.protocol)) continue;
    if (reuse && !SetOption(SO_REUSEADDR, 1)) {
      if (wasClosed) Close();
      TRACE_LOG(TRACE_ERROR, "Unable to set reuse option");
      return false;
    }
    if (Bind(entry.address)) return true;
    TRACE_LOG(TRACE_ERROR, "Socket::Bind() Bind failed");
    if (wasClosed) Close();
  }
  return false;
}

bool Socket::Bind(const std::string& host, const std::string& service, int type, bool reuse) {
  return Bind(host + ":" + service, type, reuse);
}

bool Socket::Bind(const Address& address) {
  if (::bind(fd_, address.GetSockaddr(), static_cast<socklen_t>(address.GetLength())) == 0) return true;
  SaveSocketErrno();
  return false;
}

bool Socket::Connect(const std::string& parameter, int type) {
  std::string host, service;
  std::vector<AddressInfo> list;
  const int resolved = ResolveFor(parameter, type, 0, host, service, list);
  if (resolved == kResolveFailed)
    TRACE_LOG(TRACE_WARNING, "Unable to get address info - host " << host << " service = " << service);
  if (resolved != kResolved) return false;
  const bool wasClosed = IsClosed();
  SocketError remembered = SOCKET_UNKNOWN_ERROR;
  bool haveRemembered = false;
  for (const AddressInfo& entry : list) {
    if (wasClosed && !Open(entry.family, entry.type, entry.protocol)) {
      if (!haveRemembered) remembered = GetLastError();
      haveRemembered = true;
      continue;
    }
    if (Connect(entry.address)) return true;
    remembered = GetLastError();
    haveRemembered = true;
    // Under way: the caller waits for the socket to become writable.
    if (remembered == SOCKET_WOULD_BLOCK) return false;
    if (wasClosed) Close();
  }
  SetLastError(remembered);
  return false;
}

bool Socket::Connect(const std::string& host, const std::string& service, int type) {
  return Connect(host + ":" + service, type);
}

bool Socket::Connect(const Address& address) {
  if (::connect(fd_, address.GetSockaddr(), static_cast<socklen_t>(address.GetLength())) == 0) return true;
  SaveSocketErrno();
  if (GetLastError() != SOCKET_WOULD_BLOCK || !hasDeadline_) return false;
  const int ready = WaitDeadline(false, true, true);
  if (ready == 0) return false;  // timed out (error 11) or failed
  // A failed connect shows as an exception (and on this system as writable too): its pending error decides.
  const SocketError pending = GetError();
  if (pending != SOCKET_SUCCESS) {
    SetLastError(pending);
    return false;
  }
  return (ready & nq::platform::kSocketWritable) != 0;
}

bool Socket::Listen(const std::string& parameter, int backlog, bool reuse) {
  std::string host, service;
  int family, type, protocol;
  if (!ParseParameter(parameter, host, service, family, type, protocol)) return false;
  if (family == 0) family = GetFamily();
  if (type == 0) type = GetType();
  if (protocol == 0) protocol = GetProtocol();
  if (type == 0) type = SOCKET_TYPE_STREAM;
  std::vector<AddressInfo> list;
  if (!GetAddressInfo(list, family, host, service, type, protocol, AI_PASSIVE)) {
    TRACE_LOG(TRACE_WARNING, "Unable to listen on - iface" << host << " service = " << service);
    return false;
  }
  for (const AddressInfo& entry : list) {
    if (IsClosed() || entry.family != family_ || entry.type != type_ || entry.protocol != protocol_) {
      if (!Open(entry.family, entry.type, entry.protocol)) continue;
    }
    if (!SetOption(SO_REUSEADDR, reuse ? 1 : 0) && reuse) continue;
    if (!Bind(entry.address)) continue;
    if (Listen(backlog)) return true;
    Close();
    return false;
  }
  Close();
  return false;
}

bool Socket::Listen(const std::string& host, const std::string& service, int backlog, bool reuse) {
  return Listen(host + ":" + service, backlog, reuse);
}

bool Socket::Listen(const Address& address, int backlog, bool reuse) {
  if (IsClosed() && !Open(address.GetFamily(), SOCKET_TYPE_STREAM, 0)) return false;
  if (!SetOption(SO_REUSEADDR, reuse ? 1 : 0) && reuse) return false;
  return Bind(address) && Listen(backlog);
}

bool Socket::Listen(int backlog) {
  if (::listen(fd_, backlog) == 0) return true;
  SaveSocketErrno();
  return false;
}

bool Socket::Accept(Socket& into) {
  Address from;
  return Accept(into, from);
}

bool Socket::Accept(Socket& into, Address& from) {
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  // The accepted socket keeps the listener's blocking mode, as it did on the original platform.
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_CLOEXEC | (nonBlocking_ ? SOCK_NONBLOCK : 0));
  if (fd < 0) {
    SaveSocketErrno();
    return false;
  }
  from = Address(reinterpret_cast<sockaddr*>(&peer), static_cast<int>(length));
  into.Attach(fd, family_, type_, protocol_);
  into.nonBlocking_ = into.nonBlocking_ || nonBlocking_;
  return true;
}

namespace {
using NameCall = int (*)(int, sockaddr*, socklen_t*);

// getsockname or getpeername into an Address.
bool ReadAddress(NameCall call, int fd, Socket::Address& address) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (call(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    SaveSocketErrno();
    return false;
  }
  address = Socket::Address(reinterpret_cast<sockaddr*>(&storage), static_cast<int>(length));
  return true;
}

bool ReadName(NameCall call, const Socket& socket, std::string& host, std::string& service, bool resolve) {
  Socket::Address address;
  if (!ReadAddress(call, socket.GetFd(), address)) return false;
  const int flags = (resolve ? 0 : (NI_NUMERICHOST | NI_NUMERICSERV)) | (socket.IsDatagram() ? NI_DGRAM : 0);
  return Socket::GetNameInfo(address, flags, host, service);
}
}  // namespace

bool Socket::GetLocalName(std::string& host, std::string& service, bool resolve) {
  return ReadName(::getsockname, *this, host, service, resolve);
}

bool Socket::GetLocalAddress(Address& address) { return ReadAddress(::getsockname, fd_, address); }

bool Socket::GetPeerName(std::string& host, std::string& service, bool resolve) {
  return ReadName(::getpeername, *this, host, service, resolve);
}

bool Socket::GetPeerAddress(Address& address) { return ReadAddress(::getpeername, fd_, address); }

bool Socket::SetOption(int option, int value, int level) {
  return SetOption(option, reinterpret_cast<const char*>(&value), static_cast<int>(sizeof(value)), level);
}

bool Socket::SetOption(int option, const char* value, int length, int level) {
  if (::setsockopt(fd_, level, option, value, static_cast<socklen_t>(length)) == 0) return true;
  SaveSocketErrno();
  return false;
}

bool Socket::GetOption(int option, int* value, int level) {
  int length = static_cast<int>(sizeof(*value));
  return GetOption(option, reinterpret_cast<char*>(value), &length, level);
}

bool Socket::GetOption(int option, char* value, int* length, int level) {
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockopt(fd_, level, option, value, &size) != 0) {
    SaveSocketErrno();
    return false;
  }
  *length = static_cast<int>(size);
  return true;
}

bool Socket::SetDscp(int dscp) {
  if (family_ == SOCKET_FAMILY_IPV6) return SetOption(IPV6_TCLASS, dscp << 2, IPPROTO_IPV6);
  return SetOption(IP_TOS, dscp << 2, IPPROTO_IP);
}

bool Socket::GetDscp(int* dscp) {
  int value = 0;
  const bool ok =
      family_ == SOCKET_FAMILY_IPV6 ? GetOption(IPV6_TCLASS, &value, IPPROTO_IPV6) : GetOption(IP_TOS, &value, IPPROTO_IP);
  if (ok) *dscp = value >> 2;
  return ok;
}

bool Socket::IoCtl(int command, unsigned value) { return IoCtl(command, &value); }

bool Socket::IoCtl(int command, unsigned* argument) {
  int value = static_cast<int>(*argument);
  if (::ioctl(fd_, static_cast<unsigned long>(command), &value) != 0) {
    SaveSocketErrno();
    return false;
  }
  *argument = static_cast<unsigned>(value);
  return true;
}

int Socket::SendTo(const void* data, int length, const std::string& host, const std::string& service, int flags) {
  std::vector<AddressInfo> list;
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
  const ssize_t sent = ::sendto(fd_, data, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL,
                                to.GetSockaddr(), static_cast<socklen_t>(to.GetLength()));
  if (sent < 0) {
    SaveSocketErrno();
    return -1;
  }
  // The bytes went out whatever the wait gives: reporting -1 would make a caller send them twice.
  if (hasDeadline_) WaitDeadline(false, true, false);
  return static_cast<int>(sent);
}

int Socket::Send(const void* data, int length, int flags) {
  const ssize_t sent = ::send(fd_, data, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL);
  if (sent < 0) {
    SaveSocketErrno();
    return -1;
  }
  if (hasDeadline_) WaitDeadline(false, true, false);
  return static_cast<int>(sent);
}

int Socket::ReceiveFrom(void* buffer, int size, std::string& host, std::string& service, int flags) {
  Address from;
  const int received = ReceiveFrom(buffer, size, from, flags);
  if (received >= 0) GetNameInfo(from, NI_NUMERICHOST | NI_NUMERICSERV | NI_DGRAM, host, service);
  return received;
}

int Socket::ReceiveFrom(void* buffer, int size, Address& from, int flags) {
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return -1;
  sockaddr_storage sender{};
  socklen_t length = sizeof(sender);
  const ssize_t received = ::recvfrom(fd_, buffer, static_cast<size_t>(std::max(size, 0)), flags,
                                      reinterpret_cast<sockaddr*>(&sender), &length);
  if (received < 0) {
    SaveSocketErrno();
    return -1;
  }
  from = Address(reinterpret_cast<sockaddr*>(&sender), static_cast<int>(length));
  return static_cast<int>(received);
}

int Socket::Receive(void* buffer, int size, int flags) {
  if (hasDeadline_ && WaitDeadline(true, false, false) == 0) return -1;
  const ssize_t received = ::recv(fd_, buffer, static_cast<size_t>(std::max(size, 0)), flags);
  if (received < 0) {
    SaveSocketErrno();
    return -1;
  }
  return static_cast<int>(received);
}

int Socket::ReceiveAll(void* buffer, int length, int flags) {
  int total = 0;
  while (total < length) {
    const int received = Receive(static_cast<char*>(buffer) + total, length - total, flags);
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
  while (stored < size - 1) {
    const int room = std::min(size - 1 - stored, static_cast<int>(sizeof(peeked)));
    const int n = Receive(peeked, room, MSG_PEEK);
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
  return stored + 1;
}

bool Socket::SetNonBlocking(bool nonBlocking) {
  nonBlocking_ = nonBlocking;
  if (IsClosed()) return true;
  return IoCtl(FIONBIO, nonBlocking ? 1u : 0u);
}

int Socket::Wait(bool read, bool write, bool except, int timeoutMs) {
  if (IsClosed()) return 0;
  const int conditions = (read ? nq::platform::kSocketReadable : 0) | (write ? nq::platform::kSocketWritable : 0) |
                         (except ? nq::platform::kSocketException : 0);
  const int ready = nq::platform::WaitSocket(fd_, conditions, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready == 0) SetLastError(SOCKET_TIMED_OUT);
  return ready > 0 ? ready : 0;
}

void Socket::SetDeadline(int ms) {
  deadline_ = nq::platform::GetTickCount() + static_cast<uint32_t>(ms);
  hasDeadline_ = true;
  SetNonBlocking(true);
}

void Socket::ClearDeadline() {
  hasDeadline_ = false;
  SetNonBlocking(false);
}

bool Socket::GetRemaining(int* ms) const {
  if (!hasDeadline_) return false;
  *ms = static_cast<int32_t>(deadline_ - nq::platform::GetTickCount());
  return true;
}

int Socket::WaitDeadline(bool read, bool write, bool except) {
  int remaining = -1;
  if (GetRemaining(&remaining)) remaining = std::max(remaining, 0);
  return Wait(read, write, except, remaining);
}

std::string Socket::GetLocalText(bool resolve) {
  std::string host, service;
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
  if (!Socket::GetAddressInfo(ifaces, socket.GetFamily(), iface, ifaceService, socket.GetType(), socket.GetProtocol(),
                              AI_PASSIVE))
    return false;
  for (const Socket::AddressInfo& g : groups) {
    if (g.family != SOCKET_FAMILY_IPV4) continue;
    for (const Socket::AddressInfo& i : ifaces) {
      if (i.family != SOCKET_FAMILY_IPV4) continue;
      ip_mreq request{};
      request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(g.address.GetStorage())->sin_addr;
      request.imr_interface = reinterpret_cast<const sockaddr_in*>(i.address.GetStorage())->sin_addr;
      if (apply(request)) return true;
    }
  }
  return false;
}
}  // namespace

bool Socket::JoinMulticast(const std::string& group, const std::string& iface, int ttl, bool loopback) {
  const unsigned char loop = loopback ? 1 : 0;
  const unsigned char hops = static_cast<unsigned char>(ttl);
  return ForEachMembership(*this, group, "0", iface, "0", [&](const ip_mreq& request) {
    return SetOption(IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request), sizeof(request), IPPROTO_IP) &&
           SetOption(IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&loop), 1, IPPROTO_IP) &&
           SetOption(IP_MULTICAST_TTL, reinterpret_cast<const char*>(&hops), 1, IPPROTO_IP);
  });
}

bool Socket::LeaveMulticast(const std::string& group, const std::string& iface) {
  return ForEachMembership(*this, group, std::string(), iface, std::string(), [&](const ip_mreq& request) {
    return SetOption(IP_DROP_MEMBERSHIP, reinterpret_cast<const char*>(&request), sizeof(request), IPPROTO_IP);
  });
}

SocketError Socket::GetError() {
  int pending = 0;
  if (!GetOption(SO_ERROR, &pending, SOL_SOCKET)) return GetLastError();
  return ToSocketError(pending);
}

bool Socket::Select(Set* read, Set* write, Set* except, int timeoutMs, const nq::platform::WakeSignal* stop,
                    const nq::platform::WakeSignal* wake) {
  std::vector<pollfd> fds;
  std::map<int, size_t> index;  // descriptor -> entry of fds
  // The descriptors a set contributes: each once, at most 64, open sockets only.
  auto watched = [](const Set* set) {
    std::set<int> fdsOfSet;
    if (set == nullptr) return fdsOfSet;
    for (const Socket* socket : *set) {
      if (socket == nullptr || socket->IsClosed()) continue;
      if (fdsOfSet.size() == kMaximumSelectSockets) break;
      fdsOfSet.insert(socket->GetFd());
    }
    return fdsOfSet;
  };
  const std::set<int> readFds = watched(read), writeFds = watched(write), exceptFds = watched(except);
  auto add = [&](const std::set<int>& set, short events) {
    for (int fd : set) {
      auto it = index.find(fd);
      if (it == index.end()) {
        index[fd] = fds.size();
        fds.push_back(pollfd{fd, events, 0});
      } else {
        fds[it->second].events = static_cast<short>(fds[it->second].events | events);
      }
    }
  };
  add(readFds, POLLIN);
  add(writeFds, POLLOUT);
  add(exceptFds, POLLPRI);
  if (fds.empty()) {
    // As the original library did: a select over nothing is an invalid argument.
    SetLastError(SOCKET_INVALID_ARGUMENT);
    return false;
  }
  // The stop and wake signals are watched as further descriptors, after the sockets' entries.
  const size_t sockets = fds.size();
  for (const nq::platform::WakeSignal* signal : {stop, wake})
    if (signal != nullptr && signal->IsValid()) fds.push_back(pollfd{signal->GetFd(), POLLIN, 0});
  const int result = nq::platform::PollSockets(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
  bool signalled = false;
  for (size_t i = sockets; i < fds.size(); ++i) signalled = signalled || (fds[i].revents & POLLIN) != 0;
  if (result > 0 && signalled) {
    for (Set* set : {read, write, except})
      if (set != nullptr) set->clear();
    SetLastError(SOCKET_INTERRUPTED);
    return false;
  }
  if (result == 0) {
    SetLastError(SOCKET_TIMED_OUT);
    return false;
  }
  if (result < 0) return false;
  auto keepReady = [&](Set* set, const std::set<int>& watchedFds, int condition) {
    if (set == nullptr) return;
    set->erase(std::remove_if(set->begin(), set->end(),
                              [&](const Socket* socket) {
                                if (socket == nullptr || socket->IsClosed() || watchedFds.count(socket->GetFd()) == 0)
                                  return true;
                                const pollfd& entry = fds[index[socket->GetFd()]];
                                return nq::platform::ReadyBits(entry.revents, condition) == 0;
                              }),
               set->end());
  };
  keepReady(read, readFds, nq::platform::kSocketReadable);
  keepReady(write, writeFds, nq::platform::kSocketWritable);
  keepReady(except, exceptFds, nq::platform::kSocketException);
  return true;
}
