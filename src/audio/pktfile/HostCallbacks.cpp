// The host's write and WebM callbacks: process-wide state shared by the host interface and the recorders.
#include "audio/pktfile/HostCallbacks.h"

#include <atomic>
#include <mutex>

#include "runtime/Trace.h"

namespace {

std::atomic<AudioWriteCallback> writeCallback{nullptr};

// The write callback's holds, counted in two slots: new holds go to the slot of the current generation.
// A setter stores the new callback, moves the generation on and waits for the slot it left to empty;
// every hold there took the callback before the store or gives its slot up again, and holds of the new
// generation read the new callback. Setters take turns, so the slot a setter waits on gets no new holds.
std::atomic<uint64_t> generation{0};
std::atomic<int> holds[2] = {0, 0};
std::mutex setterMutex;
thread_local int holdsOnThisThread = 0;

void Release(int slot) {
  if (holds[slot].fetch_sub(1) == 1) holds[slot].notify_all();
}

// The WebM pair changes together, so a writer never sees one host's function with another's object.
std::mutex webmMutex;
AudioWebmTarget webmTarget;  // guarded by webmMutex

}  // namespace

void SetAudioWriteCallback(AudioWriteCallback callback) {
  if (holdsOnThisThread > 0) {
    // Inside the callback: waiting would wait for this very call.
    writeCallback.store(callback);
    return;
  }
  std::lock_guard<std::mutex> lock(setterMutex);
  writeCallback.store(callback);
  const int left = static_cast<int>(generation.fetch_add(1) & 1);
  int count = holds[left].load();
  if (count == 0) return;
  // A host whose callback never returns holds its setter here: the trace tells why.
  TRACE_LOG(TRACE_DEBUG1, "Write callback replaced; waiting for the calls of the old one under way");
  for (; count != 0; count = holds[left].load()) holds[left].wait(count);
}

AudioWriteCallbackHold::AudioWriteCallbackHold() {
  for (;;) {
    const uint64_t taken = generation.load();
    slot_ = static_cast<int>(taken & 1);
    holds[slot_].fetch_add(1);
    if (generation.load() == taken) break;
    Release(slot_);  // a setter moved on meanwhile and may be waiting on this slot
  }
  ++holdsOnThisThread;
  callback_ = writeCallback.load();
}

AudioWriteCallbackHold::~AudioWriteCallbackHold() {
  --holdsOnThisThread;
  Release(slot_);
}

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
