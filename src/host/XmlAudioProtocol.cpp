// XmlAudioProtocol: construction and connect, destruction, and the root documents handed to the controller.
#include "host/XmlAudioProtocol.h"

#include <utility>

XmlAudioProtocol::XmlAudioProtocol(int priority, AudioStatusCallback statusCallback, std::string url,
                                   std::string rtpProtocol, std::string proxy, std::string siteName, std::string email,
                                   std::string meetingCredential, std::string encryptionType, int32_t dscp,
                                   bool singleport)
    : NQProtocol(priority, statusCallback),
      events_(&controller_, [this](const char* name, const char* xml) { Notify(name, xml); }),
      control_(&controller_) {
  // The callback is set before Connect, so events raised while connecting already become
  // notifications through events_.
  controller_.SetCallback(this);
  ConnectionInfo info;
  info.url = std::move(url);
  info.rtpProtocol = std::move(rtpProtocol);
  info.proxy = std::move(proxy);
  info.siteName = std::move(siteName);
  info.email = std::move(email);
  info.meetingCredential = std::move(meetingCredential);
  info.encryptionType = std::move(encryptionType);
  info.dscp = dscp;
  // Fixed values, not taken from the caller.
  info.bridgeFieldEnabled = 1;
  info.inputShmid = 0;
  info.outputShmid = 0;
  info.singleport = singleport;
  // A false result leaves IsConnected false; GetLastError then reports the controller's last
  // reason.
  connected_ = controller_.Connect(std::move(info));
}

XmlAudioProtocol::~XmlAudioProtocol() {
  // Disconnect runs while the callback is still set, so its events can still reach the host.
  controller_.Disconnect();
  // The device threads live until the controller is gone: no late report reaches a half-destroyed object.
  controller_.SetCallback(nullptr);
}

std::string XmlAudioProtocol::GetLastError() {
  {
    SingleLock lock(&controlErrorMutex_);
    // A control document's error wins; it is copied out under the lock, so the caller never holds
    // a reference to the guarded string.
    if (!controlError_.empty()) return controlError_;
  }
  std::string reason;
  controller_.GetLastErrorReason(reason);
  return reason;
}

bool XmlAudioProtocol::GetRoot(nq::protocol::Xml& document) {
  return nq::host::BuildRootDocument(controller_, document);
}

bool XmlAudioProtocol::SetRoot(nq::protocol::Xml& document) {
  // Apply runs without the lock, so GetLastError on another thread never waits for a document
  // being applied.
  const bool applied = control_.Apply(document);
  SingleLock lock(&controlErrorMutex_);
  // Overwritten after every document, so the next one replaces an earlier failure's text.
  controlError_ = control_.LastError();
  return applied;
}
