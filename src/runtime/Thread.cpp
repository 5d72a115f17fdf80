// Thread over std::thread, and the SimpleThread run loop.
#include "runtime/Thread.h"

#include <system_error>
#include <thread>

#include "platform/KernelEvent.h"
#include "platform/Process.h"
#include "runtime/Trace.h"

struct ThreadHandle {
  std::thread thread;
  nq::platform::KernelEvent idReady{true, false};  // set once the new thread has stored its id
  nq::platform::KernelEvent ended{true, false};    // set when the body has returned
};

namespace {
// Keeps handle_ consistent between the creator, the thread itself and whoever waits for it. Held only
// for pointer updates, never across a wait.
std::mutex& HandleLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

Thread::Thread() = default;

Thread::~Thread() { Thread::Destroy(); }

uint32_t Thread::GetId() {
  if (!IsCreated()) {
    TRACE_LOG(TRACE_DEBUG2, "Thread ID is invalid");
    return 0;
  }
  return id_.load();
}

bool Thread::IsCurrentThread() const {
  const uint32_t id = id_.load();
  return id != 0 && id == nq::platform::GetCurrentThreadId();
}

bool Thread::Create(void* param) {
  SingleLock lock(&mutex_);
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    if (handle_ != nullptr) {
      TRACE_LOG(TRACE_DEBUG2, "Thread already exists");
      return false;
    }
  }
  param_ = param;
  auto handle = std::make_shared<ThreadHandle>();
  try {
    handle->thread = std::thread(&Thread::ThreadStart, this, handle);
  } catch (const std::system_error&) {
    return false;
  }
  // The new thread reports its kernel id first thing, then waits for mutex_ until we return.
  handle->idReady.Wait(-1);
  std::lock_guard<std::mutex> guard(HandleLock());
  handle_ = std::move(handle);
  return true;
}

void Thread::ThreadStart(Thread* self, std::shared_ptr<ThreadHandle> handle) {
  self->id_.store(nq::platform::GetCurrentThreadId());
  handle->idReady.Set();
  // Go on only once Create has stored the handle.
  self->mutex_.Lock();
  self->mutex_.Unlock();
  self->Run(self->param_);
  // The object may be gone from here on (a thread that let go of its handle); only the handle is touched.
  handle->ended.Set();
}

void Thread::ReleaseHandle() {
  std::shared_ptr<ThreadHandle> handle;
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    handle = std::move(handle_);
    handle_.reset();
    if (handle != nullptr) id_.store(0);
  }
  // Whoever took the handle joins it; the body has returned already, so this is short.
  if (handle != nullptr && handle->thread.joinable()) handle->thread.join();
}

void Thread::Destroy() {
  std::shared_ptr<ThreadHandle> handle;
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    handle = handle_;
  }
  if (handle == nullptr) return;
  TRACE_LOG(TRACE_DEBUG3, " Thread::Destroy()");
  if (IsCurrentThread()) {
    // A thread cannot wait for itself: let go of it; it ends when its body returns.
    {
      std::lock_guard<std::mutex> guard(HandleLock());
      handle_.reset();
      id_.store(0);
    }
    handle->thread.detach();
    TRACE_LOG(TRACE_DEBUG2, "Thread " << nq::platform::GetCurrentThreadId()
                                      << " is unable to destroy itself; it ends when its body returns");
    return;
  }
  WaitForTermination();
}

bool Thread::IsTerminated() {
  std::shared_ptr<ThreadHandle> handle;
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    handle = handle_;
  }
  if (handle == nullptr) return true;
  if (IsCurrentThread() || !handle->ended.IsSet()) return false;
  ReleaseHandle();
  return true;
}

bool Thread::WaitForTermination() {
  std::shared_ptr<ThreadHandle> handle;
  {
    std::lock_guard<std::mutex> guard(HandleLock());
    handle = handle_;
  }
  if (handle == nullptr) return true;
  if (IsCurrentThread()) return false;
  if (handle->ended.Wait(-1) != nq::platform::WaitResult::Signaled) {
    TRACE_LOG(TRACE_DEBUG2, " singleResult = WAIT_FAILED, GetLastError() = " << 0);
    return false;
  }
  ReleaseHandle();
  return true;
}

void Thread::SetName(const std::string& name) {
  SingleLock lock(&nameMutex_);
  name_ = name;
}

std::string Thread::GetName() const {
  SingleLock lock(&nameMutex_);
  return name_;
}

void SetThreadName(const char* name) {
  if (name != nullptr && name[0] != '\0') nq::platform::SetCurrentThreadName(name);
}

SimpleThread::SimpleThread() = default;

SimpleThread::~SimpleThread() { SimpleThread::Terminate(); }

bool SimpleThread::Create(void* param) {
  SingleLock lock(&stateMutex_);
  if (!IsTerminated()) {
    TRACE_LOG(TRACE_DEBUG2, "Thread is already created");
    return false;
  }
  if (!Thread::Create(param) || !started_.Wait(stateMutex_, -1)) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to create thread");
    return false;
  }
  // OnStart's own result: running_ may already be false again when the thread stopped itself.
  const bool result = startResult_;
  if (!result) {
    TRACE_LOG(TRACE_DEBUG2, "Unable to initialize thread");
    if (!WaitForTermination()) TRACE_LOG(TRACE_DEBUG2, "Unable to terminate thread");
  }
  return result;
}

int SimpleThread::Run(void* param) {
  bool started;
  {
    SingleLock lock(&stateMutex_);
    started = OnStart(param);
    startResult_ = started;
    running_.store(started);
    started_.Signal();
  }
  // The local result, not running_: a Terminate right after Create must still get OnDestroy.
  if (!started) {
    TRACE_LOG(TRACE_DEBUG2, "Thread is not running");
    return 0;
  }
  const std::string name = GetName();
  SetThreadName(name.c_str());
  TRACE_LOG(TRACE_DEBUG2, "Thread " << name << "(" << GetId() << ") is running");

  // The wake point is cleared after each wait and before Tick, so a Wake during Tick is not lost.
  bool woken = wake_.Wait(0);
  wake_.Set(false);
  while (running_.load()) {
    const int ms = Tick(woken);
    woken = wake_.Wait(ms < 0 ? -1 : ms);
    wake_.Set(false);
  }
  OnDestroy();
  return 0;
}

void SimpleThread::Terminate() {
  if (IsTerminated()) return;
  {
    SingleLock lock(&stateMutex_);
    running_.store(false);
    wake_.Set(true);
  }
  const uint32_t id = GetId();
  if (IsCurrentThread()) {
    TRACE_LOG(TRACE_DEBUG2, "Thread " << id << " is unable to destroy itself");
    return;
  }
  TRACE_LOG(TRACE_DEBUG2,
            "Thread " << nq::platform::GetCurrentThreadId() << " is waiting for termination of thread " << id);
  if (!WaitForTermination())
    TRACE_LOG(TRACE_DEBUG2, "Unable to terminate thread " << id);
  else
    TRACE_LOG(TRACE_DEBUG2, "Thread " << id << " terminated!!");
}

void SimpleThread::Wake() { wake_.Set(true); }

bool SimpleThread::SetPriority(int priority) {
  const std::string name = GetName();
  switch (priority) {
    case 0:
      TRACE_LOG(TRACE_DEBUG1, "No change in thread priority, tname = " << name);
      return true;
    case 1:
    case 2:
      if (priority == 1)
        TRACE_LOG(TRACE_DEBUG1, "Attempting to elevate thread priority, tname = " << name);
      else
        TRACE_LOG(TRACE_DEBUG1, "Attempting to maximize thread priority, tname = " << name);
      if (!nq::platform::SetCurrentThreadPriority(priority)) {
        // Without the privilege the system refuses; the thread runs on at its priority.
        TRACE_LOG(TRACE_DEBUG1, "Unable to increase thread priority, tname = " << name);
        return false;
      }
      // The priority in the scale of the original platform: above normal 1, time critical 15.
      TRACE_LOG(TRACE_DEBUG1, " New Priority = " << (priority == 1 ? 1 : 15) << ", tname = " << name);
      return true;
    default:
      TRACE_LOG(TRACE_DEBUG1, "Unsupported thread priority = " << priority);
      return false;
  }
}

bool SimpleThread::OnStart(void*) { return true; }

void SimpleThread::OnDestroy() {}

int SimpleThread::Tick(bool) { return 0; }
