// URLs and their parts: path segments, paths, queries, host names and the URL itself, with the
// default ports of the schemes and the decoding of URL paths into local file paths.
#pragma once

#include <string>
#include <vector>

#include "protocol/Object.h"

namespace nq::protocol {

// Characters a query holds unescaped: alphanumerics, marks and "%$&+,/:;=?@".
bool IsQueryChar(int c);
// Characters an authority holds unescaped: alphanumerics, "$-_.+", "!*'()," and "&:;=?@".
bool IsAuthorityChar(int c);
// Characters of a scheme: alphanumerics and "+-.".
bool IsSchemeChar(int c);

// The default port of a scheme as decimal text ("554" for "rtsp"); empty when it has none. The
// scheme is compared exactly.
std::string DefaultPort(const std::string& scheme);

// Appends the characters of the class (plain) to text, decoding "%" escapes, up to the first other
// character, which stays unread. False at a "%" that starts no valid escape; the "%" then stays
// unread. An escape of the byte 0 decodes to "_".
bool ReadEscapedText(IStream& in, bool (*plain)(int), std::string& text);
// Writes the characters of the class (plain) as they are and every other byte as a "%" escape.
void WriteEscapedText(OStream& out, const std::string& text, bool (*plain)(int));

// Decodes the "%" escapes of a URL path. The text ends at the first character that is neither a
// path segment character nor "/"; a "%" that starts no valid escape gives the empty text.
std::string UrlDecode(const std::string& text);

// An element held as one text. Valid when the text is not empty.
class TextElement : public Object {
 public:
  bool IsValid() const override { return !text_.empty(); }
  const std::string& Text() const { return text_; }

 protected:
  TextElement() = default;
  explicit TextElement(const std::string& text) : text_(text) {}

  std::string text_;
};

// One path segment, held decoded. A "%" that starts no valid escape reads as itself.
class Segment : public TextElement {
 public:
  Segment() = default;
  explicit Segment(const std::string& text) : TextElement(text) {}
  bool Read(IStream& in) override;
  // Segment characters as they are, every other byte as an escape; a "%" as an escape only where the
  // reader would take it for one (followed by two hexadecimal digits).
  void Write(OStream& out) const override;
};

// A sequence of decoded segments with two flags: relative (no leading "/", unless the first segment
// holds a drive such as "c:") and directory (the text ended with "/"). Invalid only when empty and
// relative; the root path "/" is empty and absolute.
class Path : public Object {
 public:
  using Segments = std::vector<std::string>;
  using iterator = Segments::iterator;
  using const_iterator = Segments::const_iterator;
  using reverse_iterator = Segments::reverse_iterator;
  using const_reverse_iterator = Segments::const_reverse_iterator;

  Path() = default;
  explicit Path(const std::string& text) { FromString(text); }

  bool IsValid() const override { return !segments_.empty() || !relative_; }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  // Both empty, or the same relative flag and the same segments; the directory flag is not compared.
  virtual bool Equals(const Path& other) const;
  virtual bool IsDirectory() const { return directory_; }
  virtual void Append(const Path& other);
  virtual void PushBack(const std::string& segment) { segments_.push_back(segment); }
  // count segments from index first, default flags; the caller keeps first + count within Size().
  virtual Path SubPath(int first, int count) const;
  virtual Path& operator+=(const Path& other);
  // Checked access: std::out_of_range("invalid vector<T> subscript") for an index out of range.
  virtual const std::string& At(int index) const;
  virtual std::string& At(int index);
  // Back and Front must not be called on an empty path.
  virtual const std::string& Back() const { return segments_.back(); }
  virtual std::string& Back() { return segments_.back(); }
  virtual const_iterator Begin() const { return segments_.begin(); }
  virtual iterator Begin() { return segments_.begin(); }
  virtual void Clear() { segments_.clear(); }
  virtual bool Empty() const { return segments_.empty(); }
  virtual const_iterator End() const { return segments_.end(); }
  virtual iterator End() { return segments_.end(); }
  // Nothing when first is not below Size(); otherwise min(count, Size() - first) segments.
  virtual void Erase(int first, int count);
  virtual iterator Erase(iterator first, iterator last) { return segments_.erase(first, last); }
  virtual iterator Erase(iterator position) { return segments_.erase(position); }
  virtual const std::string& Front() const { return segments_.front(); }
  virtual std::string& Front() { return segments_.front(); }
  virtual iterator Insert(iterator position, const std::string& segment) {
    return segments_.insert(position, segment);
  }
  // Unchecked access.
  virtual const std::string& operator[](int index) const { return segments_[static_cast<size_t>(index)]; }
  virtual std::string& operator[](int index) { return segments_[static_cast<size_t>(index)]; }
  virtual int Size() const { return static_cast<int>(segments_.size()); }
  virtual const_reverse_iterator RBegin() const { return segments_.rbegin(); }
  virtual reverse_iterator RBegin() { return segments_.rbegin(); }
  virtual const_reverse_iterator REnd() const { return segments_.rend(); }
  virtual reverse_iterator REnd() { return segments_.rend(); }
  virtual void SetDirectory(bool directory) { directory_ = directory; }
  virtual bool IsRelative() const { return relative_; }
  virtual void SetRelative(bool relative) { relative_ = relative; }
  // The first segment holds ":" (a drive such as "c:").
  virtual bool HasDrive() const;

  // Range-for support.
  const_iterator begin() const { return segments_.begin(); }
  const_iterator end() const { return segments_.end(); }

 private:
  Segments segments_;
  bool relative_ = true;
  bool directory_ = false;
};

// The text after "?", held as written: escapes are not decoded.
class Query : public TextElement {
 public:
  Query() = default;
  explicit Query(const std::string& text) : TextElement(text) {}
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
};

// A host name or address of letters, digits, "-" and ".".
class Host : public TextElement {
 public:
  Host() = default;
  explicit Host(const std::string& text) : TextElement(text) {}
  bool Read(IStream& in) override;
  void Write(OStream& out) const override { out.WriteText(text_); }
};

// scheme "://" [network type "="] authority path ["?" query], or a relative reference (a path and
// an optional query). The reader lower-cases the scheme and the network type (keeping only their
// scheme characters, as the writer does), gives IP schemes the network type "ip" and fills in the
// scheme's default port; "//x" reads as "file://x".
class Url : public Object {
 public:
  Url() = default;
  explicit Url(const std::string& text) { FromString(text); }
  // Scheme "any" with the given parts and no query: how local nodes are named.
  Url(const std::string& networkType, const std::string& authority, const Path& path);

  bool IsValid() const override;
  // Reads up to the first blank, tab or line end; what follows the query stays unread. A text that
  // does not read as a valid URL fails and leaves the URL unchanged.
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  // Splits the authority at its last ":"; without one, port keeps what the caller passed in. An empty
  // port becomes the scheme's default. False when the authority is empty.
  virtual bool GetHostPort(std::string& host, std::string& port) const;
  virtual bool GetHost(std::string& host) const;
  virtual bool GetPort(std::string& port) const;
  // The authority's port is decimal digits naming no 16-bit port (above 65535): a connection would take
  // the number cut to 16 bits, another port. False without a port and for a service name.
  bool IsPortOutOfRange() const;
  // An empty port stands for the scheme's default. An empty host leaves the authority unchanged.
  virtual bool SetHostPort(const std::string& host, const std::string& port);
  // False (nothing changed) when the authority is empty.
  virtual bool SetHost(const std::string& host);
  virtual bool SetPort(const std::string& port);
  // Strict order of the URL-keyed maps: scheme, network type ("ip" counted as empty), authority,
  // path key ("/" for absolute, then the segments run together), query.
  virtual bool Less(const Url& other) const;
  // All five parts equal, compared exactly.
  virtual bool Equals(const Url& other) const;
  // The local file path the URL names, decoded. ".." is not resolved: whoever opens the file keeps
  // the result inside its own folder.
  virtual std::string Normalize() const;

  const std::string& Scheme() const { return scheme_; }
  const std::string& NetworkType() const { return networkType_; }
  const std::string& Authority() const { return authority_; }
  const Path& GetPath() const { return path_; }
  Path& GetPath() { return path_; }
  const std::string& GetQuery() const { return query_; }
  void SetScheme(const std::string& scheme) { scheme_ = scheme; }
  void SetNetworkType(const std::string& networkType) { networkType_ = networkType; }
  void SetAuthority(const std::string& authority) { authority_ = authority; }
  void SetPath(const Path& path) { path_ = path; }
  void SetQuery(const std::string& query) { query_ = query; }

 private:
  bool ReadText(IStream& in);

  std::string scheme_;
  std::string networkType_;
  std::string authority_;
  Path path_;
  std::string query_;
};

}  // namespace nq::protocol
