// The library's exported functions: one-time trace set-up, connect and disconnect, root documents, last error, version, trace levels.
#include "host/nqaudDll.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "audio/pktfile/HostCallbacks.h"
#include "host/NQProtocol.h"
#include "host/nqaudDllEventLoop.h"
#include "nqaudio.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace nq::host {

bool CopyToHost(const std::string& text, char* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return false;
  const size_t copied = std::min<size_t>(text.size(), length - 1);
  std::memcpy(buffer, text.data(), copied);
  std::memset(buffer + copied, 0, length - copied);
  return text.size() < length;
}

}  // namespace nq::host

namespace {

using nq::host::CopyToHost;

// Serialises the exports that use the event loop: AudioConnect and AudioDisconnect create and delete the
// object the others use, and the loop has one reply slot per kind of request.
std::mutex exportMutex;
nqaudDllEventLoop* eventLoop = nullptr;  // owned; guarded by exportMutex
std::string lastError;                   // guarded by exportMutex
// Read by AudioConnect only; set at any time.
std::atomic<AudioStatusCallback> statusCallback{nullptr};
std::atomic<nq::host::EventLoopFactory> loopFactory{nullptr};

const char* OrEmpty(const char* text) { return text == nullptr ? "" : text; }

// The first export called sets up the trace facility and, when the environment asks for it, the log file.
void Initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    TraceSetVerboseLevel(6);
    TraceSetSyslogLevel(1);
    if (!TraceInitialize("")) return;
    if (TraceOpenLogFile(MakeLogFilePath("NQAudDll", "")))
      TRACE_LOG(TRACE_INFO, "nqaudio.dll" << " built " << __DATE__ << ":" << __TIME__);
  });
}

// The host's status callback runs on the notification thread, and disconnecting waits for a delivery in
// progress to end: an export there that would wait for the engine could never return.
bool RefusedOnNotificationThread(const char* name) {
  if (!ProtocolCallbackThread::IsCurrent()) return false;
  TRACE_LOG(TRACE_ERROR, name << " refused: called from the status callback");
  return true;
}

// Runs an export's body; an exception (out of memory) becomes false and the last error instead of
// crossing into the host.
template <typename Body>
bool Guarded(const char* name, Body&& body) noexcept {
  const char* what = "Unknown error";
  try {
    return body();
  } catch (const std::bad_alloc&) {
    what = "Out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    TRACE_LOG(TRACE_ERROR, name << " failed: " << what);
    std::lock_guard<std::mutex> lock(exportMutex);
    lastError = what;
  } catch (...) {
  }
  return false;
}

void DeleteLoop(nqaudDllEventLoop* loop) { NQ_ALLOCATOR.Delete(loop); }

nqaudDllEventLoop* NewLoop() {
  const nq::host::EventLoopFactory factory = loopFactory.load();
  return factory != nullptr ? factory() : NQ_ALLOCATOR.New<nqaudDllEventLoop>();
}

// True when the event loop exists and is not in the fatal state; otherwise the export's refusal is
// traced. exportMutex held.
bool LoopReady(const char* name) {
  if (eventLoop == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, name << ": Event loop is not running yet!");
    return false;
  }
  if (eventLoop->IsFatal()) {
    TRACE_LOG(TRACE_ERROR, "Fatal error present. Aborting " << name << "().");
    return false;
  }
  return true;
}

// The loop's error text while one exists, else the last error kept here; exportMutex held.
std::string CurrentError() {
  if (eventLoop != nullptr) return eventLoop->GetLastError();
  TRACE_LOG(TRACE_DEBUG2, "AudioGetLastError: No event loop, using lastError");
  return lastError;
}

}  // namespace

void nq::host::SetEventLoopFactory(EventLoopFactory factory) { loopFactory.store(factory); }

extern "C" {

bool AudioConnect(const char* url, const char* rtpProtocol, const char* proxy, const char* siteName,
                  const char* email, const char* meetingCredential, const char* encryptionType, int32_t dscp,
                  bool singleport) {
  return Guarded("AudioConnect", [&] {
    if (RefusedOnNotificationThread("AudioConnect")) return false;
    std::lock_guard<std::mutex> lock(exportMutex);
    lastError = "OK";
    Initialise();
    // The meeting credential is the packet-encryption pass phrase: it never reaches a trace.
    TRACE_LOG(TRACE_INFO, "AudioConnect: " << " : " << OrEmpty(url) << " : " << OrEmpty(rtpProtocol) << " : "
                                           << OrEmpty(proxy) << " : " << OrEmpty(siteName) << " : " << OrEmpty(email)
                                           << " : " << "<hidden>" << " : " << dscp << " : " << (singleport ? 1 : 0)
                                           << " : " << OrEmpty(encryptionType));
    if (eventLoop != nullptr) {
      if (eventLoop->IsFatal())
        TRACE_LOG(TRACE_ERROR, "Fatal error present. Aborting AudioConnect().");
      else
        TRACE_LOG(TRACE_ERROR, " Event loop is already running!");
      return false;
    }
    const EventLoopStartInfo info{OrEmpty(url),   OrEmpty(rtpProtocol),       OrEmpty(proxy),
                                  OrEmpty(siteName), OrEmpty(email),          OrEmpty(meetingCredential),
                                  OrEmpty(encryptionType), dscp, singleport, statusCallback.load()};
    std::unique_ptr<nqaudDllEventLoop, void (*)(nqaudDllEventLoop*)> loop(NewLoop(), &DeleteLoop);
    if (loop->Start(&info)) {
      eventLoop = loop.release();
      TRACE_LOG(TRACE_DEBUG2, " event loop STARTED ... instance -> " << static_cast<void*>(eventLoop));
      return true;
    }
    // The failed start has released the engine; its error text stays readable on the loop.
    lastError = loop->GetLastError().substr(0, nq::host::kMaxErrorLength);
    TRACE_LOG(TRACE_ERROR, " Error starting event loop");
    return false;
  });
}

bool AudioDisconnect(void) {
  return Guarded("AudioDisconnect", [] {
    TRACE_LOG(TRACE_DEBUG2, " AudioDisconnect: ");
    if (RefusedOnNotificationThread("AudioDisconnect")) return false;
    std::lock_guard<std::mutex> lock(exportMutex);
    Initialise();
    if (eventLoop == nullptr) {
      TRACE_LOG(TRACE_DEBUG2, " Event loop is already stopped!");
      return false;
    }
    if (!eventLoop->CheckClearError()) {
      TRACE_LOG(TRACE_ERROR, "Fatal error present. Aborting AudioDisconnect().");
      return false;
    }
    eventLoop->StopLoop();
    TRACE_LOG(TRACE_DEBUG2, " Destroying event loop ");
    DeleteLoop(eventLoop);
    eventLoop = nullptr;
    TRACE_LOG(TRACE_DEBUG2, " DESTROYED event loop ");
    MemoryManager::Instance().ReportLeaks();
    MemoryManager::Instance().ReportUsage();
    return true;
  });
}

bool AudioGetRoot(char* buffer, uint32_t length) {
  return Guarded("AudioGetRoot", [&] {
    if (RefusedOnNotificationThread("AudioGetRoot")) return false;
    std::lock_guard<std::mutex> lock(exportMutex);
    TRACE_LOG(TRACE_DEBUG2, " AudioGetRoot event loop instance -> " << static_cast<void*>(eventLoop));
    Initialise();
    if (!LoopReady("AudioGetRoot")) return false;
    std::string text;
    if (!eventLoop->GetRoot(text)) {
      TRACE_LOG(TRACE_DEBUG2, "AudioGetRoot: Unable to send message!");
      return false;
    }
    if (CopyToHost(text, buffer, length)) return true;
    TRACE_LOG(TRACE_WARNING, "AudioGetRoot: Unable to fit xml string in the allocated buffer! bytes=" << text.size());
    return false;
  });
}

bool AudioSetRoot(const char* xml) {
  return Guarded("AudioSetRoot", [&] {
    TRACE_LOG(TRACE_DEBUG2, " AudioSetRoot ");
    if (RefusedOnNotificationThread("AudioSetRoot")) return false;
    std::lock_guard<std::mutex> lock(exportMutex);
    Initialise();
    if (!LoopReady("AudioSetRoot")) return false;
    if (eventLoop->PostMessageWithMaxWaitTime(OrEmpty(xml))) return true;
    TRACE_LOG(TRACE_DEBUG2, "AudioSetRoot: PostMessageWithMaxWaitTime() failed!");
    return false;
  });
}

void AudioSetCallback(AudioStatusCallback callback) {
  Guarded("AudioSetCallback", [&] {
    TRACE_LOG(TRACE_DEBUG2, "AudioSetCallback(" << reinterpret_cast<void*>(callback) << ")");
    Initialise();
    statusCallback.store(callback);
    return true;
  });
}

void AudioSetWriteCallback(AudioWriteCallback callback) {
  Guarded("AudioSetWriteCallback", [&] {
    TRACE_LOG(TRACE_DEBUG2, "AudioSetWriteCallback(" << reinterpret_cast<void*>(callback) << ")");
    Initialise();
    SetAudioWriteCallback(callback);
    return true;
  });
}

void AudioSetWebmCallback(AudioWebmCallback callback, void* object) {
  Guarded("AudioSetWebmCallback", [&] {
    Initialise();
    TRACE_LOG(TRACE_DEBUG2, "AudioSetWebmCallback(" << reinterpret_cast<void*>(callback) << "), objPtr = " << object);
    SetAudioWebmCallback(callback, object);
    return true;
  });
}

bool AudioGetLastError(char* buffer, uint32_t length) {
  return Guarded("AudioGetLastError", [&] {
    TRACE_LOG(TRACE_DEBUG2, " AudioGetLastError ");
    if (RefusedOnNotificationThread("AudioGetLastError")) {
      CopyToHost("", buffer, length);
      return false;
    }
    std::string text;
    {
      std::lock_guard<std::mutex> lock(exportMutex);
      Initialise();
      text = CurrentError();
    }
    if (!CopyToHost(text, buffer, length)) {
      if (buffer == nullptr || length == 0) return false;
      TRACE_LOG(TRACE_WARNING,
                "AudioGetLastError: Unable to fit error string in the allocated buffer! bytes= " << text.size());
    }
    return true;
  });
}

bool AudioVersion(char* buffer, int32_t length) {
  return Guarded("AudioVersion", [&] {
    Initialise();
    const std::string version = NQ_VERSION_TEXT;  // the project version of the build
    TRACE_LOG(TRACE_DEBUG2, " version = " << version);
    if (length <= 0) return false;
    CopyToHost(version, buffer, static_cast<uint32_t>(length));
    return buffer != nullptr;
  });
}

bool AudioSetTraceLevel(uint32_t level) {
  return Guarded("AudioSetTraceLevel", [&] {
    TRACE_LOG(TRACE_DEBUG2, " AudioSetTraceLevel " << level);
    Initialise();
    if (level > 7) return false;
    TraceSetHistoryLevel(static_cast<int>(level));
    TraceSetVerboseLevel(static_cast<int>(level));
    return true;
  });
}

int32_t AudioGetTraceLevel(void) {
  int32_t level = 0;
  Guarded("AudioGetTraceLevel", [&] {
    Initialise();
    level = TraceGetHistoryLevel();
    TRACE_LOG(TRACE_DEBUG3, " AudioGetTraceLevel = " << level);
    return true;
  });
  return level;
}

}  // extern "C"
