// Socket: parameter texts, DSCP names, addresses, error mapping, and loopback bind, connect, I/O, select and events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sockets.h"
#include "runtime/Dispatch.h"
#include "runtime/Socket.h"
#include "runtime/SocketEvent.h"
#include "common/TestSupport.h"

namespace {

using nqtest::ClockDriver;
using nqtest::RunOnOwnThread;
using nqtest::TraceCapture;
using nqtest::WaitUntil;

// Collects what ErrorText writes for a code into a string so it can be compared directly.
std::string Text(int error) {
  std::ostringstream out;
  Socket::ErrorText(out, error);
  return out.str();
}

// Texts take the form family#type$host:service(options) with each leading part optional; in the
// table a bare number is read as a service, a bare word as a host, an option without "=" is
// dropped, a later duplicate key wins, spaces after commas are trimmed, and an unknown family or
// type word or an unclosed option list fails.
TEST(SocketParameter, Table) {
  struct Case {
    std::string text;
    bool ok;
    int family;
    int type;
    std::string host;
    std::string service;
    Socket::Options options;
  } cases[] = {
      {"udp$0.0.0.0", true, 0, 2, "0.0.0.0", "", {}},
      {"tcp$192.0.2.7:5004(dscp=46,ttl=8)", true, 0, 1, "192.0.2.7", "5004", {{"dscp", "46"}, {"ttl", "8"}}},
      {"IPV6#UDP$[::1]:5000", true, 23, 2, "::1", "5000", {}},
      {"inet#stream$host.example", true, 2, 1, "host.example", "", {}},
      {"af_unix#*$", true, 1, 0, "", "", {}},
      {"5004", true, 0, 0, "", "5004", {}},
      {"*", true, 0, 0, "", "*", {}},
      {"bridge.example", true, 0, 0, "bridge.example", "", {}},
      {"h:1(a=1, b=2,c)", true, 0, 0, "h", "1", {{"a", "1"}, {"b", "2"}}},
      {"h:1(a=,b=3,a=4)", true, 0, 0, "h", "1", {{"a", "4"}, {"b", "3"}}},
      {"[a[b]c]:7", true, 0, 0, "a[b]c", "7", {}},
      // Brackets shield the separators from the parts, not from the option list.
      {"[fe80::1%eth0]:9(x=[1,2])", true, 0, 0, "fe80::1%eth0", "9", {{"x", "1"}}},
      {"pigeon#udp$h:1", false, 0, 0, "", "", {}},
      {"udp-lite$h:1", false, 0, 0, "", "", {}},
      {"udp$h:1(x=1", false, 0, 0, "", "", {}},
  };
  for (const Case& c : cases) {
    // Outputs start as sentinels so each expected value, empty host or service included, proves
    // ParseParameter wrote that field.
    std::string host = "unchanged", service = "unchanged";
    int family = -1, type = -1, protocol = -1;
    // The stale entry must be gone after a successful parse, so options are replaced, not merged.
    Socket::Options options{{"stale", "1"}};
    Socket::SetLastError(SOCKET_SUCCESS);
    const bool ok = Socket::ParseParameter(c.text, host, service, family, type, protocol, options);
    ASSERT_EQ(ok, c.ok) << c.text;
    // For failing texts only the result is checked, never the outputs.
    if (!ok) continue;
    EXPECT_EQ(family, c.family) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(service, c.service) << c.text;
    // Protocol comes out as 0 for every accepted text in the table.
    EXPECT_EQ(protocol, 0) << c.text;
    EXPECT_EQ(options, c.options) << c.text;
  }
  // Only text after a complete service sets a socket error.
  std::string host, service;
  int family, type, protocol;
  Socket::SetLastError(SOCKET_SUCCESS);
  EXPECT_FALSE(Socket::ParseParameter("pigeon#udp$h:1", host, service, family, type, protocol));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_SUCCESS);
  EXPECT_FALSE(Socket::ParseParameter("udp$h:1(x=1", host, service, family, type, protocol));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_INVALID_ARGUMENT);
  // The argument error has its own fixed text.
  EXPECT_EQ(Text(Socket::GetLastError()), "Missing or invalid argument");
}

// GetParameterInfo splits a parameter text into host and numeric port; "*" as the service gives
// port 0, and GetServicePort gives 0 for an empty or unknown service.
TEST(SocketParameter, PortsAndServices) {
  std::string host;
  uint16_t port = 1;
  EXPECT_TRUE(Socket::GetParameterInfo("tcp$127.0.0.1:5004", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 5004);
  EXPECT_TRUE(Socket::GetParameterInfo("h:*", host, port));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(Socket::GetServicePort("", ""), 0);
  EXPECT_EQ(Socket::GetServicePort("80", "tcp"), 80);
  EXPECT_EQ(Socket::GetServicePort("no-such-service-here", "udp"), 0);
  // A number past 65535 names no port at all, never the number cut to 16 bits.
  const std::pair<const char*, uint16_t> numbers[] = {
      {"65535", 65535}, {"65536", 0}, {"70000", 0}, {"131073", 0}, {"000000000000000000000080", 80},
      {"99999999999999999999999999", 0},
  };
  // All three calls must agree for each number: leading zeros are accepted, so the long
  // zero-padded text is 80, while 70000 (4464 if cut to 16 bits) and 131073 (1 if cut) must still
  // give 0.
  for (const auto& [service, expected] : numbers) {
    EXPECT_EQ(Socket::GetServicePort(service, "udp"), expected) << service;
    EXPECT_EQ(Socket::IsPortOutOfRange(service), expected == 0) << service;
    const bool named = Socket::GetParameterInfo(std::string("udp$127.0.0.1:") + service, host, port);
    EXPECT_EQ(named, expected != 0) << service;
    // For an out-of-range port GetParameterInfo fails, so port is not checked.
    if (named) {
      EXPECT_EQ(port, expected) << service;
    }
  }
}

// Names match in any case: CSn for n 1 to 7 gives 8n (CS1 8, CS7 56), AFxy gives 8x+2y for x 1 to
// 4 and y 1 to 3 (AF11 10, AF41 34, AF43 38), EF gives 46, DEFAULT 0, and plain decimals 0 to 63
// pass; an empty text, a sign, trailing letters or leading zeros as in 0063 give -1.
TEST(SocketParameter, Dscp) {
  const std::pair<const char*, int> cases[] = {
      {"DEFAULT", 0}, {"default", 0}, {"CS1", 8},  {"cs7", 56}, {"cs8", -1}, {"CS0", -1}, {"AF11", 10},
      {"af41", 34},   {"AF43", 38},   {"AF44", -1}, {"AF51", -1}, {"EF", 46}, {"0", 0},   {"63", 63},
      {"64", -1},     {"", -1},       {"-1", -1},   {"4x", -1},  {"0063", -1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(Socket::ParseDscp(text), value) << text;
}

// Fills the whole structure with a chosen byte before setting the fields, so addresses built with
// different padding differ only in sin_zero, which Address equality must ignore.
sockaddr_in Ipv4(const char* address, uint16_t port, uint8_t padding) {
  sockaddr_in in;
  std::memset(&in, padding, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

// Wraps the sockaddr_in with its full size, which is why the length reads back as 16.
Socket::Address AddressOf(const sockaddr_in& in) {
  return Socket::Address(reinterpret_cast<const sockaddr*>(&in), sizeof(in));
}

TEST(SocketAddress, CompareMasksAndPorts) {
  const Socket::Address a = AddressOf(Ipv4("127.0.0.1", 5004, 0x00));
  const Socket::Address b = AddressOf(Ipv4("127.0.0.1", 5004, 0xAB));  // padding filled differently
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.GetLength(), 16);
  EXPECT_EQ(a.GetFamily(), SOCKET_FAMILY_IPV4);
  const Socket::Address c = AddressOf(Ipv4("127.0.0.2", 5004, 0));
  EXPECT_NE(a, c);
  EXPECT_LT(a, c);
  EXPECT_GE(c, a);
  const Socket::Address empty;
  EXPECT_TRUE(empty.IsEmpty());
  // An empty address has no sockaddr at all, not a zeroed one.
  EXPECT_EQ(empty.GetSockaddr(), nullptr);
  EXPECT_LT(empty, a);  // shorter first

  std::ostringstream text;
  text << a;
  // Streaming writes the numeric host and the port separated by one space.
  EXPECT_EQ(text.str(), "127.0.0.1 5004");

  const Socket::Address top = AddressOf(Ipv4("10.1.2.3", 65535, 0));
  // Port stepping wraps: NextPort of 65535 is port 0 on the same host, and PreviousPort of 0 is
  // 65535.
  EXPECT_EQ(top.NextPort(), AddressOf(Ipv4("10.1.2.3", 0, 0)));
  EXPECT_EQ(AddressOf(Ipv4("10.1.2.3", 0, 0)).PreviousPort(), top);
  const Socket::Address mask = AddressOf(Ipv4("255.255.0.0", 0, 0));
  EXPECT_EQ(top & mask, AddressOf(Ipv4("10.1.0.0", 0, 0)));
  // Combining with an empty address through | gives a zero-length result.
  EXPECT_EQ((a | empty).GetLength(), 0);

  EXPECT_TRUE(AddressOf(Ipv4("224.0.0.1", 0, 0)).IsMulticast());
  EXPECT_TRUE(AddressOf(Ipv4("239.255.255.250", 0, 0)).IsMulticast());
  EXPECT_FALSE(AddressOf(Ipv4("192.168.1.1", 0, 0)).IsMulticast());
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ff02::1", &in6.sin6_addr);
  const Socket::Address six(reinterpret_cast<const sockaddr*>(&in6), sizeof(in6));
  EXPECT_TRUE(six.IsMulticast());
  EXPECT_EQ(six.GetFamily(), SOCKET_FAMILY_IPV6);
  EXPECT_EQ(six.NextPort(), six);  // only IPv4 ports step
}

// Several system codes share one SocketError (EINVAL and EMSGSIZE, ECONNRESET and EPIPE,
// EWOULDBLOCK and EINPROGRESS), and a code outside the table falls to SOCKET_UNKNOWN_ERROR.
TEST(SocketError, MappingAndTexts) {
  const std::pair<int, SocketError> cases[] = {
      {0, SOCKET_SUCCESS},
      {EMFILE, SOCKET_NO_RESOURCES},
      {ENOTSOCK, SOCKET_INVALID_HANDLE},
      {EINVAL, SOCKET_INVALID_ARGUMENT},
      {EMSGSIZE, SOCKET_INVALID_ARGUMENT},
      {EISCONN, SOCKET_NOT_ALLOWED},
      {EACCES, SOCKET_PERMISSION_DENIED},
      {EAFNOSUPPORT, SOCKET_UNSUPPORTED},
      {EADDRINUSE, SOCKET_CANNOT_ASSIGN},
      {ENETUNREACH, SOCKET_NETWORK_UNREACHABLE},
      {nq::platform::kErrorHostNotFound, SOCKET_HOST_NOT_FOUND},
      {EHOSTUNREACH, SOCKET_HOST_UNREACHABLE},
      {ETIMEDOUT, SOCKET_TIMED_OUT},
      {ENOTCONN, SOCKET_NOT_CONNECTED},
      {ECONNREFUSED, SOCKET_CONNECTION_REFUSED},
      {ECONNRESET, SOCKET_CONNECTION_RESET},
      {EPIPE, SOCKET_CONNECTION_RESET},
      {EINTR, SOCKET_INTERRUPTED},
      {EWOULDBLOCK, SOCKET_WOULD_BLOCK},
      {EINPROGRESS, SOCKET_WOULD_BLOCK},  // a non-blocking connect under way
      {12345, SOCKET_UNKNOWN_ERROR},
  };
  for (const auto& [code, error] : cases) EXPECT_EQ(Socket::ToSocketError(code), error) << code;
  // Every error set comes back as itself, except "Unknown error", which is set back as success.
  for (int error = 0; error < SOCKET_UNKNOWN_ERROR; ++error) {
    Socket::SetLastError(static_cast<SocketError>(error));
    EXPECT_EQ(Socket::GetLastError(), error);
  }
  // ToWsaError maps back to a system code; SOCKET_CANNOT_ASSIGN gives EADDRNOTAVAIL although
  // EADDRINUSE maps forward to it, so the round trip need not return the code it started from, and
  // unknown or out-of-range values give 0.
  EXPECT_EQ(Socket::ToWsaError(SOCKET_CANNOT_ASSIGN), EADDRNOTAVAIL);
  EXPECT_EQ(Socket::ToWsaError(SOCKET_UNKNOWN_ERROR), 0);
  EXPECT_EQ(Socket::ToWsaError(25), 0);
  EXPECT_EQ(Text(0), "Success");
  EXPECT_EQ(Text(17), "Nonblocking function in progress");
  EXPECT_EQ(Text(18), "Unknown error");
  // A code with no text of its own gets the number appended to "Unknown error".
  EXPECT_EQ(Text(25), "Unknown error 25");
  std::ostringstream names;
  // Known types and IPv4 print as names, an unnamed type value prints as its number, and
  // SOCKET_FAMILY_IPV6 prints as 23.
  names << SOCKET_TYPE_STREAM << "," << SOCKET_TYPE_DATAGRAM << "," << SocketType(7) << "," << SOCKET_FAMILY_IPV4
        << "," << SOCKET_FAMILY_IPV6;
  EXPECT_EQ(names.str(), "Stream,Datagram,7,IPv4,23");
}

// Each successful SocketStartup raises the count by one and each SocketCleanup lowers it, so the
// test compares with the count it found rather than assuming zero.
TEST(SocketStartup, KeepsACountAndSucceeds) {
  const int before = nq::platform::SocketStartupCount();
  EXPECT_TRUE(nq::platform::SocketStartup(1, 1));
  EXPECT_TRUE(nq::platform::SocketStartup(1, 1));
  EXPECT_EQ(nq::platform::SocketStartupCount(), before + 2);
  EXPECT_TRUE(nq::platform::SocketCleanup());
  EXPECT_TRUE(nq::platform::SocketCleanup());
  EXPECT_EQ(nq::platform::SocketStartupCount(), before);
}

// Reads the bound port back as decimal text and converts it; std::stoi throws on text that is not
// a number.
uint16_t LocalPort(Socket& socket) {
  std::string host, service;
  EXPECT_TRUE(socket.GetLocalName(host, service, false));
  return static_cast<uint16_t>(std::stoi(service));
}

// A connected loopback TCP pair: client and the listener's accepted end.
struct TcpPair {
  Socket listener;
  Socket client;
  Socket server;
  // Port 0 lets the system pick a free port, which the client reads back through LocalPort before
  // connecting; the accepted end goes into server.
  TcpPair() {
    EXPECT_TRUE(listener.Listen("tcp$127.0.0.1:0", 5, true));
    EXPECT_TRUE(client.Connect("tcp$127.0.0.1:" + std::to_string(LocalPort(listener))));
    EXPECT_TRUE(listener.Accept(server));
  }
  // Waits until the socket holds at least n unread bytes.
  static bool Holds(Socket& socket, unsigned n) {
    // Polls the readable byte count, so later reads do not depend on when the data arrives.
    return WaitUntil([&] {
      unsigned readable = 0;
      return socket.IoCtl(Socket::kIoctlBytesReadable, &readable) && readable >= n;
    });
  }
};

TEST(SocketIo, BindAnyGivesAnEphemeralPort) {
  Socket socket;
  ASSERT_TRUE(socket.Bind("udp$0.0.0.0"));
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_TRUE(socket.IsDatagram());
  EXPECT_EQ(socket.GetFamily(), SOCKET_FAMILY_IPV4);
  std::string host, service;
  ASSERT_TRUE(socket.GetLocalName(host, service, false));
  EXPECT_EQ(host, "0.0.0.0");
  EXPECT_NE(service, "0");
  EXPECT_TRUE(socket.Close());
  EXPECT_TRUE(socket.IsClosed());
  EXPECT_EQ(socket.GetType(), 0);
}

TEST(SocketIo, BindToUnknownHostFails) {
  TraceCapture trace;
  Socket socket;
  // Names under .invalid never resolve, so Bind fails with SOCKET_HOST_NOT_FOUND, leaves the
  // socket closed and writes the traced resolver messages.
  EXPECT_FALSE(socket.Bind("udp$nohost.invalid:0"));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_HOST_NOT_FOUND);
  EXPECT_TRUE(socket.IsClosed());
  EXPECT_TRUE(trace.Contains("Unable to bind to - iface nohost.invalid service = 0"));
  EXPECT_TRUE(trace.Contains("getaddrinfo: hostname: \"nohost.invalid\" service: \"0\""));
  EXPECT_TRUE(trace.Contains("getaddrinfo fatal error: "));
}

TEST(SocketIo, NonBlockingConnectReportsWouldBlockThenWritable) {
  Socket listener;
  ASSERT_TRUE(listener.Listen("tcp$127.0.0.1:0", 5, true));
  Socket client;
  client.SetNonBlocking(true);
  // On a non-blocking socket Connect returns false with SOCKET_WOULD_BLOCK while the connection is
  // under way, and the socket stays open.
  EXPECT_FALSE(client.Connect("tcp$127.0.0.1:" + std::to_string(LocalPort(listener))));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_WOULD_BLOCK);
  EXPECT_TRUE(client.IsOpen());
  // Wait returns a bit mask; the 2 bit answers the write request and marks the finished connect,
  // and GetError then shows it succeeded.
  EXPECT_EQ(client.Wait(false, true, false, 5000) & 2, 2);
  EXPECT_EQ(client.GetError(), SOCKET_SUCCESS);
  Socket server;
  Socket::Address from;
  ASSERT_TRUE(listener.Accept(server, from));
  Socket::Address local;
  ASSERT_TRUE(client.GetLocalAddress(local));
  // The peer address Accept reports equals the client's local address, and the peer text is the
  // listener's address and port.
  EXPECT_EQ(from, local);
  EXPECT_EQ(client.GetPeerText(false), "127.0.0.1 " + std::to_string(LocalPort(listener)));
}

TEST(SocketIo, ConnectToClosedPortIsRefused) {
  Socket bound;  // holds a port nobody listens on
  ASSERT_TRUE(bound.Bind("tcp$127.0.0.1:0"));
  Socket client;
  // A bound port with no listener refuses the connect, and the failed blocking Connect leaves the
  // client closed.
  EXPECT_FALSE(client.Connect("tcp$127.0.0.1:" + std::to_string(LocalPort(bound))));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_CONNECTION_REFUSED);
  EXPECT_TRUE(client.IsClosed());
}

TEST(SocketIo, ReceiveLineSplitsAtTheTerminator) {
  TcpPair pair;
  ASSERT_EQ(pair.client.Send("ab\ncd", 5), 5);
  ASSERT_TRUE(TcpPair::Holds(pair.server, 5));
  char line[64];
  // ReceiveLine returns the bytes taken including the terminator (3 for "ab\n") and stores the
  // line without it, null-terminated.
  EXPECT_EQ(pair.server.ReceiveLine(line, sizeof(line), '\n'), 3);
  EXPECT_STREQ(line, "ab");
  char rest[8] = {};
  // The last two bytes remain for a plain Receive; rest starts zeroed so it reads as a C string.
  EXPECT_EQ(pair.server.Receive(rest, sizeof(rest)), 2);
  EXPECT_STREQ(rest, "cd");

  // A line longer than the room is cut; its rest stays in the socket.
  ASSERT_EQ(pair.client.Send("abc\n", 4), 4);
  ASSERT_TRUE(TcpPair::Holds(pair.server, 4));
  // With room 2 only one character plus the null fits; the call returns 2 and takes only "a", as
  // the next call still finds "bc\n".
  EXPECT_EQ(pair.server.ReceiveLine(line, 2, '\n'), 2);
  EXPECT_STREQ(line, "a");
  EXPECT_EQ(pair.server.ReceiveLine(line, sizeof(line), '\n'), 3);
  EXPECT_STREQ(line, "bc");
  // Zero room reads nothing and returns 0.
  EXPECT_EQ(pair.server.ReceiveLine(line, 0, '\n'), 0);

  // ReceiveAll gathers across sends; a closed peer reads as 0.
  ASSERT_EQ(pair.client.Send("12", 2), 2);
  ASSERT_EQ(pair.client.Send("345", 3), 3);
  char all[5];
  // ReceiveAll keeps reading until all 5 bytes have come, across the two sends.
  EXPECT_EQ(pair.server.ReceiveAll(all, 5), 5);
  EXPECT_EQ(std::string(all, 5), "12345");
  pair.client.Close();
  EXPECT_EQ(pair.server.ReceiveLine(line, sizeof(line), '\n'), 0);
}

TEST(SocketIo, ReceiveDeadlineRunsOnTheClock) {
  TcpPair pair;
  nq::platform::ScopedManualClock clock;
  // The deadline counts on the manual clock, so 2000 ms remain while the clock stands still.
  pair.server.SetDeadline(2000);
  EXPECT_TRUE(pair.server.HasDeadline());
  int remaining = 0;
  ASSERT_TRUE(pair.server.GetRemaining(&remaining));
  EXPECT_EQ(remaining, 2000);
  char buffer[16];
  const int64_t start = nq::platform::MonotonicMs();
  {
    // The driver moves the clock while Receive blocks, so it reaches the deadline and returns -1
    // with SOCKET_TIMED_OUT at least 2000 ms of clock time later.
    ClockDriver driver(clock.clock(), 5);
    EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer)), -1);
  }
  EXPECT_EQ(Socket::GetLastError(), SOCKET_TIMED_OUT);
  EXPECT_GE(nq::platform::MonotonicMs() - start, 2000);
  // Once passed, every deadline wait uses a time-out of 0: no clock movement needed.
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer)), -1);
  ASSERT_TRUE(pair.server.GetRemaining(&remaining));
  EXPECT_LE(remaining, 0);
  // Data that is there is received at once.
  ASSERT_EQ(pair.client.Send("x", 1), 1);
  ASSERT_TRUE(TcpPair::Holds(pair.server, 1));
  // Data already present is returned even after the deadline has passed.
  EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer)), 1);
  pair.server.ClearDeadline();
  // After ClearDeadline, GetRemaining returns false, as nothing is left to count down.
  EXPECT_FALSE(pair.server.GetRemaining(&remaining));
}

TEST(SocketIo, SendToResetPeerFailsWithoutSignal) {
  TcpPair pair;
  // Close with a reset.
  struct linger hard = {1, 0};
  // Linger on with zero seconds makes Close abort the connection with a reset instead of the
  // normal close sequence.
  ASSERT_TRUE(pair.server.SetOption(SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard), SOL_SOCKET));
  pair.server.Close();
  char data[1024] = {};
  int result = 0;
  // The first send may still be accepted before the reset has arrived.
  ASSERT_TRUE(WaitUntil([&] { return (result = pair.client.Send(data, sizeof(data))) < 0; }));
  // Reaching this check also shows the send to the reset peer did not end the process through
  // SIGPIPE.
  EXPECT_EQ(Socket::GetLastError(), SOCKET_CONNECTION_RESET);
}

TEST(SocketIo, SendThatWentOutReportsItsBytesWhenTheDeadlineWaitTimesOut) {
  // A local stream pair: it accepts sends while it no longer reports room (queued above a quarter of
  // its buffer), which is the state where the wait after a successful send times out.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket sender, receiver;
  sender.Attach(fds[0], SOCKET_FAMILY_LOCAL, SOCKET_TYPE_STREAM, 0);
  receiver.Attach(fds[1], SOCKET_FAMILY_LOCAL, SOCKET_TYPE_STREAM, 0);
  ASSERT_TRUE(sender.SetOption(Socket::kOptionSendBuffer, 65536));
  ASSERT_TRUE(sender.SetNonBlocking(true));
  std::vector<char> bulk(60000, 'b');
  const int first = sender.Send(bulk.data(), static_cast<int>(bulk.size()));
  ASSERT_GT(first, 0);
  // A zero time-out write wait returning 0 confirms the sender reports no room, the state the
  // deadline case needs.
  ASSERT_EQ(sender.Wait(false, true, false, 0), 0);

  nq::platform::ScopedManualClock clock;
  sender.SetDeadline(50);
  int sent;
  {
    ClockDriver driver(clock.clock(), 5);
    // The 4 bytes are accepted, but the wait after the send times out on the 50 ms deadline; Send
    // still returns 4 while setting SOCKET_TIMED_OUT, so the count, not the error, tells what went
    // out.
    sent = sender.Send("tail", 4);
  }
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(Socket::GetLastError(), SOCKET_TIMED_OUT);
  receiver.SetNonBlocking(true);
  std::vector<char> all(first + 4);
  // Receiving first plus four bytes with "tail" last shows the counted bytes did go out.
  EXPECT_EQ(receiver.ReceiveAll(all.data(), first + 4), first + 4);
  EXPECT_EQ(std::string(all.end() - 4, all.end()), "tail");
}

TEST(SocketIo, DatagramsBetweenLoopbackSockets) {
  Socket a, b;
  ASSERT_TRUE(a.Bind("udp$127.0.0.1:0"));
  ASSERT_TRUE(b.Bind("udp$127.0.0.1:0"));
  const std::string bPort = std::to_string(LocalPort(b));
  // SendTo takes host and service as text, and ReceiveFrom reports the sender's host and its port
  // as decimal text.
  EXPECT_EQ(a.SendTo("ping", 4, "127.0.0.1", bPort), 4);
  char buffer[16] = {};
  std::string host, service;
  EXPECT_EQ(b.ReceiveFrom(buffer, sizeof(buffer), host, service), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(service, std::to_string(LocalPort(a)));
  // A numeric address resolves to itself alone.
  EXPECT_EQ(Socket::GetHostAddresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(a.SetDscp(46));
  int dscp = 0;
  EXPECT_TRUE(a.GetDscp(&dscp));
  EXPECT_EQ(dscp, 46);
}

TEST(SocketIo, MulticastMembershipOnLoopback) {
  Socket socket;
  ASSERT_TRUE(socket.Bind("udp$0.0.0.0:0"));
  // Joining names the group and the interface address as text, and leaving uses the same pair.
  ASSERT_TRUE(socket.JoinMulticast("239.255.7.1", "127.0.0.1", 1, true));
  EXPECT_TRUE(socket.LeaveMulticast("239.255.7.1", "127.0.0.1"));
  EXPECT_FALSE(socket.LeaveMulticast("239.255.7.1", "127.0.0.1"));  // no longer a member
}

TEST(SocketSelect, KeepsOnlyReadySocketsAndWatchesAtMost64) {
  nq::platform::ScopedManualClock clock;
  // Select with no sets fails with SOCKET_INVALID_ARGUMENT, as does a set holding only a closed
  // socket.
  EXPECT_FALSE(Socket::Select(nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_INVALID_ARGUMENT);
  Socket closed;
  Socket::Set onlyClosed{&closed};
  EXPECT_FALSE(Socket::Select(&onlyClosed, nullptr, nullptr, 0));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_INVALID_ARGUMENT);

  std::vector<std::unique_ptr<Socket>> sockets;
  Socket::Set all;
  // Seventy bound sockets, more than the 64 that Select watches.
  for (int i = 0; i < 70; ++i) {
    sockets.push_back(std::make_unique<Socket>());
    ASSERT_TRUE(sockets.back()->Bind("udp$127.0.0.1:0"));
    all.push_back(sockets.back().get());
  }
  Socket sender;
  ASSERT_TRUE(sender.Bind("udp$127.0.0.1:0"));
  Socket::Address last;
  ASSERT_TRUE(sockets[69]->GetLocalAddress(last));
  ASSERT_EQ(sender.SendTo("x", 1, last), 1);
  // Makes sure the datagram has reached the 70th socket first, so the time-out below comes only
  // from that socket lying past the limit, not from delivery lag.
  ASSERT_TRUE(sockets[69]->Wait(true, false, false, 0) != 0 || WaitUntil([&] {
    return sockets[69]->Wait(true, false, false, 0) != 0;
  }));
  // The 70th socket is past the first 64: it is not watched, and the select times out on the clock.
  Socket::Set read = all;
  {
    ClockDriver driver(clock.clock(), 10);
    EXPECT_FALSE(Socket::Select(&read, nullptr, nullptr, 1000));
  }
  EXPECT_EQ(Socket::GetLastError(), SOCKET_TIMED_OUT);

  Socket::Address fifth;
  ASSERT_TRUE(sockets[4]->GetLocalAddress(fifth));
  ASSERT_EQ(sender.SendTo("y", 1, fifth), 1);
  // Select rewrites the sets it is given, so read is refilled before each call.
  read = all;
  Socket::Set write{sockets[0].get()};
  // A time-out of -1 waits without limit; on return read holds only the fifth socket, which has
  // data, and write keeps socket 0, as an idle UDP socket is writable.
  ASSERT_TRUE(Socket::Select(&read, &write, nullptr, -1));
  EXPECT_EQ(read, Socket::Set{sockets[4].get()});
  EXPECT_EQ(write, Socket::Set{sockets[0].get()});
}

// A stop signal ends a select at once, set before it or by another thread during it, with the clock
// standing still; once reset, the select waits for its sockets again.
TEST(SocketSelect, StopSignalEndsTheWait) {
  nq::platform::ScopedManualClock clock;
  nq::platform::WakeSignal stop;
  ASSERT_TRUE(stop.IsValid());
  EXPECT_FALSE(stop.IsSet());
  Socket socket;
  ASSERT_TRUE(socket.Bind("udp$127.0.0.1:0"));

  stop.Set();
  stop.Set();
  EXPECT_TRUE(stop.IsSet());
  Socket::Set read{&socket};
  Socket::Set write{&socket};
  // A set stop signal makes Select fail with SOCKET_INTERRUPTED and empties both sets, even the
  // write set whose socket is writable.
  EXPECT_FALSE(Socket::Select(&read, &write, nullptr, -1, &stop));
  EXPECT_EQ(Socket::GetLastError(), SOCKET_INTERRUPTED);
  EXPECT_TRUE(read.empty());
  EXPECT_TRUE(write.empty());
  // It stays set until reset, however often it was set.
  EXPECT_TRUE(stop.IsSet());
  stop.Reset();
  EXPECT_FALSE(stop.IsSet());
  read = {&socket};
  write = {&socket};
  // Reset, the same call returns at once on the writable socket: read is emptied, as nothing
  // arrived, and write keeps the socket.
  ASSERT_TRUE(Socket::Select(&read, &write, nullptr, -1, &stop));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(write, Socket::Set{&socket});

  std::atomic<bool> ended{false};
  // Nothing is sent to this socket, so only the stop signal can end this Select; the main thread
  // may set it before or after the waiter enters, and either order must end it.
  std::thread waiter([&] {
    Socket::Set quiet{&socket};
    ended = !Socket::Select(&quiet, nullptr, nullptr, -1, &stop) && Socket::GetLastError() == SOCKET_INTERRUPTED;
  });
  stop.Set();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  waiter.join();
}

// A second, wake signal ends a select the same way, from another thread, while the stop signal stays clear.
TEST(SocketSelect, WakeSignalEndsTheWaitToo) {
  nq::platform::ScopedManualClock clock;
  nq::platform::WakeSignal stop, wake;
  Socket socket;
  ASSERT_TRUE(socket.Bind("udp$127.0.0.1:0"));
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    Socket::Set quiet{&socket};
    // The wake signal must also empty the read set it interrupts.
    ended = !Socket::Select(&quiet, nullptr, nullptr, -1, &stop, &wake) &&
            Socket::GetLastError() == SOCKET_INTERRUPTED && quiet.empty();
  });
  wake.Set();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  waiter.join();
  EXPECT_FALSE(stop.IsSet());
  // Reset, it no longer ends the wait: the writable socket does.
  wake.Reset();
  Socket::Set write{&socket};
  ASSERT_TRUE(Socket::Select(nullptr, &write, nullptr, -1, &stop, &wake));
  EXPECT_EQ(write, Socket::Set{&socket});
}

// Records each received chunk, or "<closed>" when recv returns 0 or an error, and stops the
// dispatcher so each Run ends after one event.
class SocketEventOwner {
 public:
  void OnRead(Dispatch& dispatch, SocketReadEvent& event) {
    char buffer[64];
    const int n = static_cast<int>(::recv(event.GetFd(), buffer, sizeof(buffer), 0));
    reads.push_back(n <= 0 ? std::string("<closed>") : std::string(buffer, static_cast<size_t>(n)));
    dispatch.Stop();
  }
  std::vector<std::string> reads;
};

TEST(SocketEvents, ReadEventWakesTheDispatcher) {
  TcpPair pair;
  RunOnOwnThread([&] {
    SocketReadEvent event(pair.server.GetFd());
    SocketEventOwner owner;
    Dispatch::RegisterMember(event, &owner, &SocketEventOwner::OnRead);
    Dispatch* dispatch = Dispatch::Instance();
    std::thread peer([&] { pair.client.Send("hello", 5); });
    // Ends when the callback stops the run; the bound only guards against a broken event.
    dispatch->Run(5000);
    peer.join();
    pair.client.Close();
    // This second Run is ended by the read event the peer's close raises, which the callback
    // records as "<closed>".
    dispatch->Run(5000);
    EXPECT_EQ(owner.reads, (std::vector<std::string>{"hello", "<closed>"}));
    // Unregistered before the event and its owner leave scope.
    dispatch->Unregister(&event);
  });
}

TEST(SocketEvents, KindsAndSockets) {
  TcpPair pair;
  SocketWriteEvent write(pair.client.GetFd());
  SocketReadEvent read(pair.client.GetFd());
  SocketExceptEvent except(pair.client.GetFd());
  // A freshly connected socket is writable at once but has nothing to read and no exception.
  EXPECT_TRUE(write.IsSignalled());
  EXPECT_FALSE(read.IsSignalled());
  EXPECT_FALSE(except.IsSignalled());
  EXPECT_EQ(read.GetPollInterval(), 10u);
  EXPECT_EQ(write.GetPollInterval(), 0u);
  EXPECT_EQ(read.GetName(), "SocketReadEvent");
  int r = 0, w = 0, e = 0;
  // GetSockets puts the descriptor in the slot for the event's own kind and -1 in the other two.
  EXPECT_TRUE(write.GetSockets(&r, &w, &e));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(w, pair.client.GetFd());
  EXPECT_EQ(e, -1);
  EXPECT_TRUE(except.GetSockets(&r, &w, &e));
  EXPECT_EQ(e, pair.client.GetFd());
  EXPECT_EQ(w, -1);

  SocketReadEvent none(-1);
  EXPECT_FALSE(none.IsSignalled());
  r = w = e = 7;
  // With descriptor -1 GetSockets fails and leaves the outputs untouched, as r still holding 7
  // shows.
  EXPECT_FALSE(none.GetSockets(&r, &w, &e));
  EXPECT_EQ(r, 7);
}

}  // namespace
