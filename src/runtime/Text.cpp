// Text, Base64, folder and random-number functions.
#include "runtime/Text.h"

#include <mutex>
#include <random>

#include "platform/Process.h"

namespace {
const char kMakerFolder[] = "dravo";
// The standard Base64 alphabet; a six-bit value indexes it directly.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character; '=' counts as 0; -1 for anything else.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Counting '=' as 0 lets a padded final group decode with the same shifts; the decoder then
  // stops on '=' by its position.
  if (c == '=') return 0;
  return -1;
}

// Session identifiers and synchronisation sources come from here: they must not be predictable,
// so the generator is seeded from the system's entropy source, and one lock guards seeding and drawing.
std::mutex randomMutex;
// The fixed default seed is never drawn from, because RandomUniform reseeds the engine before its
// first draw.
std::mt19937 randomEngine;
bool randomSeeded = false;
}  // namespace

std::string ToString(uint32_t value) { return std::to_string(value); }
std::string ToString(int32_t value) { return std::to_string(value); }

// Packs each three bytes into 24 bits and emits four six-bit characters. A final one or two bytes
// are padded, so "Ma" gives "TWE=" and "M" gives "TQ==". A result below 4 × ceil(length / 3) shows
// the buffer was short.
uint32_t Base64Encode(char* out, uint32_t outSize, const uint8_t* data, uint32_t length) {
  uint32_t written = 0;
  uint32_t i = 0;
  while (length - i >= 3 && outSize - written >= 4) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out[written++] = kBase64Alphabet[(v >> 18) & 63];
    out[written++] = kBase64Alphabet[(v >> 12) & 63];
    out[written++] = kBase64Alphabet[(v >> 6) & 63];
    out[written++] = kBase64Alphabet[v & 63];
    i += 3;
  }
  const uint32_t rest = length - i;
  if (rest != 0 && rest < 3 && outSize - written >= 4) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out[written++] = kBase64Alphabet[(v >> 18) & 63];
    out[written++] = kBase64Alphabet[(v >> 12) & 63];
    out[written++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[written++] = '=';
  }
  return written;
}

uint32_t Base64Decode(uint8_t* out, uint32_t outSize, const char* text, uint32_t length) {
  // Fewer than four characters hold no whole group, so nothing is written.
  if (length <= 3) return 0;
  uint32_t written = 0;
  for (uint32_t i = 0; length - i >= 4 && outSize - written >= 3; i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Bytes of 0x80 and above are rejected before the conversion to char, which may be signed.
      v[k] = c < 0x80 ? Base64Value(static_cast<char>(c)) : -1;
      if (v[k] < 0) return written;
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out[written++] = static_cast<uint8_t>(bits >> 16);
    // '=' in the third place means one byte was encoded, and '=' in the fourth place means two:
    // "TWE=" gives 0x4D 0x61 and stops. Each group still needs three bytes of room, even a padded
    // one.
    if (text[i + 2] == '=') return written;
    out[written++] = static_cast<uint8_t>(bits >> 8);
    if (text[i + 3] == '=') return written;
    out[written++] = static_cast<uint8_t>(bits);
  }
  return written;
}

std::string CopyString(const std::string& text) { return text; }

std::string ToUpper(const std::string& text) {
  std::string r = text;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string ToLower(const std::string& text) {
  std::string r = text;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Compares bytes after folding ASCII capitals, so "abc" against "ABCD" gives -1 because the
// shorter text with an equal prefix sorts first.
int CompareNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string GetFileExtension(const std::string& name) {
  // The search covers the whole name, so "archive.tar.gz" gives "gz" and "name." gives empty text.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string GetCommonDataFolder() {
  const std::string base = nq::platform::GetCommonAppDataFolder();
  if (base.empty()) return std::string();
  return base + "/" + ToLower(kMakerFolder);
}

void ToBackslashes(std::string& path) {
  for (char& c : path)
    if (c == '/') c = '\\';
}

std::string GetSoundsFolder() {
  const std::string exe = nq::platform::GetModuleFileName();
  // A '/' anywhere wins, and '\' is searched only when there is none. The folder keeps its
  // separator, so "/opt/app/run" gives "/opt/app/sounds/".
  size_t cut = exe.rfind('/');
  if (cut == std::string::npos) cut = exe.rfind('\\');
  const std::string folder = cut == std::string::npos ? std::string() : exe.substr(0, cut + 1);
  return folder + "sounds/";
}

uint32_t RandomUniform(uint32_t lo, uint32_t hi) {
  std::lock_guard<std::mutex> lock(randomMutex);
  // The lock also spans seeding, so two first callers can neither seed twice nor draw from a
  // half-seeded engine. Eight random_device words fill more state than a single 32-bit seed would.
  if (!randomSeeded) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    randomEngine.seed(seed);
    randomSeeded = true;
  }
  // Both ends are inclusive, so RandomUniform(1, 6) can return 1 and also 6.
  return std::uniform_int_distribution<uint32_t>(lo, hi)(randomEngine);
}
