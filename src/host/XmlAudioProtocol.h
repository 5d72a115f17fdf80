// XmlAudioProtocol: the engine as the host sees it — builds and connects the controller, applies root documents, sends its events as XML.
#pragma once

#include <cstdint>
#include <string>

#include "engine/NQAudioController.h"
#include "host/AudioEventWriter.h"
#include "host/HostDocuments.h"
#include "host/NQProtocol.h"
#include "runtime/Mutex.h"

class XmlAudioProtocol : public NQProtocol, public NQAudioController::Callback {
 public:
  // Starts the notification thread, builds the controller and connects it; a failed connect leaves
  // IsConnected false and GetLastError telling why. Event-loop thread.
  XmlAudioProtocol(int priority, AudioStatusCallback statusCallback, std::string url, std::string rtpProtocol,
                   std::string proxy, std::string siteName, std::string email, std::string meetingCredential,
                   std::string encryptionType, int32_t dscp, bool singleport);
  // Disconnects, then takes the controller and the notification thread down. Event-loop thread.
  ~XmlAudioProtocol() override;

  // Why the last control document failed (its step and reason) until the next one applies; else the
  // reason text of the bridge's last response. Any thread.
  std::string GetLastError() override;
  bool GetRoot(nq::protocol::Xml& document) override;
  bool SetRoot(nq::protocol::Xml& document) override;

  // NQAudioController::Callback: every event becomes one notification.
  void OnOutputMeter(int32_t level) override { events_.OnOutputMeter(level); }
  void OnInputMeter(int32_t level) override { events_.OnInputMeter(level); }
  void OnStreamAdded(uint32_t id) override { events_.OnStreamAdded(id); }
  void OnStreamRemoved(uint32_t id) override { events_.OnStreamRemoved(id); }
  void OnRxLoss(uint32_t id, int32_t loss) override { events_.OnRxLoss(id, loss); }
  void OnTxLoss(uint32_t id, int32_t loss) override { events_.OnTxLoss(id, loss); }
  void OnStreamAmplitude(uint32_t id, int32_t amplitude) override { events_.OnStreamAmplitude(id, amplitude); }
  void OnSiteChanged(uint32_t id, const char* siteName, const char* email) override {
    events_.OnSiteChanged(id, siteName, email);
  }
  void OnConditions(rtp_Session::NetworkConditions conditions) override { events_.OnConditions(conditions); }
  void OnPlaybackProgress(int64_t durationMs, int64_t offsetMs) override {
    events_.OnPlaybackProgress(durationMs, offsetMs);
  }
  void OnDisconnected(const char* reason) override { events_.OnDisconnected(reason); }

 private:
  // Both keep a reference to controller_, which is declared last: it is destroyed first, while the
  // event memory its threads may still report into exists.
  nq::host::AudioEventWriter<NQAudioController, NetworkStatistics, StreamInfo> events_;
  nq::host::ControlDocumentHandler<NQAudioController> control_;  // event-loop thread only
  Mutex controlErrorMutex_;
  std::string controlError_;  // control_'s error after the last document; guarded by controlErrorMutex_
  NQAudioController controller_;
};
