// IOSourceSink: the message endpoint at the local end of one byte-stream connection, a source and a sink at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "framework/Sink.h"
#include "framework/Source.h"
#include "protocol/Message.h"
#include "runtime/Dispatch.h"
#include "runtime/Event.h"

namespace nq {

// Why an endpoint failed; 0 while it has not.
enum EndpointError : int32_t {
  NoError = 0,
  Disconnected = 1,
  InputFailure = 2,
  OutputFailure = 3,
  InputTimedOut = 4,
  OutputTimedOut = 5,
  InputOverflowed = 6,
  OutputOverflowed = 7,
  UnknownError = 8,
};

// Writes the text of an endpoint error code ("Disconnected", "Input failure", ...).
std::ostream& ErrorText(std::ostream& out, int32_t code);
std::string ErrorText(int32_t code);

// Requests and responses travel both ways over the connection:
//  - as a sink it writes requests of local sources to the peer (with a CSeq of its own numbering) and
//    hands the peer's answers back to those sources;
//  - as a source it issues the peer's requests into the local node and writes the answers back.
// The transport (reading, writing, readiness events) is a subclass's. Everything runs on the thread
// whose Dispatch the endpoint registers its events with; nothing is locked.
//
// The owner registers GetErrorEvent() with its Dispatch, calls Start, and on the event reads GetError:
// an error leaves the endpoint started but deaf (nothing watched) until the owner stops it.
class IOSourceSink : public Source, public Sink {
 public:
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  static constexpr uint32_t kDefaultReadSize = 120000;
  // Sessions the peer's requests may hold on one connection at once, one per "Channel" value (the
  // connection's own included); a request that would make one more is refused 503 and nothing is kept.
  static constexpr size_t kMaxPeerSessions = 16;

  IOSourceSink();
  ~IOSourceSink() override;

  virtual std::string GetName() const { return name_; }
  AsyncEvent* GetErrorEvent() { return errorEvent_; }
  // Stores the error and its text; a non-zero code unwatches input and output and sets the error event
  // (delivered by the Dispatch on its next pass, never at once).
  virtual void SetError(int32_t code, const std::string& text);
  int32_t GetError() const { return error_; }
  const std::string& GetErrorText() const { return errorText_; }
  // "raw" or "ssl".
  virtual std::string GetTransport() const = 0;

  // Watches input (and arms the time-outs of a stream transport). False when started already.
  virtual bool Start();
  // Empties the buffers, watches nothing, cancels and frees every request issued for the peer, and
  // frees this endpoint's sessions. Nothing happens when not started.
  virtual void Stop();
  bool IsStarted() const { return started_; }

  // Time-outs [ms] of a connection without traffic in either direction; -1 (the default) none.
  void SetInputTimeout(int32_t ms) { inputTimer_.SetInterval(ms); }
  void SetOutputTimeout(int32_t ms) { outputTimer_.SetInterval(ms); }
  int32_t GetInputTimeout() const { return inputTimer_.GetInterval(); }
  int32_t GetOutputTimeout() const { return outputTimer_.GetInterval(); }
  // Most bytes of unparsed input / of queued output; kNoLimit for none.
  void SetInputLimit(uint32_t bytes) { inputLimit_ = bytes; }
  uint32_t GetInputLimit() const { return inputLimit_; }
  void SetOutputLimit(uint32_t bytes) { outputLimit_ = bytes; }
  uint32_t GetOutputLimit() const { return outputLimit_; }
  void SetReadSize(uint32_t bytes) { readSize_ = bytes == 0 ? 1 : bytes; }
  uint32_t GetReadSize() const { return readSize_; }

  // Watching the transport's events. A direction held by the TLS layer is left alone.
  bool WatchInput();
  bool UnwatchInput();
  bool WatchOutput();
  bool UnwatchOutput();
  bool IsInputHeld() const { return inputHeld_; }
  bool IsOutputHeld() const { return outputHeld_; }
  void SetInputHeld(bool held) { inputHeld_ = held; }
  void SetOutputHeld(bool held) { outputHeld_ = held; }

  // Reads once from the transport and handles every whole message the input then holds.
  virtual bool ReadInput();
  // Queues a message or bytes for the transport. False (error 7 raised) when the output limit would be
  // passed.
  virtual bool Send(const protocol::Response& response);
  virtual bool Send(const protocol::Request& request);
  virtual bool Send(const uint8_t* data, int32_t size);

  uint32_t GetInputSize() const { return static_cast<uint32_t>(input_.size()); }
  uint32_t GetInputSpace() const;
  bool IsInputEmpty() const { return input_.empty(); }
  bool IsInputFull() const { return GetInputSpace() == 0; }
  void ClearInput() { input_.clear(); }
  uint32_t GetOutputSize() const { return static_cast<uint32_t>(output_.size()); }
  uint32_t GetOutputSpace() const;
  bool IsOutputEmpty() const { return output_.empty(); }
  bool IsOutputFull() const { return GetOutputSpace() == 0; }
  void ClearOutput();

  // The connection's address texts (numeric); false when the transport has none.
  virtual bool GetRemoteAddress(std::string&) const { return false; }
  virtual bool GetRemotePort(std::string&) const { return false; }
  virtual bool GetRemoteHost(std::string&) const { return false; }
  virtual bool GetLocalHost(std::string&) const { return false; }
  virtual bool GetLocalAddress(std::string&) const { return false; }
  virtual bool GetLocalPort(std::string&) const { return false; }
  // True when a message may arrive in pieces over several reads (the rest of a partial message is kept).
  virtual bool IsStream() const { return false; }
  virtual bool IsReserved() const { return false; }

  const std::string& GetSessionId() const { return sessionId_; }

  // The text of a message as the trace shows it: credentials ("Nq", "Authorization" and
  // "Proxy-Authorization" values) hidden, a binary body replaced.
  static std::string DumpText(const protocol::Request& request);
  static std::string DumpText(const protocol::Response& response);

 protected:
  // The transport's readiness events; null for none (also while a subclass is being destroyed).
  virtual Event* GetInputEvent() { return nullptr; }
  virtual Event* GetOutputEvent() { return nullptr; }
  // Bytes read, 0 when none (the transport raises its errors itself).
  virtual int32_t Read(uint8_t* buffer, int32_t size) = 0;
  // Bytes taken, 0 when none.
  virtual int32_t Write(const uint8_t* data, int32_t size) = 0;

  virtual void OnErrorChanged(bool failed);
  // Parses one message from the front of the input; the input is untouched when it holds no whole one.
  bool Parse(protocol::Response& response);
  bool Parse(protocol::Request& request);

  // Sorting and handling of what the peer sent.
  virtual void OnResponseRead(protocol::Response& response);
  virtual void OnRequestRead(protocol::Request& request);
  virtual void ReceiveRequest(protocol::Request& request);
  virtual void ReceiveKeepalive(protocol::Request& request);
  virtual void ReceiveCancel(protocol::Request& request);
  virtual void ReceiveRedirect(protocol::Response& response);
  virtual void ReceiveUpdate(protocol::Response& response);
  virtual void ReceiveResponse(protocol::Response& response);

  // The local answers to requests issued for the peer (source side).
  void OnRedirect(protocol::Request* request, const protocol::Url& newUrl) override;
  void OnUpdate(protocol::Request* request, protocol::Response* response) override;
  void OnResponse(protocol::Request* request, protocol::Response* response) override;
  // Local requests to the peer (sink side).
  void OnRequest(Source* source, protocol::Request* request) override;
  void OnKeepalive(Source* source, protocol::Request* request) override;
  void OnCancel(Source* source, protocol::Request* request) override;

  void TraceRequest(const std::string& prefix, const protocol::Request& request) const;
  void TraceResponse(const std::string& prefix, const protocol::Response& response,
                     const protocol::Request* request) const;

 private:
  template <typename Message>
  bool ParseMessage(Message& message);
  template <typename Message>
  bool SendMessage(const Message& message);
  void OnReadable(Dispatch& dispatch, Event& event);
  void OnWritable(Dispatch& dispatch, Event& event);
  void OnInputTimeout(Dispatch& dispatch, TimerEvent& event);
  void OnOutputTimeout(Dispatch& dispatch, TimerEvent& event);
  void RearmTimers();
  // Writes the local answer to a peer request and frees the copy.
  void FinishPeerRequest(protocol::Request* request);
  void StopEndpoint();

  std::string name_;
  int32_t error_ = NoError;
  std::string errorText_;
  AsyncEvent* errorEvent_;  // owned
  bool started_ = false;
  TimerEvent inputTimer_;
  TimerEvent outputTimer_;
  bool inputHeld_ = false;   // set and cleared by the TLS layer
  bool outputHeld_ = false;  // set and cleared by the TLS layer
  uint32_t inputLimit_ = kNoLimit;
  uint32_t outputLimit_ = kNoLimit;
  uint32_t readSize_ = kDefaultReadSize;
  std::string input_;          // received, not yet parsed
  std::string output_;         // queued for the transport
  uint32_t outputOffset_ = 0;  // leading bytes of output_ the transport has taken
  std::vector<uint8_t> scratch_;
  // The copies made of the peer's requests, owned from their arrival until their local answer is
  // written, the peer cancels them or the endpoint stops.
  std::set<protocol::Request*> copies_;
  std::string sessionId_;
  uint32_t nextCSeq_ = 1;  // of the next request sent to the peer
};

}  // namespace nq
