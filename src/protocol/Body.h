// Message bodies: the "Transfer-Encoding" field, the body read by length or in chunks, and one chunk.
#pragma once

#include <string>

#include "protocol/Fields.h"
#include "protocol/Object.h"

namespace nq::protocol {

// The field "Transfer-Encoding"; the value defaults to "identity". Valid when the name is exactly
// "Transfer-Encoding" and the value exactly "identity" or "chunked".
class TransferEncoding : public Field {
 public:
  TransferEncoding();
  explicit TransferEncoding(const std::string& value);
  bool IsValid() const override;
};

// A body as the header describes it: length bytes, or with length 0 as the encoding says (nothing
// for "identity", chunks for "chunked"). Always written plainly, never chunked.
//
// A body is never longer than kMaxLength, the largest int; it is also never longer than the input
// it is read from, so a length or chunk size the input cannot honour fails without allocating it.
class Body : public Object {
 public:
  static constexpr int kMaxLength = 0x7FFFFFFF;

  // A body to write.
  explicit Body(const std::string& text) : data_(text) {}
  // A body to read.
  Body(int length, const TransferEncoding& encoding) : length_(length), encoding_(encoding) {}

  // With length set: exactly that many bytes (data_ holds what there was when fewer remain, and the
  // read fails). After a chunked read, length_ is the total read.
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;

  int length_ = 0;  // bytes; 0: read as the encoding says
  TextBuffer data_;
  TransferEncoding encoding_;
};

// One chunk: hexadecimal size, line end, size bytes, line end. Chunk extensions and trailers are not
// accepted; a size beyond the largest int fails. Writes nothing.
class Chunk : public Object {
 public:
  static constexpr int kMaxSize = 0x7FFFFFFF;

  Chunk() = default;
  bool Read(IStream& in) override;
  void Write(OStream&) const override {}
  // Back to size 0 and no data when the text does not read.
  Object& FromString(const std::string& text) override;

  int size_ = 0;  // bytes
  TextBuffer data_;
};

}  // namespace nq::protocol
