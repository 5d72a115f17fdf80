// nqaudDllEventLoop: start and end hooks, the root messages, and the control-document wait with its time-out.
#include "host/nqaudDllEventLoop.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "framework/NodeSink.h"
#include "host/XmlAudioProtocol.h"
#include "platform/Clock.h"
#include "platform/Sockets.h"
#include "protocol/Xml.h"
#include "runtime/Allocator.h"
#include "runtime/Dispatch.h"
#include "runtime/Trace.h"

using nq::protocol::Xml;

namespace {
constexpr int kTickMs = 100;
constexpr int kNotificationPriority = 2;

// The socket library is started once per process, as the first loop starts; never a second time.
void StartSocketsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { nq::platform::SocketStartup(1, 1); });
}
}  // namespace

nqaudDllEventLoop::nqaudDllEventLoop() = default;

nqaudDllEventLoop::~nqaudDllEventLoop() {
  // The hooks use this object's members: end the thread while they exist.
  MessageThread::Stop();
}

bool nqaudDllEventLoop::Start(const EventLoopStartInfo* info) {
  // Create clears the stop flag under the state mutex and returns the start hook's result.
  return Create(const_cast<EventLoopStartInfo*>(info));
}

bool nqaudDllEventLoop::StopLoop() {
  const bool sent = SendMessage(AUDIO_EVENT_STOP, 0);
  if (!sent) TRACE_LOG(TRACE_DEBUG2, " Unable to stop event loop ");
  return sent;
}

std::string nqaudDllEventLoop::GetLastError() {
  TRACE_LOG(TRACE_DEBUG2, " GetLastError ");
  std::string text;
  if (fatalError_.load())
    text = "Fatal Error";
  else if (audio_ != nullptr)
    text = audio_->GetLastError();
  else if (!startError_.empty())
    text = startError_;
  else
    text = "Missing audio interface.";
  TRACE_LOG(TRACE_DEBUG3, "audioDllEventLoop GetLastError: " << text);
  return text;
}

bool nqaudDllEventLoop::CheckClearError() {
  if (!fatalError_.load()) return true;
  const int status = setRootStatus_.load();
  if (status == SETROOT_SUCCEEDED || status == SETROOT_FAILED) {
    TRACE_LOG(TRACE_DEBUG1, "CheckClearError() - Clearing previous fatal error.");
    fatalError_.store(false);
    return true;
  }
  TRACE_LOG(TRACE_DEBUG1, "CheckClearError() - fatal error still present.");
  return false;
}

bool nqaudDllEventLoop::GetRoot(std::string& text) {
  int key;
  {
    SingleLock lock(&payloadMutex_);
    key = nextPayload_++;
    rootTexts_[key] = &text;
  }
  const bool result = SendMessage(AUDIO_EVENT_GETROOT, key);
  SingleLock lock(&payloadMutex_);
  rootTexts_.erase(key);
  return result;
}

bool nqaudDllEventLoop::PostMessageWithMaxWaitTime(const std::string& xml) {
  setRootStatus_.store(SETROOT_PENDING);
  setRootDone_.Set(false);
  int key;
  {
    // The message carries a copy: the host may free its text as soon as AudioSetRoot returns.
    SingleLock lock(&payloadMutex_);
    key = nextPayload_++;
    controlTexts_[key] = xml;
  }
  PostMessage(AUDIO_EVENT_SETROOT, key, 0);
  const int64_t startMs = nq::platform::MonotonicMs();
  for (;;) {
    const int status = setRootStatus_.load();
    if (status != SETROOT_PENDING) return status == SETROOT_SUCCEEDED;
    const int64_t elapsedMs = nq::platform::MonotonicMs() - startMs;
    if (elapsedMs > kSetRootLimitMs) break;
    setRootDone_.Wait(static_cast<int>(std::min<int64_t>(10, kSetRootLimitMs - elapsedMs + 1)));
  }
  TRACE_LOG(TRACE_ERROR, "PostMessageWithMaxWaitTime timed out processing message type:" << AUDIO_EVENT_SETROOT);
  int expected = SETROOT_PENDING;
  if (!setRootStatus_.compare_exchange_strong(expected, SETROOT_TIMED_OUT))
    return expected == SETROOT_SUCCEEDED;  // the outcome arrived just in time
  fatalError_.store(true);
  return false;
}

NQProtocol* nqaudDllEventLoop::CreateProtocol(const EventLoopStartInfo& info) {
  return NQ_ALLOCATOR.New<XmlAudioProtocol>(kNotificationPriority, info.statusCallback, info.url, info.rtpProtocol,
                                            info.proxy, info.siteName, info.email, info.meetingCredential,
                                            info.encryptionType, info.dscp, info.singleport);
}

bool nqaudDllEventLoop::OnStart(void* param) {
  SetName("EventLoop");
  SetPriority(2);
  nq::NodeSink::Initialize();
  StartSocketsOnce();
  const EventLoopStartInfo* info = static_cast<const EventLoopStartInfo*>(param);
  if (info != nullptr) {
    try {
      audio_ = CreateProtocol(*info);
    } catch (const std::exception& e) {
      TRACE_LOG(TRACE_ERROR, "Unable to build the audio interface: " << e.what());
      startError_ = e.what();
    }
  }
  PostMessage(AUDIO_EVENT_TICK, 0, kTickMs);
  if (audio_ != nullptr && audio_->IsConnected()) return true;

  // The end hook does not run after a failed start: keep the error text, then release everything
  // built here, on this thread, whose node the engine's bridge session uses.
  if (audio_ != nullptr) startError_ = audio_->GetLastError();
  if (startError_.empty()) startError_ = "Missing audio interface.";
  ReleaseProtocol();
  nq::NodeSink::Uninitialize();
  return false;
}

void nqaudDllEventLoop::OnDestroy() {
  TRACE_LOG(TRACE_DEBUG2, " nqaudDllEventLoop - OnDestroy");
  ReleaseProtocol();
  nq::NodeSink::Uninitialize();
  TRACE_LOG(TRACE_DEBUG2, " nqaudDllEventLoop - OnDestroy - COMPLETE ");
  Flush();
}

void nqaudDllEventLoop::Flush() {
  MessageThread::Flush();
  // A control document dropped with the queue will never be handled: its waiter learns so at once.
  bool dropped;
  {
    SingleLock lock(&payloadMutex_);
    dropped = !controlTexts_.empty();
    controlTexts_.clear();
  }
  if (dropped) FinishSetRoot(SETROOT_FAILED);
}

void nqaudDllEventLoop::ReleaseProtocol() {
  if (audio_ == nullptr) return;
  // No notification reaches the host once its engine is being taken apart.
  audio_->CallbackThread().SetCallback(nullptr);
  NQ_ALLOCATOR.Delete(audio_);
  audio_ = nullptr;
}

void nqaudDllEventLoop::FinishSetRoot(int status) {
  setRootStatus_.store(status);
  setRootDone_.Set(true);
}

bool nqaudDllEventLoop::HandleMessage(int id, int param) {
  try {
    switch (id) {
      case AUDIO_EVENT_TICK:
        Dispatch::Instance()->Run(kTickMs);
        if (audio_ != nullptr) PostMessage(AUDIO_EVENT_TICK, 0, kTickMs);
        return true;

      case AUDIO_EVENT_GETROOT: {
        if (audio_ == nullptr) {
          TRACE_LOG(TRACE_DEBUG2, " Unable to get audio root ");
          return false;
        }
        std::string* text = nullptr;
        {
          SingleLock lock(&payloadMutex_);
          auto it = rootTexts_.find(param);
          if (it != rootTexts_.end()) text = it->second;
        }
        if (text == nullptr) return false;
        Xml document(Xml::DocumentNode, "", "");
        const bool result = audio_->GetRoot(document);
        *text = document.ToString();
        TRACE_LOG(TRACE_DEBUG3, "audio_->GetRoot XML: " << *text);
        TRACE_LOG(TRACE_DEBUG3, "AUDIO_EVENT_GETROOT: " << *text);
        return result;
      }

      case AUDIO_EVENT_SETROOT: {
        std::string xml;
        {
          SingleLock lock(&payloadMutex_);
          auto it = controlTexts_.find(param);
          if (it != controlTexts_.end()) {
            xml = std::move(it->second);
            controlTexts_.erase(it);
          }
        }
        if (audio_ == nullptr) {
          // Answered at once, so the waiting host is not left to run into the time-out.
          TRACE_LOG(TRACE_DEBUG2, " Unable to set audio root ");
          FinishSetRoot(SETROOT_FAILED);
          return false;
        }
        Xml document(xml);
        const bool result = audio_->SetRoot(document);
        FinishSetRoot(result ? SETROOT_SUCCEEDED : SETROOT_FAILED);
        return result;
      }

      case AUDIO_EVENT_STOP:
        TRACE_LOG(TRACE_DEBUG2, " Stopping event loop ");
        ReleaseProtocol();
        TRACE_LOG(TRACE_DEBUG2, " STOPPED event loop ");
        return true;

      default:
        return false;
    }
  } catch (const std::exception& e) {
    // Nothing may escape into the thread's loop; a document that failed this way reports failure.
    TRACE_LOG(TRACE_ERROR, "Event loop message " << id << " failed: " << e.what());
    if (id == AUDIO_EVENT_SETROOT) FinishSetRoot(SETROOT_FAILED);
    return false;
  }
}
