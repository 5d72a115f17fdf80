// The protocol layer's text container, its input and output cursors, the Object base of every
// protocol element, and the ASCII character classes the element readers test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// The vocabulary and the character-class texts are namespace-scope objects that other files'
// static initialisers may read; building them at this priority puts them before every ordinary
// static initialiser of the program, whatever the link order.
#define NQ_PROTOCOL_CONSTANT __attribute__((init_priority(1000)))

namespace nq::protocol {

// Text of the protocol layer: up to 1023 bytes inline, a heap block beyond. Not zero-terminated.
// Invariant: Length() <= Capacity(); Data() points at the inline array exactly while no heap block exists.
class TextBuffer {
 public:
  static constexpr uint32_t kInlineCapacity = 1023;

  TextBuffer() = default;
  explicit TextBuffer(const std::string& text) { Assign(text); }
  TextBuffer(const TextBuffer& other);
  TextBuffer& operator=(const TextBuffer& other);
  ~TextBuffer();

  // Makes room for n bytes: when n >= Capacity(), moves the text into a heap block of n + 1 bytes.
  void Reserve(uint32_t n);
  void Assign(const std::string& text);
  void Assign(const char* text, uint32_t n);
  std::string str() const { return std::string(data_, length_); }
  // Index of the first occurrence of the n bytes of text, or -1.
  int Find(const char* text, uint32_t n) const;
  // Inserts the first n bytes (at most 5) of "file:" before the text.
  void Prepend(uint32_t n);
  // The buffer holds exactly the bytes of the zero-terminated text.
  bool Equals(const char* text) const;

  void Append(char c);
  void Append(const char* text, uint32_t n);
  void Append(const std::string& text) { Append(text.data(), static_cast<uint32_t>(text.size())); }
  void Clear() { length_ = 0; }

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  bool Empty() const { return length_ == 0; }
  // Sets the length; the caller keeps n <= Capacity() (Reserve first).
  void SetLength(uint32_t n) { length_ = n; }

 private:
  char storage_[kInlineCapacity + 1];  // inline text while it fits
  char* data_ = storage_;              // storage_ or an owned heap block of capacity_ + 1 bytes
  uint32_t capacity_ = kInlineCapacity;
  uint32_t length_ = 0;
};

// Read cursor over a text it does not own: the text must stay alive and unchanged while the stream
// is in use. Never reads outside [0, end).
class IStream {
 public:
  // State bits.
  enum : int {
    End = 1,   // the end of the input was reached (Get, Skip, ReadText asked for more than remained)
    Fail = 2,  // a Get or ReadText found no character; always together with End
    Bad = 4,   // a PutBack did not match the byte before the position
  };

  explicit IStream(const std::string& text);
  explicit IStream(const TextBuffer& text);
  IStream(const char* data, size_t length);
  IStream(std::string&&) = delete;  // the stream would outlive its text
  IStream(const IStream&) = delete;
  IStream& operator=(const IStream&) = delete;
  virtual ~IStream() = default;

  // The next byte as 0..255 and advance; -1 with End | Fail set at the end.
  int Get();
  // As Get(); c becomes 0xFF at the end.
  void Get(char& c);
  // The next byte as 0..255, or -1 at the end; no state change.
  int Peek() const { return position_ < end_ ? static_cast<unsigned char>(data_[position_]) : -1; }
  // Steps back when the byte before the position equals c; otherwise sets Bad.
  void PutBack(char c);
  // Steps back one byte (not before the start).
  void Unget() {
    if (position_ != 0) --position_;
  }
  // Advances n bytes; with fewer left, moves to the end and sets End (only).
  void Skip(size_t n);
  // Copies the next n bytes into out (replacing its text) and advances; with fewer left, copies what
  // remains and sets End | Fail.
  void ReadText(TextBuffer& out, size_t n);

  int State() const { return state_; }
  // The last Get failed (end of input) or a PutBack did not match: element readers stop here.
  bool Failed() const { return (state_ & (Fail | Bad)) != 0; }
  // No byte left to read (does not change the state).
  bool AtEnd() const { return position_ >= end_; }
  size_t Position() const { return position_; }
  size_t Size() const { return end_; }
  // The bytes from the position to the end.
  std::string Rest() const { return std::string(data_ + position_, end_ - position_); }

 private:
  const std::string* sourceString_ = nullptr;  // borrowed; must outlive the stream
  const TextBuffer* sourceBuffer_ = nullptr;   // borrowed; must outlive the stream
  const char* data_ = nullptr;
  size_t end_ = 0;
  size_t position_ = 0;
  int state_ = 0;
};

// Write cursor appending to a std::string, a TextBuffer or its own TextBuffer. The target grows ahead
// of the write position (twice its length plus the shortfall) and holds unwritten bytes beyond it
// until Flush or GetBuffer cuts it back.
class OStream {
 public:
  OStream();
  explicit OStream(std::string& target);  // target must outlive the stream
  explicit OStream(TextBuffer& target);   // target must outlive the stream
  OStream(const OStream&) = delete;
  OStream& operator=(const OStream&) = delete;
  virtual ~OStream() = default;

  void Put(char c);
  void WriteText(const char* p, size_t n);
  void WriteText(const std::string& text) { WriteText(text.data(), text.size()); }
  void WriteText(const char* text);
  // Cuts the target to the write position. A std::string target stays the target; an outside
  // TextBuffer target is left and the stream goes on with its own buffer, emptied.
  void Flush();
  // Cuts the target to the write position and returns the text written: the TextBuffer target
  // itself, or for a std::string target a copy in the stream's own buffer.
  TextBuffer& GetBuffer();
  size_t Position() const { return position_; }

 private:
  void Grow(size_t shortfall);
  void Cut();

  TextBuffer own_;
  std::string* targetString_ = nullptr;  // borrowed
  TextBuffer* targetBuffer_ = nullptr;   // borrowed, or &own_
  char* data_ = nullptr;
  size_t end_ = 0;
  size_t position_ = 0;
};

// Base of every protocol element. Read returns false and leaves the element unchanged when the text
// does not parse (the stream position may have moved); Write writes nothing for an invalid element.
// Comparisons compare the written texts.
class Object {
 public:
  virtual ~Object() = default;
  virtual bool IsValid() const { return true; }
  virtual bool Read(IStream& in) = 0;
  virtual void Write(OStream& out) const = 0;
  virtual std::string ToString() const;
  // Reads this element from the text, ignoring the result; most elements override it to reset
  // themselves to their default value when the text does not parse.
  virtual Object& FromString(const std::string& text);
  virtual bool operator==(const Object& other) const { return ToString() == other.ToString(); }
  virtual bool operator!=(const Object& other) const { return ToString() != other.ToString(); }
  virtual bool operator<(const Object& other) const { return ToString() < other.ToString(); }

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

std::ostream& operator<<(std::ostream& out, const Object& object);

// Character classes. ASCII only: the result never depends on the machine's locale, and bytes
// 0x80..0xFF belong to no class (they are ordinary characters where a reader accepts "any other").
inline bool IsLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
inline bool IsAlphaNumeric(int c) { return IsLetter(c) || IsDigit(c); }
// Bytes 0 to 31 and 127.
inline bool IsControl(int c) { return (c >= 0 && c < 32) || c == 127; }
bool IsMark(int c);
bool IsUnreserved(int c);
bool IsSegmentChar(int c);
bool IsSeparator(int c);
// The lower-case value of an ASCII upper-case letter; other bytes unchanged.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The character-class texts of the protocol layer.
namespace CharacterClassTexts {
extern const std::string Unsafe;       // { } | \ ^ ~ [ ] `
extern const std::string Delimiters;   // < > # % "
extern const std::string Digits;       // 0123456789
extern const std::string Safe;         // $-_.+
extern const std::string Extra;        // !*'(),
extern const std::string Mark;         // -_.!~*'()
extern const std::string Reserved;     // ;/?:@&=+$,
extern const std::string ReservedOld;  // ;/?:@&=
extern const std::string Specials;     // ( ) < > @ , ; : \ " . [ ]
extern const std::string Separators;   // ( ) < > @ , ; : \ " / [ ] ? = { } SP HT
extern const std::string Empty;
extern const std::string Bang;         // !
extern const std::string XmlVersion;   // 1.0, the XML version the host interface writes
extern const std::string XmlEncoding;  // encoding="UTF-8"
extern const std::string Printable;    // HT LF CR and SP..~
extern const std::string Whitespace;   // SP HT CR LF
extern const std::string Letters;      // A-Z a-z
extern const std::string DecimalDigits;
}  // namespace CharacterClassTexts

}  // namespace nq::protocol
