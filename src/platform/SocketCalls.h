// The system's socket calls on descriptors, socket addresses as the system lays them out, and name
// resolution, for the runtime's socket wrapper. Families and types are the library's values (see
// ToSystemFamily); a failing call saves its reason as the thread's last socket error (platform/Sockets.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nq::platform {

// Option levels, options, control commands and flags as the system numbers them (the platform source
// checks every value against the system's headers).
constexpr int kLevelSocket = 1;
constexpr int kLevelIp = 0;
constexpr int kLevelIpv6 = 41;
constexpr int kLevelTcp = 6;
constexpr int kOptionReuseAddress = 2;
constexpr int kOptionReceiveBuffer = 8;
constexpr int kOptionSendBuffer = 7;
constexpr int kOptionError = 4;
constexpr int kOptionNoDelay = 1;          // TCP level
constexpr int kOptionTtl = 2;              // IP level
constexpr int kOptionTypeOfService = 1;    // IP level
constexpr int kOptionMulticastTtl = 33;    // IP level, one byte
constexpr int kOptionMulticastLoop = 34;   // IP level, one byte
constexpr int kOptionAddMembership = 35;   // IP level, a membership request
constexpr int kOptionDropMembership = 36;  // IP level, a membership request
constexpr int kOptionTrafficClass = 67;    // IPv6 level
constexpr int kIoctlNonBlocking = 0x5421;
constexpr int kIoctlBytesReadable = 0x541B;
constexpr int kAddressPassive = 0x1;
constexpr int kAddressCanonicalName = 0x2;
constexpr int kAddressNumericHost = 0x4;
constexpr int kNameNumericHost = 1;
constexpr int kNameNumericService = 2;
constexpr int kNameDatagram = 16;
constexpr int kFlagPeek = 2;
constexpr int kShutdownReceive = 0;
constexpr int kShutdownSend = 1;
constexpr int kShutdownBoth = 2;

// Room for any address the system hands out.
constexpr int kSocketAddressSize = 128;

// The calls below on one address take it in bytes the caller owns, aligned to 8, as the system lays it
// out (the family in its first 16 bits).
// The address's family in the library's values.
int GetAddressFamily(const void* address);
void SetAddressFamily(void* address, int family);
// Copies length bytes of an address into zeroed storage; of an IPv4 address only its family, port and
// address, so that two copies of one address compare equal whatever padding the system left.
void CopyAddress(void* to, const void* from, int length);
// IPv4: the port moved by step (16-bit wrap); other families stay as they are.
void StepAddressPort(void* address, int step);
bool IsMulticastAddress(const void* address, int length);
// The IPv4 group and interface of two addresses as the membership options take them.
constexpr int kMembershipSize = 8;
void MakeMembership(const void* group, const void* iface, uint8_t (&request)[kMembershipSize]);
// An IPv4 dotted quad or an IPv6 address text.
bool IsNumericAddress(const std::string& host);

// One descriptor call each: -1 or false on failure. Descriptors are opened close-on-exec.
int OpenSocket(int family, int type, int protocol);
bool CloseSocket(int fd);
bool ShutdownSocket(int fd, int how);
bool BindSocket(int fd, const void* address, int length);
bool ConnectSocket(int fd, const void* address, int length);
bool ListenSocket(int fd, int backlog);
// The peer's address goes to from (room for *length bytes); *length is set to its size.
int AcceptSocket(int fd, bool nonBlocking, void* from, int* length);
// The socket's own address, or its peer's.
bool GetSocketAddress(int fd, bool peer, void* address, int* length);
bool SetSocketOption(int fd, int level, int option, const void* value, int length);
bool GetSocketOption(int fd, int level, int option, void* value, int* length);
bool ControlSocket(int fd, int command, int* value);
// To the address, or on the connection when to is null. Never raises SIGPIPE: a peer that reset the
// connection is an error result, not a signal.
int SendSocket(int fd, const void* data, size_t length, int flags, const void* to, int toLength);
// The sender's address goes to from (room for *fromLength bytes) unless from is null.
int ReceiveSocket(int fd, void* buffer, size_t size, int flags, void* from, int* fromLength);

// One address a name resolved to.
struct ResolvedAddress {
  int flags = 0;
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::string canonicalName;  // only when the canonical-name flag was asked
  alignas(8) uint8_t address[kSocketAddressSize] = {};
  int length = 0;
};

// Resolves host (null: any or loopback, by the passive flag) and service; 0, or the resolver's code
// (ResolverErrorText), with found untouched.
int ResolveName(const char* host, const char* service, int family, int type, int protocol, int flags,
                std::vector<ResolvedAddress>& found);
std::string ResolverErrorText(int code);
// The host and service texts of an address; 0, or the resolver's code.
int NameOfAddress(const void* address, int length, int flags, std::string& host, std::string& service);

}  // namespace nq::platform
