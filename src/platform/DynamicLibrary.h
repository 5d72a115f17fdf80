// Loading shared libraries at run time: the stand-in for the system loader's open and symbol look-up.
#pragma once

#include <string>

namespace nq::platform {

// Opens the shared library of that file name (resolved by the system loader's search rules) and keeps it
// loaded for the rest of the process. Null when it cannot be loaded; error then says why.
void* LoadLibrary(const std::string& file, std::string* error);

// The address of a symbol of a loaded library, or null.
void* FindSymbol(void* library, const char* name);

}  // namespace nq::platform
