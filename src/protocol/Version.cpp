// Versions, status codes and reason phrases.
#include "protocol/Version.h"

#include <algorithm>
#include <iterator>

namespace nq::protocol {

// ---- Version ----

bool Version::Read(IStream& in) {
  // The parts are read into locals, and the fields are assigned only after every part has read. A
  // failed Read leaves the version unchanged, and "RTSP/1.0" gives the name RTSP with 1 and 0.
  Token name;
  if (!name.Read(in)) return false;
  int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  // A wrong separator is put back for the caller, but the token already consumed stays consumed.
  if (c != '/') {
    in.Unget();
    return false;
  }
  int major = -1, minor = -1;
  if (!ReadDecimal(in, major)) return false;
  c = in.Get();
  if (c < 0 || in.Failed()) return false;
  if (c != '.') {
    in.Unget();
    return false;
  }
  if (!ReadDecimal(in, minor)) return false;
  name_ = name.Text();
  major_ = major;
  minor_ = minor;
  return true;
}

void Version::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(name_);
  out.Put('/');
  out.WriteText(std::to_string(major_));
  out.Put('.');
  out.WriteText(std::to_string(minor_));
}

// Unlike Read, a failed parse here resets the object to the unset version.
Object& Version::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Version();
  return *this;
}

// ---- Status ----

void Status::Write(OStream& out) const {
  if (!IsValid()) return;
  std::string text = std::to_string(value_);
  // Pads with leading zeros to three digits, so 5 becomes "005" and 42 becomes "042"; codes of
  // 1000 and above are written as they are.
  if (value_ < 1000) text.insert(0, 3 - text.size(), '0');
  out.WriteText(text);
}

// ---- Reason ----

namespace {
// One row of the reason table; text points at a string literal, which lives for the whole program.
struct ReasonEntry {
  int code;
  const char* text;
};

// Sorted by code. The spellings are the ones peers already show to users: keep them as they stand.
const ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {180, "Ringing"},
    {181, "Call Forwarding"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Autoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {250, "Low On Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {420, "Bad Extension"},
    {421, "Extension Required"},
    {423, "Interval Too Brief"},
    {451, "Invalid Parameter"},
    {452, "Illegal Conference Identifier"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid"},
    {456, "Header Field Not Valid"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read Only"},
    {459, "Aggregate Operation Not Allowed"},
    {460, "Only Aggregate Operation Allowed"},
    {461, "Unsupported Transport"},
    {462, "Destination Unreachable"},
    {480, "Temporarily Unavailable"},
    {481, "Call Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {491, "Request Pending"},
    {493, "Undecipherable"},
    {498, "Unknown Error"},
    {499, "Error No Content"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version Not Supported"},
    {513, "Message Too Large"},
    {551, "Option Not Supported"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable Anywhere"},
};
}  // namespace

std::string ReasonText(int code) {
  // This binary search needs kReasons to be sorted by code, so a row added out of order makes
  // lookups miss.
  const auto found = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                                      [](const ReasonEntry& entry, int c) { return entry.code < c; });
  if (found != std::end(kReasons) && found->code == code) return found->text;
  // A code missing from the table falls back to the phrase of its hundred. For example, 299 gives
  // "Success", 650 gives "Global Failure", and -1 or 700 gives "Unknown".
  if (code < 100) return "Unknown";
  if (code < 200) return "Info";
  if (code < 300) return "Success";
  if (code < 400) return "Redirect";
  if (code < 500) return "Client Error";
  if (code < 600) return "Server Error";
  if (code < 700) return "Global Failure";
  return "Unknown";
}

// The constructor looks up the code that the status holds; a code of -1, as an unset status has,
// gives "Unknown".
Reason::Reason(const Status& status) : text_(ReasonText(status.Get())) {}

bool Reason::Read(IStream& in) {
  std::string text;
  for (;;) {
    const int c = in.Get();
    // End of input ends the phrase without failing, so an empty phrase still reads successfully.
    if (c < 0 || in.Failed()) break;
    // CR, LF or another control character stops the phrase and is put back for the caller, while
    // HT stays in the text.
    if (IsControl(c) && c != '\t') {
      in.Unget();
      break;
    }
    text += static_cast<char>(c);
  }
  text_ = text;
  return true;
}

void Reason::Write(OStream& out) const {
  for (size_t i = 0; i < text_.size(); ++i) {
    const char c = text_[i];
    // A CRLF pair becomes a single blank: the CR is skipped here and the LF turns into a blank
    // below. A lone CR also becomes a blank.
    if (c == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;  // the LF becomes the blank
    // The cast hands IsControl a value from 0 to 255, so bytes above 127 never reach it as
    // negative chars.
    out.Put(IsControl(static_cast<unsigned char>(c)) && c != '\t' ? ' ' : c);
  }
}

}  // namespace nq::protocol
