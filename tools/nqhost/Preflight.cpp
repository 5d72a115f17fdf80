// What nqhost checks of its command line before it connects.
#include "Preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace nqhost {

namespace {

std::string Upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127; only ASCII letters change
  // case.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  // For example, {"a", "b"} gives "a, b".
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host:port" split at the last colon outside square brackets; no port when there is no such colon.
void SplitHostPort(const std::string& text, std::string& host, std::optional<std::string>& port) {
  // Colons inside brackets are skipped, so "[::1]:5004" gives host "::1" and port "5004". With no
  // colon the whole text is the host and the port stays unset. The brackets are removed only after
  // the split.
  size_t colon = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    if (text[i] == ']' && depth > 0) --depth;
    if (text[i] == ':' && depth == 0) colon = i;
  }
  host = text.substr(0, colon);
  if (colon != std::string::npos) port = text.substr(colon + 1);
  host.erase(std::remove(host.begin(), host.end(), '['), host.end());
  host.erase(std::remove(host.begin(), host.end(), ']'), host.end());
}

bool PortInRange(const std::string& port) {
  // The length test comes first, so stoi never sees a number longer than five digits; "00080"
  // passes as 80.
  return AllDigits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

// "a.wav" gives ".", "/x" gives "/", and "d/a.wav" gives "d".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

const std::vector<std::string>& ProfileNames() {
  // The encodings that have an RTP payload type: only these can be sent or asked of the bridge.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    const std::pair<const char*, std::vector<const char*>> rates[] = {
        {"L16", {"8K", "16K", "32K", "44K", "48K"}},
        {"PCMU", {"8K", "16K", "32K", "48K"}},
        {"SPEEX", {"8K", "16K", "32K"}}};
    for (const auto& [encoding, encodingRates] : rates) {
      for (const char* rate : encodingRates) {
        for (const char* channels : {"MONO", "STEREO"}) {
          list.push_back(std::string(encoding) + "-" + rate + "-" + channels);
        }
      }
    }
    return list;
  }();
  return names;
}

std::optional<std::string> ProfileProblem(const std::string& option, const std::string& value) {
  const std::vector<std::string>& names = ProfileNames();
  // The list holds only upper-case names, so uppercasing the value ignores case. The message still
  // shows the value as typed.
  if (std::find(names.begin(), names.end(), Upper(value)) != names.end()) return std::nullopt;
  return option + " \"" + value + "\" is no encoding; one of " + Joined(names);
}

std::optional<std::string> UrlProblem(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string authority;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
  } else {
    // A socket parameter text: "family#type$host:port(options)".
    authority = url.substr(0, url.find('('));
    authority.erase(0, authority.find_last_of("#$") == std::string::npos ? 0 : authority.find_last_of("#$") + 1);
  }
  std::string host;
  std::optional<std::string> port;
  SplitHostPort(authority, host, port);
  if (host.empty()) return "the URL \"" + url + "\" names no host";
  if (scheme != std::string::npos && !port) return std::nullopt;  // the scheme's own port
  if (!port || port->empty()) return "the URL \"" + url + "\" names no port";
  // A media endpoint may name its port as a service ("rtp"); a number must be a port.
  if (AllDigits(*port) ? !PortInRange(*port) : scheme != std::string::npos) {
    return "the URL \"" + url + "\" has port " + *port + "; a port is 1 to 65535";
  }
  return std::nullopt;
}

std::optional<std::string> ReadableFileProblem(const std::string& option, const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link is judged by what it points to.
  if (stat(path.c_str(), &status) != 0) return option + " " + path + ": no such file";
  if (S_ISDIR(status.st_mode)) return option + " " + path + ": a folder, not a file";
  // A FIFO or device would hold the engine in its open.
  if (!S_ISREG(status.st_mode)) return option + " " + path + ": not a regular file";
  if (access(path.c_str(), R_OK) != 0) return option + " " + path + ": cannot be read";
  return std::nullopt;
}

std::optional<std::string> FolderProblem(const std::string& option, const std::string& path, bool folder) {
  struct stat status {};
  // An existing non-folder is reported before the existence check, which would otherwise report it
  // as a missing folder.
  if (folder && stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
    return option + " " + path + ": not a folder";
  }
  const std::string target = folder ? path : Parent(path);
  if (!IsFolder(target)) return option + " " + path + ": the folder " + target + " does not exist";
  // A file target need not exist yet; if it does exist, it must be a regular file.
  if (!folder && stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return option + " " + path + ": not a regular file";
  }
  return std::nullopt;
}

std::optional<std::string> DeviceProblem(const std::string& option, const std::string& value, bool input,
                                         const std::vector<DeviceEntry>& devices) {
  std::vector<std::string> names;
  for (const DeviceEntry& device : devices) {
    if (device.input != input) continue;
    // Only devices of the asked side count, and an empty GUID never matches. Every non-matching
    // device of that side is kept for the message.
    if (device.name == value || (!device.guid.empty() && device.guid == value)) return std::nullopt;
    names.push_back("\"" + device.name + "\"");
  }
  // The default name is accepted only after no listed device matched, so an empty device list
  // still lets it through.
  if (value == CallSettings{}.input.id) return std::nullopt;  // the preferred device, whichever it is
  return option + " \"" + value + "\" names no " + (input ? "input" : "output") + " device; " +
         (names.empty() ? std::string("there is none") : "the " + std::string(input ? "input" : "output") +
                                                            " devices: " + Joined(names));
}

}  // namespace nqhost
