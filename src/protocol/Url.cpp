// URLs, paths, segments, queries and hosts.
#include "protocol/Url.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "protocol/Lexical.h"
#include "protocol/Vocabulary.h"
#include "runtime/Socket.h"

namespace nq::protocol {

namespace {

// Each set byte is compared as unsigned char, to match the non-negative values callers pass.
bool IsOneOf(int c, const char* set) {
  for (; *set != '\0'; ++set)
    if (c == static_cast<unsigned char>(*set)) return true;
  return false;
}

// Scheme characters lower-cased; every other character left out.
std::string SchemeText(const std::string& text) {
  std::string result;
  for (char c : text)
    if (IsSchemeChar(static_cast<unsigned char>(c))) result += AsciiLower(c);
  return result;
}

}  // namespace

// '%' is a query character, so Query keeps escapes as written instead of decoding them.
bool IsQueryChar(int c) { return IsAlphaNumeric(c) || IsMark(c) || IsOneOf(c, "%$&+,/:;=?@"); }

// '%' and '/' are not authority characters. The reader decodes '%' escapes and stops at the '/'
// that starts the path.
bool IsAuthorityChar(int c) { return IsAlphaNumeric(c) || IsOneOf(c, "$-_.+!*'(),&:;=?@"); }

bool IsSchemeChar(int c) { return IsAlphaNumeric(c) || IsOneOf(c, "+-."); }

std::string DefaultPort(const std::string& scheme) {
  if (scheme == Schemes::nq || scheme == Schemes::nqu || scheme == Schemes::rtsp || scheme == Schemes::rtspu)
    return "554";
  if (scheme == Schemes::nqs || scheme == Schemes::rtsps) return "322";
  if (scheme == Schemes::http) return "80";
  if (scheme == Schemes::https) return "443";
  return std::string();
}

bool ReadEscapedText(IStream& in, bool (*plain)(int), std::string& text) {
  for (;;) {
    const int c = in.Peek();
    if (c == '%') {
      // The start is kept so that a failed escape can be undone. For "%4G" the characters Escape
      // took are put back, and the caller finds the '%' again with Peek.
      const size_t start = in.Position();
      Escape escape;
      if (!escape.Read(in)) {
        while (in.Position() > start) in.Unget();
        return false;
      }
      text += static_cast<char>(escape.Get());
    } else if (c >= 0 && plain(c)) {
      in.Skip(1);
      text += static_cast<char>(c);
    } else {
      // Returns true even when nothing was appended, so callers test the text for emptiness.
      return true;
    }
  }
}

void WriteEscapedText(OStream& out, const std::string& text, bool (*plain)(int)) {
  for (char c : text) {
    // plain gets the byte as a value from 0 to 255, as on reading.
    if (plain(static_cast<unsigned char>(c)))
      out.Put(c);
    else
      WriteEscape(out, static_cast<unsigned char>(c));
  }
}

std::string UrlDecode(const std::string& text) {
  IStream in(text);
  std::string result;
  // The capture-free lambda converts to the function pointer that ReadEscapedText takes.
  if (!ReadEscapedText(in, [](int c) { return IsSegmentChar(c) || c == '/'; }, result)) return std::string();
  return result;
}

// ---- Segment ----

bool Segment::Read(IStream& in) {
  std::string text;
  // A "%" that starts no escape is a segment character of its own (as in the "%path" markers of
  // forwarding targets); the writer writes it bare again.
  while (!ReadEscapedText(in, IsSegmentChar, text)) {
    // Steps over the stray '%', keeps it and reads on, so "a%zz" reads as the segment "a%zz".
    in.Skip(1);
    text += '%';
  }
  // An empty segment fails, and Path::Read takes that as the end of a directory path.
  if (text.empty()) return false;
  text_ = text;
  return true;
}

void Segment::Write(OStream& out) const {
  for (size_t i = 0; i < text_.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '%') {
      // Bare, as it reads back, unless it would start an escape: "%41" (decoded from "%2541") goes out as
      // "%2541", so that the text reads back to the same segment.
      const std::string start = text_.substr(i, 3);
      IStream next(start);
      Escape escape;
      // Only the next three characters are tested, so "%zz" goes out bare while "%41" is escaped.
      if (escape.Read(next))
        WriteEscape(out, c);
      else
        out.Put('%');
    } else if (IsSegmentChar(c)) {
      out.Put(static_cast<char>(c));
    } else {
      WriteEscape(out, c);
    }
  }
}

// ---- Path ----

bool Path::Read(IStream& in) {
  Path path;
  // A path not starting with "/" needs a first segment or it fails. One starting with "/" always
  // reads: "/" alone gives an empty, absolute directory path.
  if (in.Peek() != '/') {
    Segment segment;
    if (!segment.Read(in)) return false;
    path.segments_.push_back(segment.Text());
  } else {
    path.relative_ = false;
  }
  while (in.Peek() == '/') {
    in.Skip(1);
    Segment segment;
    // An empty segment (the end, a blank, "//") ends the path, which then names a directory.
    if (!segment.Read(in)) {
      // What follows stays unread: "a//b" reads as the directory path "a" and leaves "/b".
      path.directory_ = true;
      break;
    }
    path.segments_.push_back(segment.Text());
  }
  // A drive makes the path absolute, but Write then puts no leading "/". So "c:/x" reads as the
  // segments "c:" and "x" and keeps no "/" before "c:".
  if (path.HasDrive()) path.relative_ = false;
  *this = path;
  return true;
}

void Path::Write(OStream& out) const {
  if (!IsValid()) return;
  if (!relative_ && !HasDrive()) out.Put('/');
  bool first = true;
  for (const std::string& text : segments_) {
    if (!first) out.Put('/');
    first = false;
    Segment(text).Write(out);
  }
  // The root path has already written its "/", so a directory "/" follows only when there are
  // segments.
  if (directory_ && !segments_.empty()) out.Put('/');
}

Object& Path::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Path();
  return *this;
}

bool Path::Equals(const Path& other) const {
  // Two empty paths are equal whatever their relative flags.
  if (segments_.empty() && other.segments_.empty()) return true;
  return relative_ == other.relative_ && segments_ == other.segments_;
}

// Only segments are added, and this path keeps its own flags.
void Path::Append(const Path& other) { segments_.insert(segments_.end(), other.segments_.begin(), other.segments_.end()); }

Path Path::SubPath(int first, int count) const {
  Path path;
  // A bad first, or a count of zero or less, gives an empty, relative path.
  if (first < 0 || count <= 0 || static_cast<size_t>(first) >= segments_.size()) return path;
  // The end is clamped: with five segments, SubPath(3, 10) takes segments 3 and 4.
  const size_t last = std::min(segments_.size(), static_cast<size_t>(first) + static_cast<size_t>(count));
  path.segments_.assign(segments_.begin() + first, segments_.begin() + static_cast<long>(last));
  return path;
}

Path& Path::operator+=(const Path& other) {
  Append(other);
  return *this;
}

const std::string& Path::At(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= segments_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return segments_[static_cast<size_t>(index)];
}

std::string& Path::At(int index) {
  if (index < 0 || static_cast<size_t>(index) >= segments_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return segments_[static_cast<size_t>(index)];
}

void Path::Erase(int first, int count) {
  if (first < 0 || count <= 0 || static_cast<size_t>(first) >= segments_.size()) return;
  // The same clamp applies: with four segments, Erase(2, 5) removes the last two.
  const size_t n = std::min(static_cast<size_t>(count), segments_.size() - static_cast<size_t>(first));
  segments_.erase(segments_.begin() + first, segments_.begin() + first + static_cast<long>(n));
}

// A ':' anywhere in the first segment counts, not only after one letter.
bool Path::HasDrive() const { return !segments_.empty() && segments_.front().find(':') != std::string::npos; }

// ---- Query ----

bool Query::Read(IStream& in) {
  std::string text;
  while (in.Peek() >= 0 && IsQueryChar(in.Peek())) text += static_cast<char>(in.Get());
  if (text.empty()) return false;
  text_ = text;
  return true;
}

void Query::Write(OStream& out) const { WriteEscapedText(out, text_, IsQueryChar); }

// ---- Host ----

bool Host::Read(IStream& in) {
  std::string text;
  for (int c = in.Peek(); c >= 0 && (IsAlphaNumeric(c) || c == '-' || c == '.'); c = in.Peek()) {
    text += static_cast<char>(c);
    in.Skip(1);
  }
  if (text.empty()) return false;
  text_ = text;
  return true;
}

// ---- Url ----

Url::Url(const std::string& networkType, const std::string& authority, const Path& path)
    : scheme_(Schemes::any), networkType_(networkType), authority_(authority), path_(path) {}

bool Url::IsValid() const {
  // These schemes are valid even with every other part empty.
  if (scheme_ == Schemes::any || scheme_ == Schemes::file || scheme_ == Schemes::cgi) return true;
  // Any other scheme needs an authority.
  if (!scheme_.empty()) return !authority_.empty();
  // Without a scheme, neither a network type nor an authority may be set.
  if (!networkType_.empty() || !authority_.empty()) return false;
  return path_.IsValid() || !query_.empty();
}

bool Url::Read(IStream& in) {
  // The URL ends at the first blank or line end; parsing works on that text alone.
  TextBuffer text;
  for (;;) {
    const int c = in.Peek();
    if (c < 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') break;
    text.Append(static_cast<char>(c));
    in.Skip(1);
  }
  // Every copied character is put back, so in is at the URL's start again whether or not the parse
  // succeeds.
  for (uint32_t i = 0; i < text.Length(); ++i) in.Unget();
  uint32_t prefix = 0;
  // The 5 prefixed characters are not in the input, so they are subtracted from what the parse
  // consumed.
  if (text.Length() >= 2 && text.Data()[0] == '/' && text.Data()[1] == '/') {
    text.Prepend(5);
    prefix = 5;
  }
  IStream part(text);
  Url url;
  if (!url.ReadText(part)) return false;
  *this = url;
  // Only what the parse took is skipped: for "//h/a" in advances 5 characters. Anything after the
  // query stays unread.
  in.Skip(part.Position() - prefix);
  return true;
}

// Parses the whole text of a URL into this (default) URL; true when it is valid.
bool Url::ReadText(IStream& in) {
  // A scheme is read only when "://" appears in the rest of the text. Otherwise the text is only a
  // path and a query.
  if (in.Rest().find("://") != std::string::npos) {
    while (in.Peek() >= 0 && IsSchemeChar(in.Peek())) scheme_ += AsciiLower(static_cast<char>(in.Get()));
    if (scheme_.empty()) return false;
    // The scheme characters must be followed by exactly "://".
    for (const char expected : {':', '/', '/'})
      if (in.Get() != expected) return false;
    // The authority ends at its first non-authority character, such as the "/" of the path. A '%'
    // that starts no escape fails the URL.
    if (!ReadEscapedText(in, IsAuthorityChar, authority_)) return false;
    const size_t equals = authority_.find('=');
    if (equals != std::string::npos) {
      // Kept as the writer writes it (scheme characters, lower-cased), so that the URL reads back the same.
      networkType_ = SchemeText(authority_.substr(0, equals));
      authority_.erase(0, equals + 1);
    }
    // file and cgi authorities keep their text and get no default network type.
    if (scheme_ != Schemes::file && scheme_ != Schemes::cgi) {
      if (networkType_.empty()) networkType_ = "ip";
      std::string host, port;
      if (networkType_ == "ip" && GetHostPort(host, port)) {
        // Without a port the host keeps no trailing ":", or each reading would take one more off "h::".
        if (port.empty())
          while (!host.empty() && host.back() == ':') host.pop_back();
        authority_ = port.empty() ? host : host + ":" + port;
      }
    }
  }
  // The read result is ignored, since a URL may have no path.
  path_.Read(in);  // no path is no error
  if (!authority_.empty() && path_.Empty() && path_.IsRelative()) path_.SetRelative(false);
  if (in.Peek() == '?') {
    in.Skip(1);
    Query query;
    // A "?" with no query characters after it fails the whole URL.
    if (!query.Read(in)) return false;
    query_ = query.Text();
  }
  return IsValid();
}

void Url::Write(OStream& out) const {
  if (!IsValid()) return;
  if (!scheme_.empty()) {
    out.WriteText(SchemeText(scheme_));
    out.WriteText("://", 3);
  }
  // The network type ends at the authority's first "=" on reading, so an authority that holds one is
  // written after its network type even when that is "ip" or empty.
  if ((!networkType_.empty() && networkType_ != "ip") || authority_.find('=') != std::string::npos) {
    out.WriteText(SchemeText(networkType_));
    out.Put('=');
  }
  // '/' is excluded so that an authority holding one is escaped and does not end the authority on
  // reading.
  WriteEscapedText(out, authority_, [](int c) { return c != '/' && IsAuthorityChar(c); });
  // Relative and drive paths write no "/" of their own, so one is put between them and a preceding
  // scheme or authority.
  if ((!scheme_.empty() || !networkType_.empty() || !authority_.empty()) && !path_.Empty() &&
      (path_.IsRelative() || path_.HasDrive()))
    out.Put('/');
  path_.Write(out);
  if (!query_.empty()) {
    out.Put('?');
    Query(query_).Write(out);
  }
}

Object& Url::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Url();
  return *this;
}

// Split at the last ':', so "a:b:80" gives the host "a:b" and the port "80".
bool Url::GetHostPort(std::string& host, std::string& port) const {
  if (authority_.empty()) return false;
  const size_t colon = authority_.rfind(':');
  if (colon == std::string::npos) {
    host = authority_;
  } else {
    host = authority_.substr(0, colon);
    port = authority_.substr(colon + 1);
  }
  // An empty port after the ':' also takes the default.
  if (port.empty()) port = DefaultPort(scheme_);
  return true;
}

bool Url::GetHost(std::string& host) const {
  std::string port;
  return GetHostPort(host, port);
}

bool Url::GetPort(std::string& port) const {
  std::string host;
  return GetHostPort(host, port);
}

bool Url::IsPortOutOfRange() const {
  const size_t colon = authority_.rfind(':');
  return colon != std::string::npos && Socket::IsPortOutOfRange(authority_.substr(colon + 1));
}

bool Url::SetHostPort(const std::string& host, const std::string& port) {
  const std::string effective = port.empty() ? DefaultPort(scheme_) : port;
  // An empty effective port leaves the bare host. The method always returns true.
  if (!host.empty()) authority_ = effective.empty() ? host : host + ":" + effective;
  return true;
}

bool Url::SetHost(const std::string& host) {
  std::string oldHost, port;
  if (!GetHostPort(oldHost, port)) return false;
  // The old port, already default-filled, is kept: SetHost("k") on the authority "h" of an rtsp
  // URL gives "k:554".
  return SetHostPort(host, port);
}

bool Url::SetPort(const std::string& port) {
  std::string host, oldPort;
  if (!GetHostPort(host, oldPort)) return false;
  return SetHostPort(host, port);
}

namespace {
std::string PathKey(const Path& path) {
  std::string key = path.IsRelative() ? "" : "/";
  // Segments are run together without separators, so ["ab"] and ["a", "b"] give the same key and
  // neither is less. The directory flag is not part of the key.
  for (const std::string& segment : path) key += segment;
  return key;
}
const std::string& FoldIp(const std::string& networkType) {
  // Returned by reference into std::tie, so the empty text is static and outlives the comparison.
  static const std::string kEmpty;
  return networkType == "ip" ? kEmpty : networkType;
}
}  // namespace

bool Url::Less(const Url& other) const {
  const std::string key = PathKey(path_), otherKey = PathKey(other.path_);
  return std::tie(scheme_, FoldIp(networkType_), authority_, key, query_) <
         std::tie(other.scheme_, FoldIp(other.networkType_), other.authority_, otherKey, other.query_);
}

bool Url::Equals(const Url& other) const {
  // Unlike Less, this treats "ip" and an empty network type as different.
  return path_.Equals(other.path_) && authority_ == other.authority_ && scheme_ == other.scheme_ &&
         networkType_ == other.networkType_ && query_ == other.query_;
}

std::string Url::Normalize() const {
  Path copy = path_;
  // A leading "..." segment is dropped, and the rebuilt path has default flags, so "/.../a"
  // becomes the relative "a".
  if (!copy.Empty() && copy.Front() == "...") {
    Path rest;
    for (int i = 1; i < copy.Size(); ++i) rest.PushBack(copy[i]);
    copy = rest;
  }
  if (!copy.Empty()) {
    if (authority_ == "." || authority_ == "..") copy.Insert(copy.Begin(), authority_);
    if (copy.Front() == "." || copy.Front() == "..") copy.SetRelative(true);
  }
  // Written through Path::Write and then decoded, so escapes come out as the bytes they stand for.
  return UrlDecode(copy.ToString());
}

}  // namespace nq::protocol
