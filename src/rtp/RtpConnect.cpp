// The UDP/TCP connection race: session creation and binding, the staggered start, the race handlers and
// the hand-over of the winner.
#include "rtp/RtpConnect.h"

#include "platform/Clock.h"
#include "runtime/Allocator.h"
#include "runtime/Socket.h"
#include "runtime/Trace.h"

namespace nq {

// Deletes whichever sessions the members still hold; GetSession clears only the loser's member, so
// the winner is among them.
RtpConnect::~RtpConnect() {
  NQ_ALLOCATOR.Delete(udp_session);
  NQ_ALLOCATOR.Delete(tcp_session);
}

const char* RtpConnect::StateName(int32_t state) {
  switch (state) {
    case NONE:
      return "NONE";
    case CONNECTING:
      return "CONNECTING";
    case CONNECTED:
      return "CONNECTED";
    case CONNECTION_FAILED:
      return "CONNECTION_FAILED";
    default:
      return "UNKNOWN";
  }
}

// Port settings are cleared first; a kind the protocol leaves out gets no session here, and
// Connect then ignores its locator.
bool RtpConnect::Initialize(const std::string& protocol, int dscp) {
  TRACE_LOG(TRACE_DEBUG2, "Initialize(" << protocol << ", " << dscp << ")");
  udp_ports.set = false;
  tcp_ports.set = false;
  std::string udp;
  std::string tcp;
  // Empty or auto races both kinds; plain udp or tcp allows one; anything else is parsed as a
  // socket parameter whose socket type picks the kind.
  if (protocol.empty() || protocol == "auto") {
    udp = "udp$";
    tcp = "tcp$";
  } else if (protocol == "udp") {
    udp = "udp$";
  } else if (protocol == "tcp") {
    tcp = "tcp$";
  } else {
    std::string host;
    uint16_t port = 0;
    int family = 0;
    int socketType = 0;
    int subtype = 0;
    if (!Socket::GetParameterInfo(protocol, host, port, family, socketType, subtype)) {
      TRACE_LOG(TRACE_DEBUG2, "Socket::GetParameterInfo(" << protocol << ") failed!");
      return false;
    }
    if (socketType == SOCKET_TYPE_DATAGRAM) {
      udp = protocol;
    } else if (socketType == SOCKET_TYPE_STREAM) {
      tcp = protocol;
    } else {
      TRACE_LOG(TRACE_DEBUG2, "Invalid type = " << socketType);
      return false;
    }
  }
  if (!udp.empty()) {
    udp_session = NQ_ALLOCATOR.New<rtp_Session>();
    // A UDP failure returns at once, before any TCP session is created.
    if (!udp_session->InitializeSockets(dscp, SOCKET_TYPE_DATAGRAM, udp, &udp_ports)) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to initialize UDP sockets, dscp = " << dscp << ", iface = " << udp);
      return false;
    }
  }
  if (!tcp.empty()) {
    tcp_session = NQ_ALLOCATOR.New<rtp_Session>();
    if (!tcp_session->InitializeSockets(dscp, SOCKET_TYPE_STREAM, tcp, &tcp_ports)) {
      TRACE_LOG(TRACE_DEBUG2, "Unable to initialize TCP sockets, dscp = " << dscp << ", iface = " << tcp);
      return false;
    }
  }
  return true;
}

std::string RtpConnect::AddOptions(const std::string& locator, int dscp) {
  // dscp 0 adds nothing. Example: host:5004 with dscp 46 becomes host:5004(ttl=255,dscp=46);
  // host(a=1) becomes host(a=1,ttl=255,dscp=46).
  if (dscp == 0) return locator;
  const std::string options = "ttl=255,dscp=" + std::to_string(dscp);
  // Options the locator carries already and the race's go into one group.
  if (!locator.empty() && locator.back() == ')' && locator.find('(') != std::string::npos)
    return locator.substr(0, locator.size() - 1) + "," + options + ")";
  return locator + "(" + options + ")";
}

void RtpConnect::Start(rtp_Session* session, const std::string& locator, bool tcp, const std::string& key,
                       const std::string& type, const std::string& rtspSessionId, bool uniport, int priority,
                       rtp_Session::Callback* callback) {
  // Stored under the session's sources_lock; a null callback keeps the one already set.
  if (callback != nullptr) {
    SingleLock lock(&session->sources_lock);
    session->callback = callback;
  }
  // Set before Start so a result reported by the started session reaches this object's handlers.
  session->connect_callback = this;
  rtp_SessionParameters param;
  param.server = locator;
  param.key = key;
  param.type = type;
  param.rtsp_session_id = rtspSessionId;
  // TCP always runs uniport; the argument only matters for UDP.
  param.uniport = tcp ? true : uniport;
  param.tcp = tcp;
  param.priority = priority;
  session->Start(param);
  TRACE_LOG(TRACE_DEBUG2, (tcp ? " TCP" : " UDP") << " connection in process! " << static_cast<const void*>(session));
}

void RtpConnect::Connect(std::string tcpLocator, std::string udpLocator, std::string iface, const std::string& key,
                         const std::string& type, const std::string& rtspSessionId, bool uniport, int dscp,
                         int priority, rtp_Session::Callback* callback) {
  if (iface == "auto") iface.clear();
  // A locator counts only for a kind whose session exists.
  if (udp_session == nullptr) udpLocator.clear();
  if (tcp_session == nullptr) tcpLocator.clear();
  if (!udpLocator.empty()) {
    udpLocator = AddOptions(udpLocator, dscp);
    // Both states become CONNECTING before either session starts, so a UDP result during the head
    // start sees TCP still pending and does not end the race.
    udp_state = CONNECTING;
  }
  if (!tcpLocator.empty()) {
    tcpLocator = AddOptions(tcpLocator, dscp);
    tcp_state = CONNECTING;
  }
  TRACE_LOG(TRACE_INFO, " UDP Host = " << udpLocator);
  TRACE_LOG(TRACE_INFO, " TCP Host = " << tcpLocator);
  if (!udpLocator.empty()) {
    Start(udp_session, udpLocator, false, key, type, rtspSessionId, uniport, priority, callback);
    // UDP gets a head start of kTcpHeadStartMs; this call blocks the calling thread for that time.
    platform::SleepMs(kTcpHeadStartMs);
  }
  if (!tcpLocator.empty())
    Start(tcp_session, tcpLocator, true, key, type, rtspSessionId, uniport, priority, callback);
}

// Both kinds report under state_mutex, so their updates never interleave. The first success wins;
// a failure ends the race only when the other kind is NONE or CONNECTION_FAILED.
void RtpConnect::OnResult(bool tcp, bool connected) {
  SingleLock lock(&state_mutex);
  int32_t& own = tcp ? tcp_state : udp_state;
  const int32_t other = tcp ? udp_state : tcp_state;
  own = connected ? CONNECTED : CONNECTION_FAILED;
  TRACE_LOG(TRACE_DEBUG2, " On" << (tcp ? "Tcp" : "Udp") << (connected ? "Success" : "Fail") << "("
                                << (tcp ? "udp_state" : "tcp_state") << " = " << StateName(other) << ")");
  if (connected) {
    if (other == CONNECTED) return;  // the other kind has won already
    chosen_session = tcp ? tcp_session : udp_session;
    success = true;
    connected_point.Set(true);
    return;
  }
  // Example: UDP fails while TCP is CONNECTING: nothing happens; when TCP then fails it sees
  // CONNECTION_FAILED and reports failure. With only UDP started, tcp_state is NONE and a UDP
  // failure reports at once.
  if (other == CONNECTING || other == CONNECTED) return;
  success = false;
  connected_point.Set(true);
}

void RtpConnect::OnTcpSuccess(rtp_Session*) { OnResult(true, true); }
void RtpConnect::OnTcpFail(rtp_Session*) { OnResult(true, false); }
void RtpConnect::OnUdpSuccess(rtp_Session*) { OnResult(false, true); }
void RtpConnect::OnUdpFail(rtp_Session*) { OnResult(false, false); }

rtp_Session* RtpConnect::GetSession() {
  rtp_Session* winner = nullptr;
  {
    SingleLock lock(&state_mutex);
    // Null both before any success and after a race that failed.
    winner = chosen_session;
  }
  if (winner == nullptr) {
    TRACE_LOG(TRACE_ERROR, " No connection! ");
    return nullptr;
  }
  // The loser's thread may still be connecting or reporting: its destructor stops and joins it, outside
  // the state lock that its report would wait for.
  const bool tcp = winner == tcp_session;
  // The loser is the other member, already null when that kind was never created.
  rtp_Session*& loser = tcp ? udp_session : tcp_session;
  NQ_ALLOCATOR.Delete(loser);
  loser = nullptr;
  TRACE_LOG(TRACE_DEBUG2, (tcp ? " TCP connected! " : " UDP connected! ") << static_cast<const void*>(winner));
  return winner;
}

}  // namespace nq
