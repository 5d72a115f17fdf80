// The library's locking vocabulary: recursive Mutex, scoped SingleLock, auto-reset SyncPoint, manual-reset AsyncPoint.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/KernelEvent.h"

// A recursive lock: the owner may lock again without blocking and keeps it until every lock is matched
// by one unlock. Unlock by a thread that does not own it fails instead of corrupting the state.
// In ThreadSanitizer builds (NQ_TSAN) every Mutex describes itself to the sanitizer as one re-entrant lock,
// so that races against it and lock-order inversions between two Mutex objects are reported; without that
// the sanitizer sees only the short-lived inner std::mutex and no order between Mutex objects.
class Mutex {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  virtual const Mutex* GetHandle() const { return this; }
  virtual Mutex* GetHandle() { return this; }
  // Waits without limit until the calling thread owns the mutex.
  virtual bool Lock();
  // Takes the mutex only when it is free or already the caller's.
  virtual bool TryLock();
  // Releases one level; false when the caller does not own the mutex.
  virtual bool Unlock();

  bool IsOwnedByCaller() const;

 private:
  mutable std::mutex state_;
  std::condition_variable released_;
  std::thread::id owner_;   // guarded by state_
  unsigned depth_ = 0;      // guarded by state_
};

// Holds a Mutex for a scope; releases on destruction only what it was told it holds.
class SingleLock {
 public:
  // The mutex must outlive the lock.
  explicit SingleLock(Mutex* mutex, bool lockNow = true) : mutex_(mutex), locked_(lockNow ? mutex->Lock() : false) {}
  virtual ~SingleLock() {
    if (locked_) locked_ = !mutex_->Unlock();
  }
  SingleLock(const SingleLock&) = delete;
  SingleLock& operator=(const SingleLock&) = delete;

  virtual bool Lock() { return locked_ = mutex_->Lock(); }
  virtual bool Unlock() {
    locked_ = !mutex_->Unlock();
    return !locked_;
  }
  virtual bool TryLock() { return locked_ = mutex_->TryLock(); }
  bool IsLocked() const { return locked_; }

 private:
  Mutex* mutex_;
  bool locked_;
};

// An auto-reset event used with a Mutex like a condition: a Signal releases one waiter, and a Signal
// with no waiter stays pending for the next Wait, so the unlock-then-wait in Wait loses nothing.
class SyncPoint {
 public:
  SyncPoint() : event_(false, false) {}
  virtual ~SyncPoint() = default;
  SyncPoint(const SyncPoint&) = delete;
  SyncPoint& operator=(const SyncPoint&) = delete;

  virtual const nq::platform::KernelEvent* GetHandle() const { return &event_; }
  virtual nq::platform::KernelEvent* GetHandle() { return &event_; }
  // Unlocks lock, waits for the signal (timeoutMs < 0: without limit), locks again.
  // True only when signalled.
  virtual bool Wait(Mutex& lock, int timeoutMs);
  virtual bool Signal();

 private:
  nq::platform::KernelEvent event_;
};

// A manual-reset event: once set it releases every waiter until it is cleared.
class AsyncPoint {
 public:
  AsyncPoint() : event_(true, false) {}
  virtual ~AsyncPoint() = default;
  AsyncPoint(const AsyncPoint&) = delete;
  AsyncPoint& operator=(const AsyncPoint&) = delete;

  virtual const nq::platform::KernelEvent* GetHandle() const { return &event_; }
  virtual nq::platform::KernelEvent* GetHandle() { return &event_; }
  // timeoutMs < 0 waits without limit; 0 only polls. True only when set.
  virtual bool Wait(int timeoutMs);
  virtual bool Set(bool state);

 private:
  nq::platform::KernelEvent event_;
};
