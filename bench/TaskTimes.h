// CPU time and run count of a process's threads, read from /proc: the call measurements use it for the
// engine's host (on itself) and for the GStreamer peer (by its process id).
#pragma once

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>

namespace nq::bench {

// CPU time [ns] of every live thread of the process under proc ("/proc/self", "/proc/<pid>"), and under
// "<name>.slices" how often it ran (its wake-ups), summed by thread name (several threads may share one).
inline std::map<std::string, double> TaskTimes(const std::string& proc) {
  std::map<std::string, double> byName;
  DIR* tasks = opendir((proc + "/task").c_str());
  if (tasks == nullptr) return byName;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = proc + "/task/" + entry->d_name;
    std::string name;
    std::ifstream(dir + "/comm") >> name;
    double ns = 0, waitNs = 0, slices = 0;
    std::ifstream(dir + "/schedstat") >> ns >> waitNs >> slices;
    byName[name] += ns;
    byName[name + ".slices"] += slices;
  }
  closedir(tasks);
  return byName;
}

inline bool IsSlices(const std::string& name) {
  return name.size() > 7 && name.compare(name.size() - 7, 7, ".slices") == 0;
}

}  // namespace nq::bench
