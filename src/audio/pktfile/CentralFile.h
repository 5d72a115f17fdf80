// Central composite files: streams this library opened and named by pointer text, shared by composite writers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A composite recording may put the records of several writers into one central stream named by a text.
// The text is only ever matched against streams registered here: a pointer printed by someone else is never
// turned into a FILE*, so a wrong or stale text cannot make the library write through a bad pointer.
// All operations are thread-safe.
class CentralFile {
 public:
  // Opens path for appending and registers the stream. Returns its text (the pointer as a stream prints
  // it, "0x..."), or "" when the file cannot be opened.
  static std::string Open(const std::string& path);
  // Unregisters the stream named by text; it is closed once the last writer holding it releases it.
  // False when text names no open registered stream.
  static bool Close(const std::string& text);
  // The registered, still open stream that text names, with a reference held for the caller (Release it);
  // null when text is not a strict pointer text or names no such stream.
  static FILE* Acquire(const std::string& text);
  static void Release(FILE* stream);

  // Strict pointer text: optional "0x"/"0X", then only hexadecimal digits (at most 16), not zero.
  static bool ParsePointerText(const std::string& text, uintptr_t* value);
};
