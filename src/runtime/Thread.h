// Threads of the library: Thread (one operating-system thread) and SimpleThread (a run loop of start, tick and end hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/Mutex.h"

// The operating-system side of one thread: the std::thread and a signal that its body has returned.
struct ThreadHandle;

// Owns one operating-system thread, its start and its end. The body is Run, given the start parameter.
class Thread {
 public:
  Thread();
  // Ends nothing forcibly: waits for a thread that still runs (see Destroy).
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread's id (the kernel thread id); 0 and a trace line when there is no thread.
  virtual uint32_t GetId();
  virtual ThreadHandle* GetHandle() { return handle_.get(); }
  virtual const ThreadHandle* GetHandle() const { return handle_.get(); }
  // Starts a thread running Run(param); false when one exists already or the system refuses.
  virtual bool Create(void* param);
  // Waits for the thread to end and releases it. A thread cannot be killed without leaving the locks it
  // holds (trace, allocator) taken, so the body must end by itself; called on the thread itself, the
  // handle is let go and the thread ends when its body returns.
  virtual void Destroy();
  virtual bool IsCreated() const { return handle_ != nullptr; }
  // True when there is no thread; releases the handle of a thread that has ended.
  virtual bool IsTerminated();
  // Waits without limit for the thread to end; false when called on the thread itself.
  virtual bool WaitForTermination();
  virtual void SetName(const std::string& name);
  virtual std::string GetName() const;

  // True when the caller is this object's thread.
  bool IsCurrentThread() const;

 protected:
  // The thread's body; its result is the thread's exit code.
  virtual int Run(void* param) = 0;

 private:
  static void ThreadStart(Thread* self, std::shared_ptr<ThreadHandle> handle);
  // Joins an ended thread and forgets its handle.
  void ReleaseHandle();

  Mutex mutex_;                        // held by Create while the thread is being started
  std::atomic<uint32_t> id_{0};
  std::shared_ptr<ThreadHandle> handle_;  // null when there is no thread; shared with the running body
  void* param_ = nullptr;
  mutable Mutex nameMutex_;            // guards name_
  std::string name_;
};

// Announces the calling thread's name to debuggers and system tools.
void SetThreadName(const char* name);

// A thread with a run loop: OnStart runs first on the new thread and decides whether it runs at all;
// Tick runs again and again and returns how long to sleep; OnDestroy runs last. Any thread may Wake the
// loop early or Terminate it.
class SimpleThread : public Thread {
 public:
  SimpleThread();
  // Terminates a thread that still runs. A subclass whose hooks use its own members terminates the
  // thread in its own destructor, because by now its part is gone.
  ~SimpleThread() override;

  // Starts the thread and returns once OnStart has run on it: its result, false when it failed
  // (the thread has then ended and OnDestroy was not called).
  bool Create(void* param) override;
  void Destroy() override { Terminate(); }
  // Ends the loop after the current Tick, runs OnDestroy on the thread and waits for the thread to end.
  // Called from the thread itself it only stops the loop.
  virtual void Terminate();
  // Ends the current or the next wait of the loop at once; callable from any thread.
  virtual void Wake();
  // Priority of the calling thread (called from OnStart): 0 keep, 1 above normal, 2 time critical.
  // Best effort: false and a trace line when the system refuses, and the thread keeps its priority.
  virtual bool SetPriority(int priority);

  bool IsRunning() const { return running_.load(); }

 protected:
  int Run(void* param) override;
  // Runs on the new thread before Create returns; false ends the thread at once.
  virtual bool OnStart(void* param);
  virtual void OnDestroy();
  // Returns the milliseconds to sleep before the next call (negative: until Wake). woken tells whether
  // the wait before it ended through Wake.
  virtual int Tick(bool woken);

  // True from a successful OnStart until Terminate; written under stateMutex_, read by the loop without it.
  std::atomic<bool> running_{false};
  Mutex stateMutex_;
  bool startResult_ = false;  // what OnStart returned; guarded by stateMutex_
  SyncPoint started_;
  AsyncPoint wake_;
};
