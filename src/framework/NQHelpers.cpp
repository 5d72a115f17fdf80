// The framework's file and text functions.
#include "framework/NQHelpers.h"

#include <cctype>
#include <cstdio>

#include "runtime/Trace.h"

namespace nq {

bool ReadWholeFile(const std::string& path, std::string& out, protocol::MediaType mediaType, size_t maxBytes) {
  std::string type = mediaType.Type();
  // The type is compared case-insensitively, so "TEXT/plain" also reads in text mode.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool text = type == "text";
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string data;
  // The size comes from seeking to the end, and it is checked against maxBytes before any byte is
  // read.
  bool ok = std::fseek(file, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(file) : -1;
  ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
  if (ok && static_cast<unsigned long>(size) > maxBytes) {
    TRACE_LOG(TRACE_WARNING, "Refusing to read " << path << ": " << size << " bytes is more than " << maxBytes);
    ok = false;
  }
  if (ok) {
    data.resize(static_cast<size_t>(size));
    // The buffer shrinks to what fread returned, so a short read keeps only the bytes read; an
    // empty file skips fread.
    data.resize(data.empty() ? 0 : std::fread(&data[0], 1, data.size(), file));
    ok = std::ferror(file) == 0;
  }
  std::fclose(file);
  if (!ok) return false;
  if (text) {
    // Text mode: CR LF line ends read as LF.
    std::string lines;
    lines.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i)
      if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) lines += data[i];
    data.swap(lines);
  }
  // out changes only here, after every check has passed.
  out.swap(data);
  return true;
}

void DoubleSingleQuotes(const std::string& in, std::string& out) {
  std::string result;
  result.reserve(in.size());
  for (char c : in) {
    result += c;
    if (c == '\'') result += '\'';
  }
  // Built in a separate string and swapped in, which is what lets in and out be one object.
  out.swap(result);
}

void SubstituteMarkers(const std::string& in, std::string& out, const std::string& marker,
                       const std::vector<std::string>& values) {
  std::string text = in;
  if (!marker.empty() && !values.empty()) {
    size_t i = 0;
    // A marker needs at least one character after it to carry a number, hence the strict bound.
    while (text.size() > marker.size() && i < text.size() - marker.size()) {
      if (text.compare(i, marker.size(), marker) != 0) {
        ++i;
        continue;
      }
      size_t end = i + marker.size();
      size_t n = 0;
      bool tooLarge = false;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        n = n * 10 + static_cast<size_t>(text[end] - '0');
        if (n > values.size()) tooLarge = true;  // stays too large; no overflow to a small number
        if (tooLarge) n = values.size() + 1;
        ++end;
      }
      // No digits or the number 0 leave the marker in place: with marker "%" and two values, "%0",
      // "%" and "%10" stay, while "%2" becomes the second value.
      if (n == 0 || n > values.size()) {
        ++i;
        continue;
      }
      std::string value;
      // With values {"it's"}, "x=%1" becomes "x=it''s".
      DoubleSingleQuotes(values[n - 1], value);
      TRACE_LOG(TRACE_DEBUG3, " match = " << text.substr(i, end - i));
      TRACE_LOG(TRACE_DEBUG3, " value = " << value);
      text.replace(i, end - i, value);
      // Scanning resumes after the inserted value, so a marker inside a value is never
      // substituted.
      i += value.size();
    }
  }
  out.swap(text);
}

}  // namespace nq
