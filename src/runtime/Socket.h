// Socket: the socket wrapper named by parameter texts, Socket::Address, the socket errors and their texts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

struct sockaddr;
namespace nq::platform {
class WakeSignal;
}

// The library's address families (the values of the original platform).
enum SocketFamily : int {
  SOCKET_FAMILY_UNSPEC = 0,
  SOCKET_FAMILY_LOCAL = 1,
  SOCKET_FAMILY_IPV4 = 2,
  SOCKET_FAMILY_IPV6 = 23,
};

enum SocketType : int {
  SOCKET_TYPE_ANY = 0,
  SOCKET_TYPE_STREAM = 1,
  SOCKET_TYPE_DATAGRAM = 2,
};

// The system's own socket errors; each has a fixed text (Socket::ErrorText).
enum SocketError : int {
  SOCKET_SUCCESS = 0,
  SOCKET_NO_RESOURCES = 1,
  SOCKET_INVALID_HANDLE = 2,
  SOCKET_INVALID_ARGUMENT = 3,
  SOCKET_NOT_ALLOWED = 4,
  SOCKET_PERMISSION_DENIED = 5,
  SOCKET_UNSUPPORTED = 6,
  SOCKET_CANNOT_ASSIGN = 7,
  SOCKET_NETWORK_UNREACHABLE = 8,
  SOCKET_HOST_NOT_FOUND = 9,
  SOCKET_HOST_UNREACHABLE = 10,
  SOCKET_TIMED_OUT = 11,
  SOCKET_NOT_CONNECTED = 12,
  SOCKET_CONNECTION_REFUSED = 13,
  SOCKET_CONNECTION_RESET = 14,
  SOCKET_CONNECTION_ENDED = 15,
  SOCKET_INTERRUPTED = 16,
  SOCKET_WOULD_BLOCK = 17,
  SOCKET_UNKNOWN_ERROR = 18,
};

std::ostream& operator<<(std::ostream& out, SocketType type);
std::ostream& operator<<(std::ostream& out, SocketFamily family);

// One socket descriptor. A failing operation returns false (-1 for byte counts, 0 for Wait) and leaves
// its reason as the thread's last socket error (GetLastError). Used by one thread at a time; no lock.
class Socket {
 public:
  // One socket address of any family, as the system lays it out (family in the first 16 bits).
  class Address {
   public:
    static constexpr int kStorageSize = 256;

    Address();
    // An IPv4 address keeps only its family, port and address, so two of them compare equal whatever
    // padding the system left; other families copy length bytes.
    Address(const sockaddr* address, int length);
    Address(const Address& other) = default;
    Address& operator=(const Address& other) = default;
    virtual ~Address() = default;

    // Null while the length is 0 or negative.
    virtual sockaddr* GetSockaddr();
    virtual const sockaddr* GetSockaddr() const;
    virtual void SetLength(int length) { length_ = length; }
    virtual int GetLength() const { return length_; }
    // The family in the library's values (SocketFamily), written into the storage as the system's.
    virtual void SetFamily(uint16_t family);
    virtual uint16_t GetFamily() const;
    virtual bool IsEmpty() const { return length_ == 0; }
    virtual bool IsValid() const { return length_ != 0; }

    // Equal when the lengths and the first length bytes are; a shorter address orders first.
    bool operator==(const Address& other) const;
    bool operator!=(const Address& other) const { return !(*this == other); }
    bool operator<(const Address& other) const { return Compare(other) < 0; }
    bool operator>(const Address& other) const { return Compare(other) > 0; }
    bool operator<=(const Address& other) const { return Compare(other) <= 0; }
    bool operator>=(const Address& other) const { return Compare(other) >= 0; }
    // Bytewise AND / OR over the shorter length (masks).
    Address operator&(const Address& other) const;
    Address operator|(const Address& other) const;

    // IPv4: a copy with the port one higher / lower (16-bit wrap); other families are copied unchanged.
    virtual Address NextPort() const;
    virtual Address PreviousPort() const;
    virtual bool IsMulticast() const;
    virtual uint8_t* GetStorage() { return storage_; }
    virtual const uint8_t* GetStorage() const { return storage_; }

   private:
    int Compare(const Address& other) const;
    Address StepPort(int step) const;

    alignas(8) uint8_t storage_[kStorageSize];
    int length_;
  };

  // One resolved address.
  struct AddressInfo {
    int flags = 0;
    int family = 0;    // SocketFamily
    int type = 0;      // SocketType
    int protocol = 0;
    std::string canonicalName;  // only when the canonical-name flag was asked
    Address address;
  };

  using Options = std::map<std::string, std::string>;
  using Set = std::vector<Socket*>;

  // Option levels, names and flags of the system, for SetOption, GetOption, IoCtl, the address and name
  // look-ups and the send and receive flags.
  static const int kLevelSocket;
  static const int kLevelIp;
  static const int kLevelIpv6;
  static const int kLevelTcp;
  static const int kOptionReuseAddress;
  static const int kOptionReceiveBuffer;
  static const int kOptionSendBuffer;
  static const int kOptionError;
  static const int kOptionNoDelay;
  static const int kOptionTtl;
  static const int kIoctlNonBlocking;
  static const int kIoctlBytesReadable;
  static const int kAddressPassive;
  static const int kAddressCanonicalName;
  static const int kAddressNumericHost;
  static const int kNameNumericHost;
  static const int kNameNumericService;
  static const int kNameDatagram;
  static const int kFlagPeek;
  static const int kShutdownReceive;
  static const int kShutdownSend;
  static const int kShutdownBoth;

  // Closed, blocking, without deadline.
  Socket();
  virtual ~Socket();
  Socket(const Socket&) = delete;
  // Both objects then refer to the same descriptor: the owner detaches one of them before either is
  // destroyed. A descriptor the target held before is closed.
  virtual Socket& operator=(const Socket& other);

  virtual bool IsClosed() const { return fd_ == -1; }
  virtual bool IsOpen() const { return fd_ != -1; }
  virtual int GetFd() const { return fd_; }
  virtual int GetFamily() const { return IsOpen() ? family_ : 0; }
  virtual int GetType() const { return IsOpen() ? type_ : 0; }
  virtual bool IsDatagram() const { return GetType() == SOCKET_TYPE_DATAGRAM; }
  virtual bool IsStream() const { return GetType() == SOCKET_TYPE_STREAM; }
  virtual int GetProtocol() const { return IsOpen() ? protocol_ : 0; }
  // Takes over a descriptor without any call to the system.
  virtual bool Attach(int fd, int family, int type, int protocol);
  // Forgets the descriptor without closing it.
  virtual int Detach();
  virtual bool Open(int family, int type, int protocol);
  virtual bool Close();
  virtual bool Shutdown(int how);

  // Binds to every address the parameter text resolves to, in order, until one works; a socket closed
  // at the call is opened for each address and closed again when it fails.
  virtual bool Bind(const std::string& parameter, int type = 0, bool reuse = false);
  virtual bool Bind(const std::string& host, const std::string& service, int type, bool reuse);
  virtual bool Bind(const Address& address);
  // Connects to the addresses of the parameter text in order. A non-blocking connect under way returns
  // false with error 17 and leaves the socket open.
  virtual bool Connect(const std::string& parameter, int type = 0);
  virtual bool Connect(const std::string& host, const std::string& service, int type);
  virtual bool Connect(const Address& address);
  virtual bool Listen(const std::string& parameter, int backlog, bool reuse);
  virtual bool Listen(const std::string& host, const std::string& service, int backlog, bool reuse);
  virtual bool Listen(const Address& address, int backlog, bool reuse);
  virtual bool Listen(int backlog);
  virtual bool Accept(Socket& into);
  virtual bool Accept(Socket& into, Address& from);

  virtual bool GetLocalName(std::string& host, std::string& service, bool resolve);
  virtual bool GetLocalAddress(Address& address);
  virtual bool GetPeerName(std::string& host, std::string& service, bool resolve);
  virtual bool GetPeerAddress(Address& address);
  virtual bool SetOption(int option, int value, int level = kLevelSocket);
  virtual bool SetOption(int option, const char* value, int length, int level);
  virtual bool GetOption(int option, int* value, int level = kLevelSocket);
  virtual bool GetOption(int option, char* value, int* length, int level);
  // The DSCP value (0..63) as the type-of-service byte (traffic class for IPv6) shifted left by 2.
  virtual bool SetDscp(int dscp);
  virtual bool GetDscp(int* dscp);
  virtual bool IoCtl(int command, unsigned value);
  virtual bool IoCtl(int command, unsigned* argument);

  // Sends never raise SIGPIPE: a peer that reset the connection is an error result, not a signal.
  virtual int SendTo(const void* data, int length, const std::string& host, const std::string& service, int flags = 0);
  virtual int SendTo(const void* data, int length, const Address& to, int flags = 0);
  virtual int Send(const void* data, int length, int flags = 0);
  virtual int ReceiveFrom(void* buffer, int size, std::string& host, std::string& service, int flags = 0);
  virtual int ReceiveFrom(void* buffer, int size, Address& from, int flags = 0);
  virtual int Receive(void* buffer, int size, int flags = 0);
  // Receives until length bytes arrived; a receive of 0 ends it with the count so far.
  virtual int ReceiveAll(void* buffer, int length, int flags = 0);
  // One line up to the terminator (consumed, not stored), zero-terminated; returns the bytes stored plus
  // 1, 0 when the peer closed, -1 on error. A longer line is cut at size - 1 and its rest stays queued.
  virtual int ReceiveLine(char* buffer, int size, char terminator);

  virtual bool SetNonBlocking(bool nonBlocking);
  // Ready bits 1 readable, 2 writable, 4 exception; 0 on time-out (error 11) or failure.
  virtual int Wait(bool read, bool write, bool except, int timeoutMs);
  // Every later wait of a send, receive, accept or connect ends at now + ms; the socket turns non-blocking.
  virtual void SetDeadline(int ms);
  virtual void ClearDeadline();
  virtual bool HasDeadline() const { return hasDeadline_; }
  virtual bool GetRemaining(int* ms) const;
  virtual int WaitDeadline(bool read, bool write, bool except);
  // Host, a blank and service; empty when the name cannot be read.
  virtual std::string GetLocalText(bool resolve);
  virtual std::string GetPeerText(bool resolve);
  virtual bool JoinMulticast(const std::string& group, const std::string& iface, int ttl, bool loopback);
  virtual bool LeaveMulticast(const std::string& group, const std::string& iface);
  // The socket's pending error, or the thread's last one when that cannot be read.
  virtual SocketError GetError();

  // Resolution; a family of 0 becomes IPv4 when the host is empty or a dotted quad.
  static bool GetAddressInfo(std::vector<AddressInfo>& list, int family, const std::string& host,
                             const std::string& service, int type, int protocol, int flags);
  static std::vector<std::string> GetHostAddresses(const std::string& host);
  static bool GetNameInfo(const Address& address, int flags, std::string& host, std::string& service);
  // Keeps in each set (null for none) only its ready sockets; at most 64 descriptors per set. A select
  // with no open socket at all fails with error 3; a time-out sets error 11. With a stop signal, the
  // select also ends as soon as that is set (at once when it is set already): false with error 16 and
  // every set emptied. A wake signal ends it the same way (error 16), so that its owner can act on it.
  static bool Select(Set* read, Set* write, Set* except, int timeoutMs, const nq::platform::WakeSignal* stop = nullptr,
                     const nq::platform::WakeSignal* wake = nullptr);
  static SocketError GetLastError();
  static void SetLastError(SocketError error);
  static SocketError ToSocketError(int code);
  static int ToWsaError(int error);
  static std::ostream& ErrorText(std::ostream& out, int error);
  // The result code of the last resolution of the process.
  static int GetLastResolverError();

  // "family#type$host:service(key=value,...)"; every part optional, IPv6 hosts in square brackets.
  static bool ParseParameter(const std::string& text, std::string& host, std::string& service, int& family,
                             int& type, int& protocol, Options& options);
  static bool ParseParameter(const std::string& text, std::string& host, std::string& service, int& family,
                             int& type, int& protocol);
  static bool GetParameterInfo(const std::string& text, std::string& host, std::string& service);
  // The service as a port number (0 for a name); false for a number above 65535.
  static bool GetParameterInfo(const std::string& text, std::string& host, uint16_t& port);
  static bool GetParameterInfo(const std::string& text, std::string& host, uint16_t& port, int& family, int& type,
                               int& protocol);
  // Host order; 0 for an empty or unknown service, and for a number above 65535.
  static uint16_t GetServicePort(const std::string& service, const std::string& protocol);
  // The service is decimal digits naming a number above 65535: no port at all.
  static bool IsPortOutOfRange(const std::string& service);
  // "DEFAULT", "CS1".."CS7", "AF11".."AF43", "EF" or 0..63; -1 when invalid.
  static int ParseDscp(const std::string& text);

 private:
  // Parses the parameter text and resolves it for Bind and Connect.
  enum { kResolved, kParseFailed, kResolveFailed };
  int ResolveFor(const std::string& parameter, int type, int flags, std::string& host, std::string& service,
                 std::vector<AddressInfo>& list);

  int fd_ = -1;
  int family_ = 0;
  int type_ = 0;
  int protocol_ = 0;
  bool nonBlocking_ = false;  // survives Close; applied by every Open
  uint32_t deadline_ = 0;     // tick count [ms]
  bool hasDeadline_ = false;
};

// The numeric host, a blank and the numeric service.
std::ostream& operator<<(std::ostream& out, const Socket::Address& address);
