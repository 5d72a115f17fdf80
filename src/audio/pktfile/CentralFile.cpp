// Central composite files: a registry of the streams this library opened, with reference counts.
#include "audio/pktfile/CentralFile.h"

#include <map>
#include <mutex>
#include <sstream>

#include "runtime/Trace.h"

namespace {

struct Entry {
  int32_t holders = 0;  // writers holding the stream
  bool open = true;     // false once Close was called; closed when holders reaches 0
};

std::mutex registryMutex;
std::map<FILE*, Entry>& Registry() {  // guarded by registryMutex
  static std::map<FILE*, Entry> registry;
  return registry;
}

}  // namespace

bool CentralFile::ParsePointerText(const std::string& text, uintptr_t* value) {
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  if (i == text.size() || text.size() - i > 2 * sizeof(uintptr_t)) return false;
  uintptr_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uintptr_t>(digit);
  }
  if (v == 0) return false;
  *value = v;
  return true;
}

std::string CentralFile::Open(const std::string& path) {
  FILE* stream = fopen(path.c_str(), "ab");
  if (stream == nullptr) {
    TRACE_LOG(TRACE_ERROR, "CentralFile::Open() cannot open " << path);
    return "";
  }
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    Registry()[stream] = Entry{};
  }
  std::ostringstream text;
  text << static_cast<const void*>(stream);
  TRACE_LOG(TRACE_DEBUG1, "CentralFile::Open() " << path << " as " << text.str());
  return text.str();
}

bool CentralFile::Close(const std::string& text) {
  uintptr_t value = 0;
  if (!ParsePointerText(text, &value)) return false;
  FILE* toClose = nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(reinterpret_cast<FILE*>(value));
    if (it == Registry().end() || !it->second.open) return false;
    it->second.open = false;
    if (it->second.holders == 0) {
      toClose = it->first;
      Registry().erase(it);
    }
  }
  if (toClose != nullptr) fclose(toClose);
  return true;
}

FILE* CentralFile::Acquire(const std::string& text) {
  uintptr_t value = 0;
  if (!ParsePointerText(text, &value)) return nullptr;
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(reinterpret_cast<FILE*>(value));
  if (it == Registry().end() || !it->second.open) return nullptr;
  ++it->second.holders;
  return it->first;
}

void CentralFile::Release(FILE* stream) {
  if (stream == nullptr) return;
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(stream);
    if (it == Registry().end()) return;
    if (--it->second.holders <= 0 && !it->second.open) {
      Registry().erase(it);
      close = true;
    }
  }
  if (close) fclose(stream);
}
