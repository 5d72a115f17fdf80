// Stand-in for the Windows kernel event: manual- or auto-reset, waits on one or up to 64 events with a time-out.
#pragma once

#include <cstdint>
#include <vector>

namespace nq::platform {

class WakeSignal;

enum class WaitResult { Signaled, Timeout, Failed };

// An event object with the Windows semantics: a manual-reset event stays set and releases every waiter
// until Reset; an auto-reset event releases one waiter and clears itself, and a Set with no waiter stays
// pending for the next wait. Time-outs are measured on the process clock source, so a test's manual clock
// ends them.
class KernelEvent {
 public:
  KernelEvent(bool manualReset, bool initiallySet);
  ~KernelEvent() = default;
  KernelEvent(const KernelEvent&) = delete;
  KernelEvent& operator=(const KernelEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // A signal set with this event from now on (null: none), so that a wait on descriptors that watches the
  // signal also ends when the event is set. The signal must outlive its attachment.
  void SetCompanion(WakeSignal* signal);

  // timeoutMs < 0 waits without limit; 0 only polls.
  WaitResult Wait(int64_t timeoutMs);

  // Waits until any of the events is set (waitAll false) or all are (waitAll true).
  // Returns the index of the event that released the wait (waitAll: 0), -1 on time-out,
  // -2 when the arguments are invalid (no events, more than 64, or a null entry).
  static int WaitMultiple(KernelEvent* const* events, int count, bool waitAll, int64_t timeoutMs);

  static constexpr int kMaximumWaitObjects = 64;

 private:
  struct Waiter;
  bool manualReset_;
  bool set_;                      // guarded by the process-wide event mutex
  std::vector<Waiter*> waiters_;  // threads blocked on this event; guarded by the process-wide event mutex
  WakeSignal* companion_ = nullptr;  // guarded by the process-wide event mutex
};

}  // namespace nq::platform
