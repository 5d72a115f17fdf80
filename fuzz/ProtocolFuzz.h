// Helpers of the protocol fuzz targets: read an element from the input, write it back and read that again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/Object.h"

namespace nq::fuzz {

// The oracle of every protocol reader: what it accepts it writes in a form that reads back to the same
// element, so the written text read again succeeds and is written again unchanged. An empty string when
// that holds for the element just read, else what went wrong, with the texts.
template <typename T>
std::string RereadFault(const T& element) {
  const std::string written = element.ToString();
  // An element that writes nothing (an empty list, say) has no text to read back.
  if (written.empty()) return {};
  T again;
  protocol::IStream reread(written);
  if (!again.Read(reread)) return "written text does not read back: \"" + written + "\"";
  const std::string rewritten = again.ToString();
  if (rewritten != written) return "written \"" + written + "\" reads back as \"" + rewritten + "\"";
  return {};
}

// Reads a T from text (also through FromString, which must not fail on any bytes either) and applies the
// oracle to what was read.
template <typename T>
std::string RoundTripFault(const std::string& text) {
  {
    T other;
    other.FromString(text);
    (void)other.ToString();
  }
  T element;
  protocol::IStream in(text);
  if (!element.Read(in)) return {};
  if (in.Position() > text.size()) return "read past the end of the input";
  (void)element.IsValid();
  return RereadFault(element);
}

// Fuzzing form of the oracle: a fault ends the run with the texts on stderr, and the fuzzer keeps the input.
inline void CheckOracle(const std::string& fault) {
  if (fault.empty()) return;
  std::fprintf(stderr, "round trip fault: %s\n", fault.c_str());
  std::abort();
}

template <typename T>
void ReadWriteReread(const std::string& text) {
  CheckOracle(RoundTripFault<T>(text));
}

inline std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Splits off the input's first byte as a selector for targets that cover several parsers.
inline int TakeSelector(const uint8_t*& data, size_t& size) {
  if (size == 0) return -1;
  const int selector = data[0];
  ++data;
  --size;
  return selector;
}

}  // namespace nq::fuzz
