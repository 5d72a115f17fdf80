// RTP_Packet accessors and resizing, and the payload-type name table.
#include "rtp/RTP_Packet.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "rtp/ByteOrder.h"

using nq::rtp::Get16;
using nq::rtp::Get32;
using nq::rtp::Put16;
using nq::rtp::Put32;

// The packet owns its own malloc'd copy of the bytes; a length of 0 returns before any allocation,
// so bytes_ and length_ keep their defaults of null and 0.
RTP_Packet::RTP_Packet(uint32_t length, const uint8_t* source, int32_t arrivalTime) : arrivalTime_(arrivalTime) {
  if (length == 0) return;
  bytes_ = static_cast<uint8_t*>(std::malloc(length));
  // On a failed allocation length_ stays 0, so every accessor sees an empty packet and never a
  // length without bytes.
  if (bytes_ == nullptr) return;
  length_ = length;
  if (source != nullptr)
    std::memcpy(bytes_, source, length);
  else
    std::memset(bytes_, 0, length);
}

// The source is left with null bytes and length 0, so its destructor frees nothing and all its
// accessors read as empty; its arrival time is copied, not cleared.
RTP_Packet::RTP_Packet(RTP_Packet&& other) noexcept
    : length_(std::exchange(other.length_, 0)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      arrivalTime_(other.arrivalTime_) {}

RTP_Packet& RTP_Packet::operator=(RTP_Packet&& other) noexcept {
  // Without the self-check the block would be freed and then taken back from the same object.
  if (this != &other) {
    std::free(bytes_);
    length_ = std::exchange(other.length_, 0);
    bytes_ = std::exchange(other.bytes_, nullptr);
    arrivalTime_ = other.arrivalTime_;
  }
  return *this;
}

// free of a null pointer does nothing, so empty and moved-from packets need no special case here.
RTP_Packet::~RTP_Packet() {
  std::free(bytes_);
  bytes_ = nullptr;
  length_ = 0;
}

// Example: CC = 2 gives CsrcEnd 20; with X set and an extension length of 8 bytes the header is 20
// + 4 + 8 = 32. The value comes from the bytes alone and can exceed length_.
uint32_t RTP_Packet::GetHeaderLength() const {
  uint32_t header = CsrcEnd();
  if (GetExtension()) header += 4 + GetExtensionLength();
  return header;
}

uint32_t RTP_Packet::GetPayloadLength() const {
  const uint32_t header = GetHeaderLength();
  // The comparison keeps the unsigned subtraction from wrapping: a 20-byte packet whose CC claims
  // 3 entries (header 24) reports 0 instead of a huge length.
  return length_ > header ? length_ - header : 0;
}

// Resize keeps the header bytes and zero-fills any growth; shrinking cuts from the end, padding
// included.
bool RTP_Packet::SetPayloadLength(uint32_t n) { return Resize(GetHeaderLength() + n); }

// Null when nothing follows the header, so an empty payload never yields a pointer at or past the
// end of the block.
uint8_t* RTP_Packet::GetPayload() { return GetPayloadLength() == 0 ? nullptr : bytes_ + GetHeaderLength(); }
const uint8_t* RTP_Packet::GetPayload() const {
  return GetPayloadLength() == 0 ? nullptr : bytes_ + GetHeaderLength();
}

bool RTP_Packet::SetPayload(uint32_t n, const uint8_t* data) {
  if (!SetPayloadLength(n)) return false;
  // GetPayload is fetched after SetPayloadLength because the resize may reallocate and move the
  // block; a null data leaves the payload as Resize left it.
  if (n > 0 && data != nullptr) std::memcpy(GetPayload(), data, n);
  return true;
}

int RTP_Packet::GetVersion() const { return Has(0, 1) ? bytes_[0] >> 6 : 0; }
void RTP_Packet::SetVersion(int version) {
  // The mask 0x3F keeps P, X and CC; version & 3 drops higher bits, so 6 is stored as 2.
  if (Has(0, 1)) bytes_[0] = static_cast<uint8_t>((bytes_[0] & 0x3F) | ((version & 3) << 6));
}

int RTP_Packet::GetPadding() const { return Has(0, 1) && (bytes_[0] & 0x20) ? 1 : 0; }
void RTP_Packet::SetPadding(bool on) {
  if (Has(0, 1)) bytes_[0] = static_cast<uint8_t>(on ? bytes_[0] | 0x20 : bytes_[0] & ~0x20);
}

// GetPadding is nonzero only when length_ is at least 1, so length_ - 1 stays inside the block.
uint8_t RTP_Packet::GetPaddingCount() const { return GetPadding() ? bytes_[length_ - 1] : 0; }
void RTP_Packet::SetPaddingCount(uint8_t count) {
  if (length_ > 0) bytes_[length_ - 1] = count;
}

int RTP_Packet::GetExtension() const { return Has(0, 1) && (bytes_[0] & 0x10) ? 1 : 0; }

// Both branches work at CsrcEnd, taken before any change, because the extension header sits right
// after the CSRC list.
bool RTP_Packet::SetExtension(bool on) {
  if (!Has(0, 1)) return false;
  const uint32_t at = CsrcEnd();
  if (on && !GetExtension()) {
    // The 4 zeroed bytes read as profile 0 and length 0; X is set only after the insert succeeded.
    if (!InsertBytes(at, 4)) return false;
    std::memset(bytes_ + at, 0, 4);
    bytes_[0] |= 0x10;
  } else if (!on && GetExtension()) {
    // The size is read while X is still set, since GetExtensionLength reports 0 once X is clear.
    const uint32_t size = 4 + GetExtensionLength();
    // InsertBytes removes the size bytes ending at at + size. Example: CC = 1 (at = 16) with 8
    // data bytes gives size 12 and InsertBytes(28, -12), dropping bytes 16..27.
    if (!InsertBytes(at + size, -static_cast<int32_t>(size))) return false;
    bytes_[0] &= ~0x10;
  }
  return true;
}

uint8_t* RTP_Packet::GetExtensionHeader() {
  return GetExtension() && Has(CsrcEnd(), 4) ? bytes_ + CsrcEnd() : nullptr;
}
const uint8_t* RTP_Packet::GetExtensionHeader() const {
  return GetExtension() && Has(CsrcEnd(), 4) ? bytes_ + CsrcEnd() : nullptr;
}

uint32_t RTP_Packet::GetExtensionLength() const {
  const uint8_t* header = GetExtensionHeader();
  // The field at bytes 2..3 counts 32-bit words: 3 gives 12 bytes.
  return header == nullptr ? 0 : 4u * Get16(header + 2);
}

bool RTP_Packet::SetExtensionLength(uint32_t bytes) {
  // Example: 6 bytes fails the multiple-of-4 rule; 0x10000 words would not fit the 16-bit length
  // field.
  if (GetExtensionHeader() == nullptr || bytes % 4 != 0 || bytes / 4 > 0xFFFF) return false;
  const uint32_t current = GetExtensionLength();
  const uint32_t end = CsrcEnd() + 4 + current;
  // The signed difference works at the end of the data: current 8 and new 4 give InsertBytes(end,
  // -4), dropping the last word.
  if (!InsertBytes(end, static_cast<int32_t>(bytes) - static_cast<int32_t>(current))) return false;
  // The header pointer is fetched again because the insert may have reallocated and moved the
  // block.
  Put16(GetExtensionHeader() + 2, static_cast<uint16_t>(bytes / 4));
  return true;
}

uint16_t RTP_Packet::GetExtensionProfile() const {
  const uint8_t* header = GetExtensionHeader();
  return header == nullptr ? 0 : Get16(header);
}
void RTP_Packet::SetExtensionProfile(uint16_t profile) {
  if (uint8_t* header = GetExtensionHeader()) Put16(header, profile);
}

uint8_t* RTP_Packet::GetExtensionData() {
  const uint32_t size = GetExtensionLength();
  // Has keeps a length field larger than what remains of the packet from yielding a pointer whose
  // span leaves the block.
  return size == 0 || !Has(CsrcEnd() + 4, size) ? nullptr : bytes_ + CsrcEnd() + 4;
}
const uint8_t* RTP_Packet::GetExtensionData() const {
  const uint32_t size = GetExtensionLength();
  return size == 0 || !Has(CsrcEnd() + 4, size) ? nullptr : bytes_ + CsrcEnd() + 4;
}

bool RTP_Packet::SetExtensionData(uint32_t n, const uint8_t* data) {
  if (!SetExtensionLength(n)) return false;
  // Fetched after SetExtensionLength, which may reallocate; for n = 0 nothing is copied.
  if (n > 0 && data != nullptr) std::memcpy(GetExtensionData(), data, n);
  return true;
}

int RTP_Packet::GetCsrcCount() const { return Has(0, 1) ? bytes_[0] & 0x0F : 0; }

bool RTP_Packet::SetCsrcCount(int n) {
  // Has(0, CsrcEnd()) makes sure the current list lies inside the packet before anything after it
  // is moved.
  if (n < 0 || n > 15 || !Has(0, CsrcEnd())) return false;
  // Example: CC 2 to 1 gives InsertBytes(20, -4), removing bytes 16..19, the last entry; CC 1 to 3
  // opens 8 bytes at 16.
  if (!InsertBytes(CsrcEnd(), 4 * (n - GetCsrcCount()))) return false;
  bytes_[0] = static_cast<uint8_t>((bytes_[0] & 0xF0) | n);
  return true;
}

uint32_t RTP_Packet::GetCsrc(int i) const {
  // Entry i occupies bytes 12 + 4i to 15 + 4i: i = 2 is bytes 20..23.
  if (i < 0 || i >= GetCsrcCount() || !Has(12 + 4 * i, 4)) return 0;
  return Get32(bytes_ + 12 + 4 * i);
}
void RTP_Packet::SetCsrc(int i, uint32_t csrc) {
  if (i >= 0 && i < GetCsrcCount() && Has(12 + 4 * i, 4)) Put32(bytes_ + 12 + 4 * i, csrc);
}

uint8_t* RTP_Packet::GetCsrcList() { return GetCsrcCount() == 0 ? nullptr : bytes_ + 12; }
const uint8_t* RTP_Packet::GetCsrcList() const { return GetCsrcCount() == 0 ? nullptr : bytes_ + 12; }

bool RTP_Packet::SetCsrcList(int n, const uint8_t* entries) {
  if (!SetCsrcCount(n)) return false;
  // Copied to byte 12 after SetCsrcCount, which may have moved the block; entries go in as given,
  // without byte-order conversion.
  if (n > 0 && entries != nullptr) std::memcpy(bytes_ + 12, entries, 4 * static_cast<size_t>(n));
  return true;
}

int RTP_Packet::GetMarker() const { return Has(1, 1) && (bytes_[1] & 0x80) ? 1 : 0; }
void RTP_Packet::SetMarker(bool on) {
  if (Has(1, 1)) bytes_[1] = static_cast<uint8_t>(on ? bytes_[1] | 0x80 : bytes_[1] & 0x7F);
}

int RTP_Packet::GetPayloadType() const { return Has(1, 1) ? bytes_[1] & 0x7F : 0; }
void RTP_Packet::SetPayloadType(int payloadType) {
  // 0x80 keeps M; payloadType & 0x7F drops bit 7, so 200 is stored as 72.
  if (Has(1, 1)) bytes_[1] = static_cast<uint8_t>((bytes_[1] & 0x80) | (payloadType & 0x7F));
}

uint16_t RTP_Packet::GetSequenceNumber() const { return Has(2, 2) ? Get16(bytes_ + 2) : 0; }
void RTP_Packet::SetSequenceNumber(uint16_t sequence) {
  if (Has(2, 2)) Put16(bytes_ + 2, sequence);
}

bool RTP_Packet::SequenceLess(const RTP_Packet& other) const {
  return GetSequenceNumber() < other.GetSequenceNumber();
}
bool RTP_Packet::SequenceGreater(const RTP_Packet& other) const {
  return GetSequenceNumber() > other.GetSequenceNumber();
}
bool RTP_Packet::SequenceEqual(const RTP_Packet& other) const {
  return GetSequenceNumber() == other.GetSequenceNumber();
}

uint32_t RTP_Packet::GetTimestamp() const { return Has(4, 4) ? Get32(bytes_ + 4) : 0; }
void RTP_Packet::SetTimestamp(uint32_t timestamp) {
  if (Has(4, 4)) Put32(bytes_ + 4, timestamp);
}

uint32_t RTP_Packet::GetSsrc() const { return Has(8, 4) ? Get32(bytes_ + 8) : 0; }
void RTP_Packet::SetSsrc(uint32_t ssrc) {
  if (Has(8, 4)) Put32(bytes_ + 8, ssrc);
}

bool RTP_Packet::Resize(uint32_t n) {
  if (n == 0) {
    std::free(bytes_);
    bytes_ = nullptr;
    length_ = 0;
    return false;
  }
  // On failure realloc leaves the old block allocated; it is freed here so the packet ends up
  // empty, not half-resized.
  auto* grown = static_cast<uint8_t*>(std::realloc(bytes_, n));
  if (grown == nullptr) {
    std::free(bytes_);
    bytes_ = nullptr;
    length_ = 0;
    return false;
  }
  // Only the grown tail is zeroed, while length_ still holds the old size: 12 to 20 clears bytes
  // 12..19.
  if (n > length_) std::memset(grown + length_, 0, n - length_);
  bytes_ = grown;
  length_ = n;
  return true;
}

bool RTP_Packet::InsertBytes(uint32_t offset, int32_t n) {
  if (offset > length_) return false;
  if (n > 0) {
    // The tail is measured before Resize changes length_.
    const uint32_t tail = length_ - offset;
    if (!Resize(length_ + static_cast<uint32_t>(n))) return false;
    // memmove because the ranges overlap. Example: length 20, offset 12, n 4: resize to 24, move
    // bytes 12..19 to 16..23; bytes 12..15 keep their old contents.
    std::memmove(bytes_ + offset + n, bytes_ + offset, tail);
  } else if (n < 0) {
    // Negating through int64_t keeps INT32_MIN from overflowing.
    const uint32_t removed = static_cast<uint32_t>(-static_cast<int64_t>(n));
    if (removed > offset) return false;
    // The tail moves down before the shrink, while the full block still exists; shrinking first
    // would cut it off.
    std::memmove(bytes_ + offset - removed, bytes_ + offset, length_ - offset);
    return Resize(length_ - removed);
  }
  return true;
}

const char* GetPayloadTypeName(int payloadType) {
  static const char* const kUnknown = "Unknown rtp type ";
  struct Entry {
    int type;
    const char* name;
  };
  static const Entry kNames[] = {
      {0, "PCMU-8K-MONO"},      {3, "GSM"},               {4, "G7231"},
      {5, "DVI4 8K"},           {6, "DVI4 16K"},          {7, "LPC"},
      {8, "PCMA-8K-MONO"},      {9, "G722"},              {10, "L16-44K-STEREO"},
      {11, "L16-44K-MONO"},     {12, "G723"},             {13, "CN"},
      {14, "MPA"},              {15, "G728"},             {16, "DVI4 11K"},
      {17, "DVI4 22K"},         {18, "G729"},             {25, "CELLB"},
      {26, "JPEG"},             {28, "NV"},               {31, "H.261"},
      {32, "MPEG"},             {33, "MP2T"},             {34, "H.263"},
      {72, "SR"},               {73, "RR"},               {74, "SDES"},
      {75, "BYE"},              {76, "APP"},              {83, "PCMU-8K-STEREO"},
      {84, "PCMU-16K-MONO"},    {85, "PCMU-16K-STEREO"},  {86, "PCMU-32K-MONO"},
      {87, "PCMU-32K-STEREO"},  {88, "PCMU-48K-MONO"},    {89, "PCMU-48K-STEREO"},
      {90, "PCMA-8K-STEREO"},   {91, "PCMA-16K-MONO"},    {92, "PCMA-32K-MONO"},
      {93, "PCMA-32K-STEREO"},  {94, "PCMA-48K-MONO"},    {95, "PCMA-48K-STEREO"},
      {96, "SPEEX-8K-MONO"},    {97, "SPEEX-8K-STEREO"},  {98, "SPEEX-16K-MONO"},
      {99, "SPEEX-16K-STEREO"}, {100, "SPEEX-32K-MONO"},  {101, "SPEEX-32K-STEREO"},
      {107, "H.264"},           {108, "WMSCREEN"},        {110, "WM9"},
      {111, "L16-8K-STEREO"},   {112, "L16-16K-MONO"},    {113, "L16-16K-STEREO"},
      {114, "L16-32K-MONO"},    {115, "L16-32K-STEREO"},  {116, "L16-48K-MONO"},
      {117, "L16-48K-STEREO"},  {118, "VP8"},             {122, "L16-8K-MONO"},
      {124, "PCMA-16K-STEREO"},
  };
  // Linear search; any type without an entry, negative ones included, gets the shared unknown
  // text.
  for (const Entry& entry : kNames)
    if (entry.type == payloadType) return entry.name;
  return kUnknown;
}
