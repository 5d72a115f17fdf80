// nq::RtpConnect: the connection race that opens the media connection to the bridge over UDP and TCP
// (TCP started 150 ms after UDP) and keeps the session that connects first.
#pragma once

#include <string>

#include "rtp/rtp_Session.h"
#include "runtime/Mutex.h"

namespace nq {

class RtpConnect : public rtp_Session::ConnectCallback {
 public:
  enum TransportState : int32_t {
    NONE = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    CONNECTION_FAILED = 3,
  };
  static constexpr int kTcpHeadStartMs = 150;

  RtpConnect() = default;
  // Destroys (stopping their threads first) the sessions it still holds, the winner included: the owner
  // stops using the winner before it destroys the race.
  ~RtpConnect() override;
  RtpConnect(const RtpConnect&) = delete;
  RtpConnect& operator=(const RtpConnect&) = delete;

  // Chooses the kinds from the protocol setting ("", "auto", "udp", "tcp" or a socket parameter text
  // whose type selects one kind and gives its bind text), creates their sessions and binds their sockets.
  bool Initialize(const std::string& protocol, int dscp);
  // Starts the sessions of the locators given (UDP first); callback is the report interface of the
  // winning session and may be null.
  void Connect(std::string tcpLocator, std::string udpLocator, std::string iface, const std::string& key,
               const std::string& type, const std::string& rtspSessionId, bool uniport, int dscp, int priority,
               rtp_Session::Callback* callback);
  // The winner, or null; frees the other session.
  rtp_Session* GetSession();

  // The race handlers, called on the sessions' threads.
  void OnTcpSuccess(rtp_Session* session) override;
  void OnTcpFail(rtp_Session* session) override;
  void OnUdpSuccess(rtp_Session* session) override;
  void OnUdpFail(rtp_Session* session) override;

  // The locator with the race's options "(ttl=255,dscp=N)" (none for dscp 0), merged into the options
  // group the locator already has.
  static std::string AddOptions(const std::string& locator, int dscp);
  static const char* StateName(int32_t state);

  rtp_Session* GetUdpSession() const { return udp_session; }
  rtp_Session* GetTcpSession() const { return tcp_session; }

  // Read by the owner: set when the race is decided.
  AsyncPoint connected_point;
  // Guards the states, success and chosen_session.
  Mutex state_mutex;
  bool success = false;
  LocalPorts udp_ports;
  LocalPorts tcp_ports;

 private:
  void OnResult(bool tcp, bool connected);
  void Start(rtp_Session* session, const std::string& locator, bool tcp, const std::string& key,
             const std::string& type, const std::string& rtspSessionId, bool uniport, int priority,
             rtp_Session::Callback* callback);

  rtp_Session* udp_session = nullptr;  // owned
  rtp_Session* tcp_session = nullptr;  // owned
  rtp_Session* chosen_session = nullptr;
  int32_t udp_state = NONE;
  int32_t tcp_state = NONE;
};

}  // namespace nq
