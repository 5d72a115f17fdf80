// Stand-ins for the process services of the Windows platform: ids, environment, folders, thread naming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nq::platform {

uint32_t GetCurrentProcessId();
// A small number naming the calling thread (the kernel thread id), stable for the thread's life.
uint32_t GetCurrentThreadId();

// The environment variable's text, or nothing when it is not set.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The folder for application data: $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is known.
std::string GetCommonAppDataFolder();

// The full path of the running executable (from /proc/self/exe); empty when it cannot be read.
std::string GetModuleFileName();

// Names the calling thread for debuggers and tools (cut to the 15 characters the system keeps).
void SetCurrentThreadName(const std::string& name);

// Priority of the calling thread: 0 normal, 1 above normal, 2 time critical. Best effort:
// false when the system refuses (no privilege), and the thread keeps its priority.
bool SetCurrentThreadPriority(int priority);

}  // namespace nq::platform
