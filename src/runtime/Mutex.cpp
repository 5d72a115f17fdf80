// Locks and signal points over the platform's kernel event stand-in.
#include "runtime/Mutex.h"

#include "runtime/Trace.h"

#if defined(NQ_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace {
namespace tsan {
// ThreadSanitizer is told about the lock itself; what happens on the inner std::mutex and condition
// variable between a pre and a post call is hidden from it. Other builds compile these to nothing.
#if defined(NQ_TSAN)
void Create(void* m) { __tsan_mutex_create(m, __tsan_mutex_write_reentrant); }
void Destroy(void* m) { __tsan_mutex_destroy(m, 0); }
void PreLock(void* m, bool attempt) { __tsan_mutex_pre_lock(m, attempt ? __tsan_mutex_try_lock : 0); }
void PostLock(void* m, bool attempt, bool taken) {
  unsigned flags = attempt ? __tsan_mutex_try_lock : 0;
  if (!taken) flags |= __tsan_mutex_try_lock_failed;
  __tsan_mutex_post_lock(m, flags, 0);
}
void PreUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
void PostUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
#else
void Create(void*) {}
void Destroy(void*) {}
void PreLock(void*, bool) {}
void PostLock(void*, bool, bool) {}
void PreUnlock(void*) {}
void PostUnlock(void*) {}
#endif
}  // namespace tsan
}  // namespace

Mutex::Mutex() { tsan::Create(this); }

Mutex::~Mutex() { tsan::Destroy(this); }

bool Mutex::Lock() {
  tsan::PreLock(this, false);
  {
    std::unique_lock<std::mutex> lock(state_);
    const std::thread::id self = std::this_thread::get_id();
    released_.wait(lock, [&] { return depth_ == 0 || owner_ == self; });
    owner_ = self;
    ++depth_;
  }
  tsan::PostLock(this, false, true);
  return true;
}

bool Mutex::TryLock() {
  tsan::PreLock(this, true);
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(state_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ == 0 || owner_ == self) {
      owner_ = self;
      ++depth_;
      taken = true;
    }
  }
  tsan::PostLock(this, true, taken);
  return taken;
}

bool Mutex::Unlock() {
  // Only the owner can end its own ownership, so the answer holds until the release below.
  if (!IsOwnedByCaller()) return false;
  tsan::PreUnlock(this);
  bool released = false;
  {
    std::lock_guard<std::mutex> lock(state_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      released = true;
    }
  }
  if (released) released_.notify_one();
  tsan::PostUnlock(this);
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
