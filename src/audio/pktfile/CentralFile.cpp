// Central composite files: the strict reading of the host's stream handle text.
#include "audio/pktfile/CentralFile.h"

// Builds the value four bits per hexadecimal digit, and writes *value only on success. For
// example, "0x1A" skips the prefix, then gives 1 and then 26.
bool CentralFile::ParsePointerText(const std::string& text, uintptr_t* value) {
  size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  // Capping the digits at twice the byte width keeps the shifts from losing high bits. A bare
  // prefix also fails here.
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
  // All-zero text such as "0x00" is refused.
  if (v == 0) return false;
  *value = v;
  return true;
}
