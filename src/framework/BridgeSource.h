// nq::BridgeSource, the client of the RTSP-style control session with the audio bridge (SETUP, keepalive
// PING, TEARDOWN and the other session requests), and nq::AudioBridgeSource, its audio requests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "framework/BridgeSetup.h"
#include "framework/Source.h"
#include "protocol/Fields.h"
#include "protocol/Message.h"
#include "protocol/Url.h"
#include "runtime/Event.h"

namespace nq {

// The session with one audio bridge. Every request goes to the bridge URL given to Setup through the
// calling thread's node. Used on one thread, the one that owns the node (the event loop): requests,
// answers, the keepalive timer and its callback all run there, through that thread's Dispatch.
//
// A request fails with the status and reason of its answer, readable through GetStatus and GetReason;
// every failure but 418 signals the error event (GetErrorEvent). A bridge that never answers fails a
// request after its time-out with 408 "Request Timeout".
class BridgeSource : public Source {
 public:
  using Headers = std::map<std::string, std::string>;

  static constexpr int kKeepaliveMs = 30000;
  static constexpr int kPingTimeoutSeconds = 60;
  // [s] the bound on every other request: a bridge that accepts the connection and never answers
  // cannot hang connecting, disconnecting or a control document.
  static constexpr int kRequestTimeoutSeconds = 10;

  BridgeSource();
  // Tears the session down locally: no request is sent.
  ~BridgeSource() override;
  BridgeSource(const BridgeSource&) = delete;
  BridgeSource& operator=(const BridgeSource&) = delete;

  // The generic ready-made requests of the source stay reachable beside the bridge's own.
  using Source::Ping;
  using Source::Setup;

  // What the last successful SETUP gave; empty (false) while not set up.
  virtual protocol::Url GetTargetUrl() const { return targetUrl_; }
  virtual TransportLocator GetTcpLocator() const { return tcpLocator_; }
  virtual TransportLocator GetUdpLocator() const { return udpLocator_; }
  virtual std::string GetSession() const { return sessionId_; }
  virtual bool IsSinglePortGranted() const { return singlePortGranted_; }

  // Sends SETUP to url offering the ports that are set (either pointer may be null). credential is the
  // meeting credential for the "Nq" descriptor (empty: no "Nq"); it is never traced. singleport asks for
  // single-port UDP. extra header fields replace those of the same name. False when the bridge refused,
  // did not answer in time, or named no usable transport ("No usable transport in SETUP reply").
  virtual bool Setup(const protocol::Url& url, const LocalPorts* udp, const LocalPorts* tcp,
                     const std::string& credential, bool singleport, const Headers& extra = Headers());
  // Setup with the ports of one local socket parameter text ("udp$host:port": data port and port + 1).
  virtual bool ParseAddress(const protocol::Url& url, const std::string& localAddress, const std::string& credential,
                            bool singleport, const Headers& extra = Headers());
  // Ends the session: cancels what is pending, forgets the locators and the session id, stops the
  // keepalive, and sends TEARDOWN unless localOnly. True at once when not set up.
  virtual bool Teardown(bool localOnly);
  virtual bool IsSetUp() const { return setUp_; }
  virtual bool Play();
  virtual bool IsPlaying() const { return playing_; }
  virtual bool Record();
  virtual bool IsRecording() const { return recording_; }
  virtual bool Pause();
  virtual bool IsPaused() const { return paused_; }
  // SET_PARAMETER with the text/parameters body "name: value" CR LF; the value is kept under the name.
  virtual bool SetParameter(const std::string& name, const std::string& value);
  // The value kept under name; empty when none.
  virtual std::string GetParameter(const std::string& name);
  virtual bool GetParameter(const std::string& name, std::string& value);
  // With refresh, asks the bridge first (GET_PARAMETER); fields gets the header of its last answer.
  virtual bool GetParameter(const std::string& name, std::string& value, protocol::Fields& fields, bool refresh);
  virtual bool Ping();
  virtual void SetPingTimeout(int seconds) { pingTimeoutSeconds_ = seconds; }
  virtual int GetPingTimeout() const { return pingTimeoutSeconds_; }
  virtual void SetKeepaliveInterval(int seconds);
  virtual int GetKeepaliveInterval() const;
  // Issues a request this source made; timeoutSeconds -1 means the bound kRequestTimeoutSeconds.
  virtual bool Send(protocol::Request* request, int timeoutSeconds);

  // Signalled when the request of that kind succeeded; cleared when the next one is sent.
  AsyncEvent& SetupEvent() { return setupDone_; }
  AsyncEvent& TeardownEvent() { return teardownDone_; }
  AsyncEvent& PlayEvent() { return playDone_; }
  AsyncEvent& RecordEvent() { return recordDone_; }
  AsyncEvent& PauseEvent() { return pauseDone_; }
  AsyncEvent& SetParameterEvent() { return setParameterDone_; }
  AsyncEvent& GetParameterEvent() { return getParameterDone_; }
  AsyncEvent& PingEvent() { return pingDone_; }

  // Every final answer to a request of this source.
  void OnResponse(protocol::Request* request, protocol::Response* response) override;
  // Cancels the request; one this source made is freed.
  bool Cancel(protocol::Request* request) override;

 protected:

  // SETUP succeeded with a usable transport: keeps the locators and the session, starts the keepalive.
  virtual void SetTransportLocators(const SetupReply& reply);
  virtual void OnSetupFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnTeardownDone();
  virtual void OnTeardownFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnPlayDone();
  virtual void OnPlayFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnRecordDone();
  virtual void OnRecordFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnPauseDone();
  virtual void OnPauseFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnParameterSet(const std::string& name, const std::string& value);
  virtual void OnSetParameterFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnParameterGot(const std::string& name, const std::string& value);
  virtual void OnGetParameterFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnPingDone();
  virtual void OnPingFailed(const protocol::Status& status, const protocol::Reason& reason);
  virtual void OnSetupResponse(protocol::Response* response);
  virtual void OnTeardownResponse(protocol::Response* response);
  virtual void OnPlayResponse(protocol::Response* response);
  virtual void OnRecordResponse(protocol::Response* response);
  virtual void OnPauseResponse(protocol::Response* response);
  virtual void OnSetParameterResponse(protocol::Response* response);
  virtual void OnGetParameterResponse(protocol::Response* response);
  virtual void OnPingResponse(protocol::Response* response);

  std::map<std::string, std::string> parameters_;  // by name: set by SET_PARAMETER, read by GET_PARAMETER

 private:
  // A request of this source to the bridge URL, with "Session" unless it is a SETUP; owned (ownRequests_).
  protocol::Request* NewRequest(const protocol::Method& method);
  void FreeRequest(protocol::Request* request);
  void OnKeepaliveTimer(Dispatch& dispatch, TimerEvent& timer);
  void StartKeepalive();
  void StopKeepalive();
  static bool IsSuccess(const protocol::Response* response);

  protocol::Url targetUrl_;
  LocalPorts udpPorts_;  // copies of the ports given to the last Setup
  LocalPorts tcpPorts_;
  TransportLocator tcpLocator_;
  TransportLocator udpLocator_;
  bool singlePortGranted_ = false;
  std::string sessionId_;
  bool setUp_ = false;
  bool playing_ = false;
  bool recording_ = false;
  bool paused_ = false;
  AsyncEvent setupDone_;
  AsyncEvent teardownDone_;
  AsyncEvent playDone_;
  AsyncEvent recordDone_;
  AsyncEvent pauseDone_;
  AsyncEvent setParameterDone_;
  AsyncEvent getParameterDone_;
  AsyncEvent pingDone_;
  int pingTimeoutSeconds_ = kPingTimeoutSeconds;
  TimerEvent keepaliveTimer_{kKeepaliveMs};
  std::set<protocol::Request*> ownRequests_;  // made by NewRequest, freed after their final answer
  protocol::Fields parameterFields_;          // header of the last successful GET_PARAMETER answer
};

// The bridge client of the audio engine: the stream requests it sends as SET_PARAMETERs. Each returns
// true when the bridge answered 2xx.
class AudioBridgeSource : public BridgeSource {
 public:
  AudioBridgeSource() = default;
  ~AudioBridgeSource() override = default;

  // "repeat_mode: off".
  bool SetRepeatModeOff();
  // "create_stream: 0": the bridge's stream 0, which the other requests name.
  bool CreateStream();
  // "modify_stream: 0 <stream id> <volume>": the bridge's gain 0..512 for that stream.
  bool ModifyStream(uint32_t streamId, int32_t volume);
  // "set_encoding: 0 <name>"; a name that is not a valid audio format name is refused without sending.
  bool SetEncoding(const std::string& encodingName);
  // The bridge repeats every stream ("repeat_mode" is "on").
  virtual bool IsRepeatMode();
  // The bridge mixes the streams: set up and not repeating.
  virtual bool IsCompositing();
};

}  // namespace nq
