// Helpers of the protocol fuzz targets: read an element from the input, write it back and read that again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/Object.h"

namespace nq::fuzz {

// Reads a T from text; when that succeeds, writes it and reads the written text into a fresh T, so the
// writer and a second reading see whatever the parser let through. Also FromString on the raw text.
template <typename T>
void ReadWriteReread(const std::string& text) {
  {
    T element;
    protocol::IStream in(text);
    if (element.Read(in)) {
      (void)element.IsValid();
      const std::string written = element.ToString();
      T again;
      again.FromString(written);
      (void)again.ToString();
    }
  }
  T element;
  element.FromString(text);
  (void)element.ToString();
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
