// Locks and signal points over the platform's kernel event stand-in.
#include "runtime/Mutex.h"

#include "runtime/Trace.h"

bool Mutex::Lock() {
  std::unique_lock<std::mutex> lock(state_);
  const std::thread::id self = std::this_thread::get_id();
  released_.wait(lock, [&] { return depth_ == 0 || owner_ == self; });
  owner_ = self;
  ++depth_;
  return true;
}

bool Mutex::TryLock() {
  std::lock_guard<std::mutex> lock(state_);
  const std::thread::id self = std::this_thread::get_id();
  if (depth_ != 0 && owner_ != self) return false;
  owner_ = self;
  ++depth_;
  return true;
}

bool Mutex::Unlock() {
  {
    std::lock_guard<std::mutex> lock(state_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ != 0) return true;
    owner_ = std::thread::id();
  }
  released_.notify_one();
  return true;
}

bool Mutex::IsOwnedByCaller() const {
  std::lock_guard<std::mutex> lock(state_);
  return depth_ != 0 && owner_ == std::this_thread::get_id();
}

namespace {
bool WaitEvent(nq::platform::KernelEvent& event, int timeoutMs) {
  switch (event.Wait(timeoutMs < 0 ? -1 : timeoutMs)) {
    case nq::platform::WaitResult::Signaled:
      return true;
    case nq::platform::WaitResult::Timeout:
      return false;
    case nq::platform::WaitResult::Failed:
      break;
  }
  TRACE_LOG(TRACE_DEBUG2, " singleResult = WAIT_FAILED, GetLastError() = " << 0);
  return false;
}
}  // namespace

bool SyncPoint::Wait(Mutex& lock, int timeoutMs) {
  lock.Unlock();
  const bool signalled = WaitEvent(event_, timeoutMs);
  lock.Lock();
  return signalled;
}

bool SyncPoint::Signal() {
  event_.Set();
  return true;
}

bool AsyncPoint::Wait(int timeoutMs) { return WaitEvent(event_, timeoutMs); }

bool AsyncPoint::Set(bool state) {
  if (state)
    event_.Set();
  else
    event_.Reset();
  return true;
}
