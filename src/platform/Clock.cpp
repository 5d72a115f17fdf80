// Process-wide clock source, the system clocks and the manual test clock.
#include "platform/Clock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace nq::platform {

namespace {
std::atomic<ClockSource*> currentSource{nullptr};

int64_t ReadClockUs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t SystemClock::MonotonicUs() { return ReadClockUs(CLOCK_MONOTONIC); }
int64_t SystemClock::WallUs() { return ReadClockUs(CLOCK_REALTIME); }

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

namespace {
// Guards the wait accounting of every manual clock and the table of live ones. Waits take it once per look,
// a few times a millisecond: cheap next to the waits themselves.
std::mutex& AccountingLock() {
  static std::mutex lock;
  return lock;
}
// Live manual clocks by id, so a thread that ends after its clock is gone does not touch it.
std::map<uint64_t, ManualClock*>& LiveClocks() {
  static std::map<uint64_t, ManualClock*> clocks;
  return clocks;
}
uint64_t nextClockId = 0;    // AccountingLock
uint64_t lastGeneration = 0;  // AccountingLock; generations are unique across clocks
}  // namespace

// The calling thread's part in one manual clock's accounting; it leaves when the thread ends.
struct ClockThreadState {
  uint64_t clockId = 0;    // the clock the thread takes part in, 0 for none
  int depth = 0;           // nested waits on it
  uint64_t confirmed = 0;  // the generation the thread last confirmed
  pthread_t thread = pthread_self();
  long threadId = ::syscall(SYS_gettid);
  ~ClockThreadState() {
    std::lock_guard<std::mutex> lock(AccountingLock());
    Leave();
  }
  // Called with AccountingLock held.
  static void NewGeneration(ManualClock& clock) {
    clock.generation_ = ++lastGeneration;
    clock.confirmed_ = 0;
  }
  void Leave() {
    if (clockId == 0) return;
    if (ManualClock* clock = Clock()) {
      if (depth > 0) --clock->waiters_;
      NewGeneration(*clock);
      std::erase(clock->members_, this);
    }
    clockId = 0;
    depth = 0;
  }
  ManualClock* Clock() {
    auto it = LiveClocks().find(clockId);
    return it == LiveClocks().end() ? nullptr : it->second;
  }
  void LeaveWait() {
    std::lock_guard<std::mutex> lock(AccountingLock());
    if (depth == 0) return;
    if (ManualClock* clock = Clock()) {
      if (depth == 1) --clock->waiters_;
      NewGeneration(*clock);
    }
    --depth;
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> lock(AccountingLock());
    ManualClock* clock = Clock();
    return clock ? clock->generation_ : 0;
  }
  void Confirm(uint64_t generation) {
    std::lock_guard<std::mutex> lock(AccountingLock());
    ManualClock* clock = Clock();
    if (clock == nullptr || depth == 0 || generation != clock->generation_ || confirmed == generation) return;
    confirmed = generation;
    ++clock->confirmed_;
  }
  void Join(ManualClock& clock) {
    if (clockId == clock.id_) return;
    Leave();
    clockId = clock.id_;
    clock.members_.push_back(this);
    NewGeneration(clock);
  }
};

namespace {
ClockThreadState& ThisThread() {
  thread_local ClockThreadState state;
  return state;
}
}  // namespace

ManualClock::ManualClock(int64_t wallStartUs)
    : id_([] {
        std::lock_guard<std::mutex> lock(AccountingLock());
        return ++nextClockId;
      }()),
      monotonicUs_(1000000000LL),
      wallUs_(wallStartUs) {
  std::lock_guard<std::mutex> lock(AccountingLock());
  LiveClocks()[id_] = this;
}

ManualClock::~ManualClock() {
  std::lock_guard<std::mutex> lock(AccountingLock());
  LiveClocks().erase(id_);
}

void ManualClock::AdvanceUs(int64_t us) {
  monotonicUs_ += us;
  wallUs_ += us;
  std::lock_guard<std::mutex> lock(AccountingLock());
  ClockThreadState::NewGeneration(*this);
}

int ManualClock::Waiters() const {
  ClockThreadState& self = ThisThread();
  std::lock_guard<std::mutex> lock(AccountingLock());
  return waiters_ - (self.clockId == id_ && self.depth > 0 ? 1 : 0);
}

int ManualClock::Participants() const {
  std::lock_guard<std::mutex> lock(AccountingLock());
  return static_cast<int>(members_.size());
}

bool ManualClock::TakesPart() const {
  ClockThreadState& self = ThisThread();
  std::lock_guard<std::mutex> lock(AccountingLock());
  return self.clockId == id_;
}

void ManualClock::EnterWait() {
  ClockThreadState& self = ThisThread();
  std::lock_guard<std::mutex> lock(AccountingLock());
  if (self.depth > 0 && self.clockId != id_) {
    ++self.depth;  // already waiting on another clock: counted there
    return;
  }
  self.Join(*this);
  // A nested wait begins and ends within an outer one (a condition that dispatches events, say): the thread
  // did something between them, so each begins a generation too.
  if (self.depth++ == 0) ++waiters_;
  ClockThreadState::NewGeneration(*this);
}

void ManualClock::LeaveWait() {
  ThisThread().LeaveWait();
}

uint64_t ManualClock::Generation() const {
  std::lock_guard<std::mutex> lock(AccountingLock());
  return generation_;
}

void ManualClock::Confirm(uint64_t generation) {
  if (ThisThread().clockId == id_) ThisThread().Confirm(generation);
}

void ManualClock::Touch() {
  std::lock_guard<std::mutex> lock(AccountingLock());
  ClockThreadState::NewGeneration(*this);
}

bool ManualClock::AdvanceUsIfSettled(int64_t us, int minWaiters) {
  std::lock_guard<std::mutex> lock(AccountingLock());
  if (waiters_ < std::max(minWaiters, 1) || waiters_ != static_cast<int>(members_.size()) || confirmed_ != waiters_)
    return false;
  monotonicUs_ += us;
  wallUs_ += us;
  ClockThreadState::NewGeneration(*this);
  return true;
}

std::string ManualClock::DescribeWaiters() const {
  std::lock_guard<std::mutex> lock(AccountingLock());
  std::ostringstream text;
  text << waiters_ << " of " << members_.size() << " threads wait, " << confirmed_
       << " have looked since the last change";
  for (const ClockThreadState* member : members_) {
    // A member is listed only while its thread lives (it leaves under this lock as the thread ends).
    char name[32] = "?";
    pthread_getname_np(member->thread, name, sizeof name);
    text << "\n  thread \"" << name << "\" (" << member->threadId << "): ";
    if (member->depth == 0)
      text << "busy, not in a clock wait";
    else if (member->confirmed != generation_)
      text << "waits, has not looked since the last change";
    else
      text << "waits, settled";
  }
  return text.str();
}

ClockWaitScope::~ClockWaitScope() {
  if (manual_) ThisThread().LeaveWait();
}

uint64_t ClockWaitScope::Generation() const { return manual_ ? ThisThread().Generation() : 0; }

void ClockWaitScope::Confirm(uint64_t generation) {
  if (manual_) ThisThread().Confirm(generation);
}

void TouchClock() {
  ClockSource& clock = GetClockSource();
  if (clock.IsManual()) static_cast<ManualClock&>(clock).Touch();
}

ClockSource& ConditionWaitClock() {
  ClockSource& clock = GetClockSource();
  if (clock.IsManual() && static_cast<ManualClock&>(clock).TakesPart()) return clock;
  return SystemClock::Instance();
}

void SetClockSource(ClockSource* source) { currentSource.store(source); }

ClockSource& GetClockSource() {
  ClockSource* source = currentSource.load();
  return source ? *source : SystemClock::Instance();
}

int64_t MonotonicUs() { return GetClockSource().MonotonicUs(); }
int64_t MonotonicMs() { return MonotonicUs() / 1000; }
int64_t WallUs() { return GetClockSource().WallUs(); }
int64_t WallMs() { return WallUs() / 1000; }

uint32_t GetTickCount() { return static_cast<uint32_t>(static_cast<uint64_t>(MonotonicMs())); }

void SleepMs(int64_t ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  ClockSource& clock = GetClockSource();
  if (!clock.IsManual()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  const int64_t deadline = clock.MonotonicUs() + ms * 1000;
  ClockWaitScope waiting(clock);
  for (;;) {
    const uint64_t generation = waiting.Generation();
    if (GetClockSource().MonotonicUs() >= deadline || !GetClockSource().IsManual()) break;
    waiting.Confirm(generation);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace nq::platform
