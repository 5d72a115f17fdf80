// Process services over Linux system calls.
#include "platform/Process.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nq::platform {

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t GetCurrentThreadId() {
  // The system call runs once per thread; later calls return the stored id.
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetCommonAppDataFolder() {
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME plus "/.local/share",
  // and an empty string when neither is set.
  if (auto xdg = GetEnvironmentVariable("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  if (auto home = GetEnvironmentVariable("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::string();
}

std::string GetModuleFileName() {
  char path[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the returned length; a failed or
  // empty read gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

// Linux thread names hold at most 15 characters plus the terminator.
void SetCurrentThreadName(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

bool SetCurrentThreadPriority(int priority) {
  // Zero or below leaves the scheduling unchanged and reports success.
  if (priority <= 0) return true;
  // Time critical asks for real-time scheduling; above normal for a better nice value.
  if (priority >= 2) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR) + 1;
    if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &param) == 0) return true;
  }
  // Reached when real-time scheduling is refused, or for priority 1: a nice value of -10 or -5 for
  // the calling thread's id.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), priority >= 2 ? -10 : -5) == 0;
}

}  // namespace nq::platform
