// Helpers for the end-to-end audio tests: a session owner that feeds the received packets into a receive
// codec. The echoing bridge on the other end is the test bridge.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "audio/codec/RxCodec.h"
#include "rtp/rtp_Session.h"
#include "runtime/BufferPool.h"

namespace mainroad {

// The session's owner on the receive side, as the engine controller is: every RTP packet goes into the
// one receive codec under a lock that the playout side takes as well.
class ReceiveSide : public rtp_Session::Callback, public rtp_Session::ConnectCallback {
 public:
  explicit ReceiveSide(const nq::audio::AudioFormat& output) : rx_(output) {}

  void OnSourceCreated(uint32_t ssrc, bool isLocal) override {
    if (!isLocal && ssrc == 0) mixedStream_.store(true);
  }
  void OnRtpPacket(Buffer* packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rx_.Push(static_cast<int>(packet->length_), packet->buffer_))
        ++pushed_;
      else
        ++refused_;
    }
    Buffer::Free(packet);
  }
  void OnTcpSuccess(rtp_Session*) override { connected_.store(true); }
  void OnUdpSuccess(rtp_Session*) override { connected_.store(true); }
  void OnTcpFail(rtp_Session*) override { failed_.store(true); }
  void OnUdpFail(rtp_Session*) override { failed_.store(true); }

  // One playout block.
  void Pull(AudioQueue& destination, int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    rx_.Pull(destination, frames, false);
  }
  std::string EncodingName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rx_.EncodingName();
  }
  bool IsInvalid() { return rx_.IsInvalid(); }

  bool Connected() const { return connected_.load(); }
  bool Failed() const { return failed_.load(); }
  bool HasMixedStream() const { return mixedStream_.load(); }
  int Pushed() const { return pushed_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  std::mutex mutex_;
  RxCodec rx_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> mixedStream_{false};
  std::atomic<int> pushed_{0};
  std::atomic<int> refused_{0};
};

}  // namespace mainroad
