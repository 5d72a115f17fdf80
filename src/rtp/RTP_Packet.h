// RTP_Packet (an owning copy of one RTP packet with field accessors), the rtp_Timestamp and rtp_Sequence
// counters, and the payload-type names used in traces.
#pragma once

#include <cstdint>

// One RTP packet in wire order in a heap block of exactly GetLength() bytes.
// Multi-byte header fields are big-endian and converted on every get and set. Packets come from the
// encoders or from received data that passed the session's checks; still, every accessor stays inside
// the block: a field that does not fit reads as 0 (pointers as null) and a setter that does not fit
// changes nothing.
// A packet belongs to one thread at a time and is handed over with its ownership.
class RTP_Packet {
 public:
  // length 0 gives an empty packet; otherwise a copy of length bytes of source, or length zero bytes when
  // source is null. A failed allocation leaves the packet empty. arrivalTime is only read back.
  RTP_Packet(uint32_t length, const uint8_t* source, int32_t arrivalTime);
  RTP_Packet(const RTP_Packet&) = delete;
  RTP_Packet& operator=(const RTP_Packet&) = delete;
  RTP_Packet(RTP_Packet&& other) noexcept;
  RTP_Packet& operator=(RTP_Packet&& other) noexcept;
  virtual ~RTP_Packet();

  virtual bool IsEmpty() const { return bytes_ == nullptr; }
  virtual uint8_t* GetBuffer() { return bytes_; }
  virtual const uint8_t* GetBuffer() const { return bytes_; }
  virtual uint32_t GetLength() const { return length_; }
  // 12 + 4 x CC, plus 4 + the extension length when X is set.
  virtual uint32_t GetHeaderLength() const;
  // Length less the header; padding counts as payload. 0 when the header claims more than the packet holds.
  virtual uint32_t GetPayloadLength() const;
  // Resizes to header length + n.
  virtual bool SetPayloadLength(uint32_t n);
  // The first byte after the header; null when there is no payload.
  virtual uint8_t* GetPayload();
  virtual const uint8_t* GetPayload() const;
  virtual bool SetPayload(uint32_t n, const uint8_t* data);

  virtual int GetVersion() const;
  virtual void SetVersion(int version);  // 0..3
  virtual int GetPadding() const;
  virtual void SetPadding(bool on);
  // The last byte when P is set, else 0.
  virtual uint8_t GetPaddingCount() const;
  // Writes the last byte; neither the flag nor the length changes.
  virtual void SetPaddingCount(uint8_t count);
  virtual int GetExtension() const;
  // On: inserts an empty extension header (profile 0, length 0) after the CSRC list and sets X.
  // Off: removes the extension header and data and clears X. The flag changes only when the resize worked.
  virtual bool SetExtension(bool on);
  // The 4-byte extension header right after the CSRC list; null when X is clear.
  virtual uint8_t* GetExtensionHeader();
  virtual const uint8_t* GetExtensionHeader() const;
  // [bytes] the word count times 4; 0 when absent.
  virtual uint32_t GetExtensionLength() const;
  // Grows or shrinks the extension data at its end; bytes is a multiple of 4. False without an extension.
  virtual bool SetExtensionLength(uint32_t bytes);
  virtual uint16_t GetExtensionProfile() const;
  virtual void SetExtensionProfile(uint16_t profile);
  // The first byte after the extension header; null when the extension length is 0.
  virtual uint8_t* GetExtensionData();
  virtual const uint8_t* GetExtensionData() const;
  virtual bool SetExtensionData(uint32_t n, const uint8_t* data);
  virtual int GetCsrcCount() const;
  // Grows or shrinks the CSRC list at its end, then writes n (0..15) into CC. New entries hold whatever
  // the gap contains until they are set.
  virtual bool SetCsrcCount(int n);
  // Entry i in host order (i below CC).
  virtual uint32_t GetCsrc(int i) const;
  virtual void SetCsrc(int i, uint32_t csrc);
  // Byte 12; null when CC is 0.
  virtual uint8_t* GetCsrcList();
  virtual const uint8_t* GetCsrcList() const;
  // n entries of 4 bytes each, already in network order.
  virtual bool SetCsrcList(int n, const uint8_t* entries);
  virtual int GetMarker() const;
  virtual void SetMarker(bool on);
  virtual int GetPayloadType() const;
  virtual void SetPayloadType(int payloadType);  // 0..127; keeps the marker
  virtual uint16_t GetSequenceNumber() const;
  virtual void SetSequenceNumber(uint16_t sequence);
  // Plain unsigned comparisons without a wrap-around rule: 65535 is greater than 0.
  virtual bool SequenceLess(const RTP_Packet& other) const;
  virtual bool SequenceGreater(const RTP_Packet& other) const;
  virtual bool SequenceEqual(const RTP_Packet& other) const;
  virtual uint32_t GetTimestamp() const;
  virtual void SetTimestamp(uint32_t timestamp);
  virtual uint32_t GetSsrc() const;
  virtual void SetSsrc(uint32_t ssrc);
  virtual int32_t GetArrivalTime() const { return arrivalTime_; }
  // Reallocates to n bytes keeping the first min(n, length); new bytes are zero. A failed reallocation,
  // and a resize to 0, leave the packet empty and return false.
  virtual bool Resize(uint32_t n);
  // n > 0 opens a gap of n bytes at offset (its content is not cleared); n < 0 removes the -n bytes just
  // before offset. False (packet unchanged) when the range lies outside the packet; a failed reallocation
  // leaves the packet empty and returns false.
  virtual bool InsertBytes(uint32_t offset, int32_t n);

 private:
  bool Has(uint32_t offset, uint32_t size) const { return uint64_t{offset} + size <= length_; }
  uint32_t CsrcEnd() const { return 12 + 4 * static_cast<uint32_t>(GetCsrcCount()); }

  uint32_t length_ = 0;
  uint8_t* bytes_ = nullptr;  // owned, malloc'd; null when empty
  int32_t arrivalTime_ = 0;
};

// The RTP timestamp a stream stamps into its packets: advanced by a fixed increment per packet.
class rtp_Timestamp {
 public:
  static constexpr uint32_t kDefaultIncrement = 160;

  explicit rtp_Timestamp(uint32_t increment = kDefaultIncrement) : increment_(increment) {}
  virtual ~rtp_Timestamp() = default;

  virtual uint32_t GetIncrement() const { return increment_; }
  virtual uint32_t GetTimestamp() const { return value_; }
  virtual void ResetIncrement() { increment_ = kDefaultIncrement; }
  // Adds the increment (modulo 2^32) and returns the new value.
  virtual uint32_t Advance() { return value_ += increment_; }
  virtual void SetTimestamp(uint32_t value) { value_ = value; }

 private:
  uint32_t increment_;
  uint32_t value_ = 0;
};

// A 16-bit RTP sequence number counter; 65535 is followed by 0.
class rtp_Sequence {
 public:
  rtp_Sequence() = default;
  virtual ~rtp_Sequence() = default;

  virtual uint16_t Get() const { return value_; }
  virtual uint16_t Next() { return ++value_; }
  virtual void Set(uint16_t value) { value_ = value; }

 private:
  uint16_t value_ = 0;
};

// The trace name of an RTP payload type (RTCP types 200..204 appear as 72..76); "Unknown rtp type " for
// any value without a name. The text lives as long as the program.
const char* GetPayloadTypeName(int payloadType);
