// Transfer encodings, bodies and chunks.
#include "protocol/Body.h"

#include "protocol/Lexical.h"
#include "protocol/Vocabulary.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {

// The default encoding; under it a body of length 0 reads as empty.
const char kIdentity[] = "identity";
const char kChunked[] = "chunked";

// Takes one line end (CR LF, CR or LF). True also at the end of the input; false with the byte put
// back when something else follows.
bool TakeLineEnd(IStream& in) {
  const int c = in.Get();
  // End of input counts as a line end, so a final chunk missing its closing CR LF still reads.
  if (c < 0) return true;
  if (c == '\r') {
    if (in.Peek() == '\n') in.Skip(1);
    return true;
  }
  if (c == '\n') return true;
  in.Unget();
  return false;
}

}  // namespace

// ---- TransferEncoding ----

TransferEncoding::TransferEncoding() : Field(HeaderFieldNames::TransferEncoding, kIdentity) {}

TransferEncoding::TransferEncoding(const std::string& value) : Field(HeaderFieldNames::TransferEncoding, value) {}

bool TransferEncoding::IsValid() const {
  return Name() == HeaderFieldNames::TransferEncoding && (Value() == kIdentity || Value() == kChunked);
}

// ---- Body ----

bool Body::Read(IStream& in) {
  if (length_ < 0) return false;
  if (length_ != 0) {
    // A short read means the input ended first; data_ keeps the partial bytes so the caller can
    // see what arrived.
    in.ReadText(data_, static_cast<size_t>(length_));
    if (data_.Length() != static_cast<uint32_t>(length_)) {
      TRACE_LOG(TRACE_DEBUG1, "Body: " << data_.Length() << " of " << length_ << " bytes present");
      return false;
    }
    return true;
  }
  const std::string encoding = encoding_.Value();
  if (encoding == kIdentity) return true;
  if (encoding != kChunked) return false;
  TextBuffer text;
  for (;;) {
    // Running out of input before the zero-size chunk fails the whole body.
    if (in.AtEnd()) return false;
    Chunk chunk;
    if (!chunk.Read(in)) return false;
    // Written as a subtraction so it cannot overflow: text never exceeds kMaxLength, so the right
    // side is never negative. With 0x7FFFFFF0 bytes gathered, a chunk of 0x20 bytes fails.
    if (chunk.size_ > kMaxLength - static_cast<int>(text.Length())) {
      TRACE_LOG(TRACE_WARNING, "Body: chunked body longer than " << kMaxLength << " bytes");
      return false;
    }
    text.Append(chunk.data_.Data(), chunk.data_.Length());
    if (chunk.size_ == 0) break;
  }
  data_ = text;
  length_ = static_cast<int>(text.Length());
  return true;
}

void Body::Write(OStream& out) const { out.WriteText(data_.Data(), data_.Length()); }

// ---- Chunk ----

bool Chunk::Read(IStream& in) {
  data_.Clear();
  int size = 0;
  for (;;) {
    Hex digit;
    if (!digit.Read(in)) break;
    // Checks that size * 16 + digit stays within kMaxSize without computing it: "7FFFFFFF" passes,
    // while for "80000000" the last digit finds size 0x8000000 above 0x7FFFFFF and fails.
    if (size > (kMaxSize - digit.Get()) / 16) {
      TRACE_LOG(TRACE_WARNING, "Chunk: size beyond " << kMaxSize);
      return false;
    }
    size = size * 16 + digit.Get();
  }
  // A chunk extension such as ";name" fails here, because ";" is not a line end.
  if (!TakeLineEnd(in)) return false;
  size_ = size;
  if (size != 0) {
    in.ReadText(data_, static_cast<size_t>(size));
    if (data_.Length() != static_cast<uint32_t>(size)) return false;
  }
  return TakeLineEnd(in);
}

Object& Chunk::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) {
    size_ = 0;
    data_.Clear();
  }
  return *this;
}

}  // namespace nq::protocol
