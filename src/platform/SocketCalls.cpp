// Socket calls, addresses and name resolution over BSD sockets.
#include "platform/SocketCalls.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Sockets.h"

namespace nq::platform {

// These checks fail the build unless the header's constants equal the system's values, which lets
// the option, ioctl, resolver, shutdown and flag calls below pass the caller's numbers straight to
// the system with no mapping.
static_assert(kLevelSocket == SOL_SOCKET && kLevelIp == IPPROTO_IP && kLevelIpv6 == IPPROTO_IPV6 &&
              kLevelTcp == IPPROTO_TCP);
static_assert(kOptionReuseAddress == SO_REUSEADDR && kOptionReceiveBuffer == SO_RCVBUF &&
              kOptionSendBuffer == SO_SNDBUF && kOptionError == SO_ERROR && kOptionNoDelay == TCP_NODELAY);
static_assert(kOptionTtl == IP_TTL && kOptionTypeOfService == IP_TOS && kOptionMulticastTtl == IP_MULTICAST_TTL &&
              kOptionMulticastLoop == IP_MULTICAST_LOOP && kOptionAddMembership == IP_ADD_MEMBERSHIP &&
              kOptionDropMembership == IP_DROP_MEMBERSHIP && kOptionTrafficClass == IPV6_TCLASS);
static_assert(kIoctlNonBlocking == FIONBIO && kIoctlBytesReadable == FIONREAD);
static_assert(kAddressPassive == AI_PASSIVE && kAddressCanonicalName == AI_CANONNAME &&
              kAddressNumericHost == AI_NUMERICHOST);
static_assert(kNameNumericHost == NI_NUMERICHOST && kNameNumericService == NI_NUMERICSERV && kNameDatagram == NI_DGRAM);
static_assert(kFlagPeek == MSG_PEEK && kShutdownReceive == SHUT_RD && kShutdownSend == SHUT_WR &&
              kShutdownBoth == SHUT_RDWR);
// MakeMembership copies a whole ip_mreq into a request of kMembershipSize bytes, so the two sizes
// must match.
static_assert(kSocketAddressSize == sizeof(sockaddr_storage) && kMembershipSize == sizeof(ip_mreq));

namespace {

// The library's types (1 stream, 2 datagram) and the system's; other values pass unchanged.
int ToSystemType(int type) {
  // The library's stream and datagram values become SOCK_STREAM and SOCK_DGRAM; any other value
  // reaches the system unchanged.
  switch (type) {
    case 1:
      return SOCK_STREAM;
    case 2:
      return SOCK_DGRAM;
    default:
      return type;
  }
}

// This is the inverse of ToSystemType, used on resolver results, so a type the library does not
// name comes back as the system's own number.
int FromSystemType(int type) {
  switch (type) {
    case SOCK_STREAM:
      return 1;
    case SOCK_DGRAM:
      return 2;
    default:
      return type;
  }
}

// The call's result; the error saved when it failed.
template <typename Result>
Result Checked(Result result) {
  // Only a negative result saves errno, so a successful call leaves the thread's last socket error
  // as it was.
  if (result < 0) SaveSocketErrno();
  return result;
}

}  // namespace

int GetAddressFamily(const void* address) {
  return FromSystemFamily(static_cast<const sockaddr*>(address)->sa_family);
}

void SetAddressFamily(void* address, int family) {
  static_cast<sockaddr*>(address)->sa_family = static_cast<sa_family_t>(ToSystemFamily(family));
}

void CopyAddress(void* to, const void* from, int length) {
  // For IPv4, only the family, port and address are written, so any padding bytes in to keep what
  // the caller put there; a shorter IPv4 length or any other family is copied byte for byte.
  if (static_cast<const sockaddr*>(from)->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* in = static_cast<const sockaddr_in*>(from);
    auto* out = static_cast<sockaddr_in*>(to);
    out->sin_family = in->sin_family;
    out->sin_port = in->sin_port;
    out->sin_addr = in->sin_addr;
  } else {
    std::memcpy(to, from, static_cast<size_t>(length));
  }
}

void StepAddressPort(void* address, int step) {
  auto* in = static_cast<sockaddr_in*>(address);
  // The port is stepped in host order and then converted back to network order; for example, port
  // 65535 stepped by 1 becomes 0 through the uint16_t cast.
  if (in->sin_family == AF_INET) in->sin_port = htons(static_cast<uint16_t>(ntohs(in->sin_port) + step));
}

bool IsMulticastAddress(const void* address, int length) {
  const sa_family_t family = static_cast<const sockaddr*>(address)->sa_family;
  if (family == AF_INET && length == static_cast<int>(sizeof(sockaddr_in)))
    return (ntohl(static_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 28) == 0xE;
  if (family == AF_INET6 && length == static_cast<int>(sizeof(sockaddr_in6)))
    return static_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr[0] == 0xFF;
  return false;
}

void MakeMembership(const void* group, const void* iface, uint8_t (&request)[kMembershipSize]) {
  // Both group and iface are read as IPv4 addresses, and the request is built in a local ip_mreq
  // before its bytes are copied into the caller's array.
  ip_mreq membership{};
  membership.imr_multiaddr = static_cast<const sockaddr_in*>(group)->sin_addr;
  membership.imr_interface = static_cast<const sockaddr_in*>(iface)->sin_addr;
  std::memcpy(request, &membership, sizeof(membership));
}

bool IsNumericAddress(const std::string& host) {
  // The buffer is sized for an in6_addr, which is large enough for either parse. The text is tried
  // as IPv4 first and then as IPv6.
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int OpenSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC is OR'd into the type, so the descriptor is close-on-exec from the moment it is
  // created.
  return Checked(::socket(ToSystemFamily(family), ToSystemType(type) | SOCK_CLOEXEC, protocol));
}

bool CloseSocket(int fd) { return Checked(::close(fd)) == 0; }

bool ShutdownSocket(int fd, int how) { return Checked(::shutdown(fd, how)) == 0; }

bool BindSocket(int fd, const void* address, int length) {
  return Checked(::bind(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length))) == 0;
}

bool ConnectSocket(int fd, const void* address, int length) {
  return Checked(::connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length))) == 0;
}

bool ListenSocket(int fd, int backlog) { return Checked(::listen(fd, backlog)) == 0; }

int AcceptSocket(int fd, bool nonBlocking, void* from, int* length) {
  // The new descriptor gets close-on-exec, and non-blocking when asked, in the same call that
  // accepts it. *length changes only on success and holds the size the system reports.
  socklen_t size = static_cast<socklen_t>(*length);
  const int accepted =
      Checked(::accept4(fd, static_cast<sockaddr*>(from), &size, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0)));
  if (accepted >= 0) *length = static_cast<int>(size);
  return accepted;
}

bool GetSocketAddress(int fd, bool peer, void* address, int* length) {
  socklen_t size = static_cast<socklen_t>(*length);
  auto* target = static_cast<sockaddr*>(address);
  // *length is updated only when the call succeeds.
  if (Checked(peer ? ::getpeername(fd, target, &size) : ::getsockname(fd, target, &size)) != 0) return false;
  *length = static_cast<int>(size);
  return true;
}

bool SetSocketOption(int fd, int level, int option, const void* value, int length) {
  return Checked(::setsockopt(fd, level, option, value, static_cast<socklen_t>(length))) == 0;
}

bool GetSocketOption(int fd, int level, int option, void* value, int* length) {
  socklen_t size = static_cast<socklen_t>(*length);
  if (Checked(::getsockopt(fd, level, option, value, &size)) != 0) return false;
  *length = static_cast<int>(size);
  return true;
}

bool ControlSocket(int fd, int command, int* value) {
  return Checked(::ioctl(fd, static_cast<unsigned long>(command), value)) == 0;
}

int SendSocket(int fd, const void* data, size_t length, int flags, const void* to, int toLength) {
  const auto* address = static_cast<const sockaddr*>(to);
  // MSG_NOSIGNAL is always added to flags. With to null and toLength 0, sendto sends on the
  // connected socket.
  return static_cast<int>(
      Checked(::sendto(fd, data, length, flags | MSG_NOSIGNAL, address, static_cast<socklen_t>(toLength))));
}

int ReceiveSocket(int fd, void* buffer, size_t size, int flags, void* from, int* fromLength) {
  // With from null, recv is used and *fromLength is neither read nor written.
  if (from == nullptr) return static_cast<int>(Checked(::recv(fd, buffer, size, flags)));
  socklen_t room = static_cast<socklen_t>(*fromLength);
  const ssize_t received = Checked(::recvfrom(fd, buffer, size, flags, static_cast<sockaddr*>(from), &room));
  // The sender's size is stored only when a datagram or bytes were received.
  if (received >= 0) *fromLength = static_cast<int>(room);
  return static_cast<int>(received);
}

int ResolveName(const char* host, const char* service, int family, int type, int protocol, int flags,
                std::vector<ResolvedAddress>& found) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = ToSystemFamily(family);
  hints.ai_socktype = ToSystemType(type);
  hints.ai_protocol = protocol;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host, service, &hints, &result);
  // On failure the function returns before found is cleared, so the caller's vector keeps its
  // previous contents.
  if (rc != 0) return rc;
  found.clear();
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    ResolvedAddress resolved;
    resolved.flags = entry->ai_flags;
    resolved.family = FromSystemFamily(entry->ai_family);
    resolved.type = FromSystemType(entry->ai_socktype);
    resolved.protocol = entry->ai_protocol;
    // The canonical name is copied only for entries whose flags carry AI_CANONNAME and whose name
    // pointer is set.
    if ((entry->ai_flags & AI_CANONNAME) && entry->ai_canonname != nullptr)
      resolved.canonicalName = entry->ai_canonname;
    if (entry->ai_addr != nullptr) {
      // The address length is capped at the storage size, so the copy never writes past
      // resolved.address.
      resolved.length = std::min(static_cast<int>(entry->ai_addrlen), kSocketAddressSize);
      std::memcpy(resolved.address, entry->ai_addr, static_cast<size_t>(resolved.length));
    }
    found.push_back(std::move(resolved));
  }
  ::freeaddrinfo(result);
  return 0;
}

std::string ResolverErrorText(int code) { return ::gai_strerror(code); }

int NameOfAddress(const void* address, int length, int flags, std::string& host, std::string& service) {
  char hostText[NI_MAXHOST];
  char serviceText[32];
  const int rc = ::getnameinfo(static_cast<const sockaddr*>(address), static_cast<socklen_t>(length), hostText,
                               sizeof(hostText), serviceText, sizeof(serviceText), flags);
  // host and service are assigned only on success; on failure they keep whatever the caller passed
  // in.
  if (rc != 0) return rc;
  host = hostText;
  service = serviceText;
  return 0;
}

}  // namespace nq::platform
