// A minimal host for the call measurements: it loads libnqaudio.so with dlopen, as a real host does, and
// prints what it measured as "key value" lines. It links nothing of the engine, so its resident set is the
// library's own cost.
//
//   bench_call_host <libnqaudio.so> load [--maps]
//       resident set before and after loading the library (--maps: and by mapped file)
//   bench_call_host <libnqaudio.so> call <bridge url> <seconds> [warm-up seconds] [profile] [aec on|off]
//       a call on the virtual devices (NQAUDIODEVICE=virtual, NQVIRTUALINPUT from the environment), by default
//       Speex 16 kHz mono with the echo canceller on; after the warm-up, the process CPU time over the window,
//       the CPU time of each engine thread by name, and the resident set in the call
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TaskTimes.h"
#include "nqaudio.h"

namespace {

// A field of /proc/self/status in kB, -1 when absent.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

// The resident set by mapped file [kB], largest first ("load --maps": where the loaded library's cost goes).
void PrintRssByFile() {
  std::ifstream in("/proc/self/smaps");
  std::map<std::string, long> byFile;
  std::string line, file;
  while (std::getline(in, line)) {
    if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos && line.rfind("Rss:", 0) != 0 &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      const size_t slash = line.find('/');
      const size_t bracket = line.find('[');
      file = slash != std::string::npos ? line.substr(slash) : bracket != std::string::npos ? line.substr(bracket) : "[anonymous]";
    } else if (line.rfind("Rss:", 0) == 0) {
      byFile[file] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, kb] : byFile) sorted.emplace_back(kb, name);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kb, name] : sorted) std::printf("map_kb %ld %s\n", kb, name.c_str());
}

template <typename F>
F Find(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <libnqaudio.so> load | call <url> <seconds> [warm-up seconds] [profile] [aec on|off]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  std::printf("rss_before_kb %ld\n", StatusKb("VmRSS"));
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::printf("rss_loaded_kb %ld\n", StatusKb("VmRSS"));
  if (mode == "load") {
    if (argc > 3 && std::string(argv[3]) == "--maps") PrintRssByFile();
    return 0;
  }
  if (mode != "call" || argc < 5) return 2;

  auto connect = Find<decltype(&AudioConnect)>(library, "AudioConnect");
  auto disconnect = Find<decltype(&AudioDisconnect)>(library, "AudioDisconnect");
  auto setRoot = Find<decltype(&AudioSetRoot)>(library, "AudioSetRoot");
  auto lastError = Find<decltype(&AudioGetLastError)>(library, "AudioGetLastError");
  auto history = Find<decltype(&TraceOutputHistory)>(library, "TraceOutputHistory");
  if (connect == nullptr || disconnect == nullptr || setRoot == nullptr || lastError == nullptr) return 1;
  const std::string profile = argc > 6 ? argv[6] : "SPEEX-16K-MONO";
  const bool aec = argc > 7 ? std::string(argv[7]) != "off" : true;
  const std::string root = std::string("<audio><aec enabled=\"") + (aec ? "true" : "false") + "\"/>" +
                           "<output><device id=\"Virtual Output\"><enable>true</enable></device></output>"
                           "<input><device id=\"Virtual Input\"><profile>" + profile +
                           "</profile><enable>true</enable></device></input></audio>";
  char error[1024] = "";
  if (!connect(argv[3], "udp", "", "Bench Site", "bench@example.org", "", "", 0, false) || !setRoot(root.c_str())) {
    lastError(error, sizeof error);
    std::fprintf(stderr, "call set-up failed: %s\n", error);
    return 1;
  }
  const double seconds = std::atof(argv[4]);
  const double warmUp = argc > 5 ? std::atof(argv[5]) : 3;
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));

  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ProcessCpuMs();
  const std::map<std::string, double> threadsStart = nq::bench::TaskTimes("/proc/self");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpuEnd = ProcessCpuMs();
  const std::map<std::string, double> threadsEnd = nq::bench::TaskTimes("/proc/self");
  const double windowMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::printf("window_ms %.1f\n", windowMs);
  std::printf("cpu_ms %.1f\n", cpuEnd - cpuStart);
  for (const auto& [name, value] : threadsEnd) {
    const auto before = threadsStart.find(name);
    const double delta = value - (before == threadsStart.end() ? 0 : before->second);
    if (nq::bench::IsSlices(name))
      std::printf("wakeups_per_s %s %.0f\n", name.substr(0, name.size() - 7).c_str(), delta / windowMs * 1000);
    else
      std::printf("thread_ms %s %.2f\n", name.c_str(), delta / 1e6);
  }
  std::printf("rss_call_kb %ld\n", StatusKb("VmRSS"));
  std::printf("hwm_call_kb %ld\n", StatusKb("VmHWM"));
  std::fflush(stdout);
  if (!disconnect()) return 1;
  if (history != nullptr) history("/dev/null");
  return 0;
}
