// Central composite files: the host's stream handle text ("central_file_ptr"), read but never written through.
#pragma once

#include <cstdint>
#include <string>

// A composite recording may send the records of both directions into one stream of the host's, named by
// the handle's hexadecimal text. The library never turns the text into a pointer it writes through: the
// value goes, opaque, to the host's own write callback as its stream argument (a host that wants the records
// in its FILE stream sets fwrite as that callback).
class CentralFile {
 public:
  // Strict handle text: optional "0x"/"0X", then only hexadecimal digits (at most 16), not zero.
  static bool ParsePointerText(const std::string& text, uintptr_t* value);
};
