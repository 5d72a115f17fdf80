// The host documents' helpers: number texts, XML-safe texts and the node builders.
#include "host/HostDocuments.h"

#include <locale>

namespace nq::host {

// The classic locale keeps the host's locale settings from changing how digits are read. The
// fallback applies only when extraction fails, for example "abc" gives fallback while "12abc"
// gives 12.
uint32_t StringToNumber(const std::string& text, uint32_t fallback) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  uint32_t value = 0;
  if (in >> value) return value;
  return fallback;
}

std::string NumberToString(uint64_t value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

namespace {
// The length of the valid UTF-8 sequence at text[i] whose code point XML 1.0 allows, or 0.
size_t AllowedSequence(const std::string& text, size_t i) {
  // Bytes are read as unsigned so that lead and continuation tests compare against 0x80 and above,
  // not against negative values.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // ASCII below 0x20 is allowed only as tab, line feed or carriage return. Every byte from 0x20 to
  // 0x7F is kept.
  if (lead < 0x80) return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
  size_t length;
  uint32_t code;
  // C0, C1 and F5 to FF never start a valid sequence. The first two could only give overlong
  // forms, and the last would go past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected, so its lead byte becomes '?'.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms are rejected: E0 80 80 decodes to 0, which is below the three-byte minimum
  // 0x800.
  const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code < minimum || code > 0x10FFFF) return 0;
  // UTF-16 surrogate halves and the two noncharacters FFFE and FFFF are not XML characters.
  if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}
}  // namespace

std::string XmlSafeText(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = AllowedSequence(text, i);
    if (length == 0) {
      safe.push_back('?');
      ++i;
    } else {
      safe.append(text, i, length);
      i += length;
    }
  }
  return safe;
}

Xml Element(const std::string& name, const std::string& value) {
  return Xml(Xml::ElementNode, name, XmlSafeText(value));
}

Xml Attribute(const std::string& name, const std::string& value) {
  return Xml(Xml::AttributeNode, name, XmlSafeText(value));
}

// The name attribute goes through the same cleaning as every other text.
Xml EventRoot(const std::string& name) {
  Xml event = Element("event");
  event.Append(Attribute("name", name));
  return event;
}

}  // namespace nq::host
