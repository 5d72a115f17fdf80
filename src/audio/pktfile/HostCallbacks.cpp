// The host's write and WebM callbacks: process-wide state shared by the host interface and the recorders.
#include "audio/pktfile/HostCallbacks.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<AudioWriteCallback> writeCallback{nullptr};

// The WebM pair changes together, so a writer never sees one host's function with another's object.
std::mutex webmMutex;
AudioWebmTarget webmTarget;  // guarded by webmMutex

}  // namespace

void SetAudioWriteCallback(AudioWriteCallback callback) { writeCallback.store(callback); }

AudioWriteCallback GetAudioWriteCallback() { return writeCallback.load(); }

void SetAudioWebmCallback(AudioWebmCallback fn, void* object) {
  std::lock_guard<std::mutex> lock(webmMutex);
  webmTarget.fn = fn;
  webmTarget.object = object;
}

AudioWebmTarget GetAudioWebmCallback() {
  std::lock_guard<std::mutex> lock(webmMutex);
  return webmTarget;
}
