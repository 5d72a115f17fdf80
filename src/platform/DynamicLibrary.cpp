// Loading shared libraries at run time through the system loader.
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace nq::platform {

void* LoadLibrary(const std::string& file, std::string* error) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "unknown error";
  }
  return handle;
}

void* FindSymbol(void* library, const char* name) { return library != nullptr ? dlsym(library, name) : nullptr; }

}  // namespace nq::platform
