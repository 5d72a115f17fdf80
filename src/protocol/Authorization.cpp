// Authorization values, Basic cookies, challenges and the bridge descriptor.
#include "protocol/Authorization.h"

#include <vector>

#include "protocol/Lexical.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {
// A Base64 credential text is at most this long, and decodes to at most kMaxCredentialBytes.
constexpr size_t kMaxCredentialText = 50000;
// DecodeBase64 uses this cap to size its buffer as (49999 + 2) / 3 * 3 = 50001 bytes, then cuts
// the result back to 49999.
constexpr size_t kMaxCredentialBytes = 49999;

// The set includes '=', so padding is read as part of the credential text.
bool IsBase64Char(int c) { return IsAlphaNumeric(c) || c == '+' || c == '/' || c == '='; }

// Exactly one SP must come next.
bool ReadOneBlank(IStream& in) {
  // A negative Get means the input ended. Any other character is put back, so the caller's next
  // read still sees it.
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  if (c != ' ') {
    in.Unget();
    return false;
  }
  return true;
}

// A non-empty Base64 credential decoded, or false (too long or empty).
bool ReadCredential(IStream& in, std::string& decoded) {
  const std::string text = ReadBase64Text(in);
  // The length is checked before decoding, so text over 50000 characters is never decoded at all.
  if (text.empty() || text.size() > kMaxCredentialText) return false;
  decoded = DecodeBase64(text, kMaxCredentialBytes);
  return true;
}

// A credential whose Base64 form would exceed the limit is refused rather than cut.
bool CredentialFits(const std::string& bytes) {
  // Base64 of n bytes takes (n + 2) / 3 * 4 characters. For example, 37500 bytes give 50000
  // characters and fit, while 37501 bytes give 50004 and are refused, so the text limit binds
  // first.
  if (bytes.size() <= kMaxCredentialBytes && (bytes.size() + 2) / 3 * 4 <= kMaxCredentialText) return true;
  TRACE_LOG(TRACE_ERROR, "Credential of " << bytes.size() << " bytes is too long to write");
  return false;
}

void SplitAtColon(const std::string& text, std::string& before, std::string& after) {
  // Only the first colon splits the text. With no colon, the whole text goes to before and after
  // is empty.
  const size_t colon = text.find(':');
  before = text.substr(0, colon);
  after = colon == std::string::npos ? std::string() : text.substr(colon + 1);
}
}  // namespace

// ---- Base64 helpers ----

std::string EncodeBase64(const std::string& bytes) {
  // The buffer is the exact padded length, and it is then resized to the count the encoder
  // reports.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const uint32_t n = Base64Encode(out.data(), static_cast<uint32_t>(out.size()),
                                  reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  out.resize(n);
  return out;
}

std::string DecodeBase64(const std::string& text, size_t maxBytes) {
  // The decoder needs three bytes of room per group.
  std::string out((maxBytes + 2) / 3 * 3, '\0');
  const uint32_t n = Base64Decode(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()),
                                  text.data(), static_cast<uint32_t>(text.size()));
  // Whatever the decoder produces, the result is never longer than maxBytes.
  out.resize(n < maxBytes ? n : maxBytes);
  return out;
}

std::string ReadBase64Text(IStream& in) {
  std::string text;
  // Reading stops at the first non-Base64 character and leaves it unread.
  while (IsBase64Char(in.Peek())) {
    text += static_cast<char>(in.Peek());
    in.Skip(1);
  }
  return text;
}

// ---- BasicCookie ----

bool BasicCookie::Read(IStream& in) {
  std::string decoded;
  if (!ReadCredential(in, decoded)) return false;
  // Everything from the first zero byte on is dropped. The user is the text before the first colon
  // and the password is the rest, so "ann:a:b" gives user "ann" and password "a:b".
  const size_t zero = decoded.find('\0');
  if (zero != std::string::npos) decoded.resize(zero);
  SplitAtColon(decoded, user_, password_);
  return true;
}

void BasicCookie::Write(OStream& out) const {
  const std::string bytes = user_ + ":" + password_;
  if (IsValid() && CredentialFits(bytes)) out.WriteText(EncodeBase64(bytes));
}

Object& BasicCookie::FromString(const std::string& text) {
  IStream in(text);
  // A failed read resets the cookie to its default state rather than keeping a partly read value.
  if (!Read(in)) *this = BasicCookie();
  return *this;
}

// ---- Authorization ----

bool Authorization::IsValid() const {
  // Any scheme other than these three is never valid, so Write emits nothing for it.
  if (scheme_ == "Basic" || scheme_ == "NQToken") return !user_.empty();
  if (scheme_ == "Negotiate") return !blob_.empty();
  return false;
}

bool Authorization::Read(IStream& in) {
  Token scheme;
  if (!scheme.Read(in)) return false;
  // Parsing fills a local copy that replaces *this only on success, so a failed read leaves the
  // object unchanged. An unknown scheme is accepted with only its name set and its credential left
  // unread.
  Authorization value;
  value.scheme_ = scheme.Text();
  if (value.scheme_ == "Basic") {
    BasicCookie cookie;
    if (!ReadOneBlank(in) || !cookie.Read(in)) return false;
    value.user_ = cookie.User();
    value.password_ = cookie.Password();
  } else if (value.scheme_ == "Negotiate") {
    if (!ReadOneBlank(in) || !ReadCredential(in, value.blob_)) return false;
  } else if (value.scheme_ == "NQToken") {
    std::string decoded;
    if (!ReadOneBlank(in) || !ReadCredential(in, decoded)) return false;
    SplitAtColon(decoded, value.user_, value.blob_);
    // Only the user half of an NQToken is lowercased; the token after the first colon keeps its
    // case.
    value.user_ = ToLower(value.user_);
  }
  *this = value;
  return true;
}

void Authorization::Write(OStream& out) const {
  if (!IsValid()) return;
  // Negotiate carries its blob as it is; Basic and NQToken carry user, a colon, and then the
  // password or the token.
  const std::string bytes = scheme_ == "Basic" ? user_ + ":" + password_
                            : scheme_ == "Negotiate" ? blob_ : user_ + ":" + blob_;
  if (!CredentialFits(bytes)) return;
  out.WriteText(scheme_);
  out.Put(' ');
  out.WriteText(EncodeBase64(bytes));
}

Object& Authorization::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Authorization();
  return *this;
}

std::string Authorization::GetToken() const {
  // For Negotiate the blob is encoded back to Base64; for NQToken the token text is returned as it
  // is; any other scheme gives an empty string.
  if (scheme_ == "Negotiate") return EncodeBase64(blob_);
  if (scheme_ == "NQToken") return blob_;
  return std::string();
}

void Authorization::SetBasic(const std::string& user, const std::string& password) {
  *this = Authorization();
  scheme_ = "Basic";
  user_ = user;
  password_ = password;
}

void Authorization::SetNegotiate(const std::string& blob) {
  *this = Authorization();
  scheme_ = "Negotiate";
  blob_ = blob;
}

void Authorization::SetToken(const std::string& user, const std::string& token) {
  *this = Authorization();
  scheme_ = "NQToken";
  user_ = user;
  blob_ = token;
}

// ---- ProxyAuthenticate ----

bool ProxyAuthenticate::Read(IStream& in) {
  Token scheme;
  if (!scheme.Read(in)) return false;
  // Exactly one SP is required after the scheme, and any further spaces are skipped.
  if (!ReadOneBlank(in)) return false;
  while (in.Peek() == ' ') in.Skip(1);
  ChallengeParameterList parameters;
  if (!parameters.Read(in)) return false;
  for (auto it = parameters.Begin(); it != parameters.End(); ++it) {
    it->SetName(ToLower(it->Name()));
    if (it->Name() == "realm") {
      scheme_ = scheme.Text();
      realm_ = it->Value();
      // The first realm parameter is taken and removed, and the rest become parameters_. Names
      // after the realm keep their case because the loop stops here, and with no realm the object
      // is left unchanged.
      parameters.Erase(it);
      parameters_ = parameters;
      return true;
    }
  }
  return false;
}

void ProxyAuthenticate::Write(OStream& out) const {
  if (!IsValid()) return;
  out.WriteText(scheme_);
  // The realm as a quoted string: a quote or backslash in it travels as a quoted pair.
  out.WriteText(" realm=");
  QuotedString(realm_).Write(out);
  if (!parameters_.Empty()) {
    out.WriteText(", ", 2);
    parameters_.Write(out);
  }
}

Object& ProxyAuthenticate::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = ProxyAuthenticate();
  return *this;
}

// ---- Bridge ----

std::string Bridge::ScrambleKey(const std::string& key) {
  std::string result = key;
  for (size_t i = 0; i < result.size(); ++i)
    result[i] = static_cast<char>(static_cast<uint8_t>(result[i]) ^ static_cast<uint8_t>(i + kKeyAddend));
  return result;
}

namespace {
bool IsMeetingChar(int c) { return IsAlphaNumeric(c) || IsMark(c) || c == '@'; }
}  // namespace

bool Bridge::Read(IStream& in) {
  Bridge value;
  for (;;) {
    while (in.Peek() == ';') in.Skip(1);
    Token name;
    if (!name.Read(in)) return false;
    if (in.Peek() != '=') return false;
    in.Skip(1);
    // Both names set meeting_, and when a name appears more than once, the last one wins.
    if (name.Text() == "meeting" || name.Text() == "vsid") {
      std::string meeting;
      while (IsMeetingChar(in.Peek())) {
        meeting += static_cast<char>(in.Peek());
        in.Skip(1);
      }
      value.meeting_ = meeting;
    } else if (name.Text() == "key") {
      value.key_ = ScrambleKey(DecodeBase64(ReadBase64Text(in), kMaxDecodedKeyBytes));
    }
    // Nothing after '=' is read for any other name, so unless a semicolon follows at once the loop
    // ends there and the read still succeeds.
    if (in.Peek() != ';') break;
  }
  *this = value;
  return true;
}

void Bridge::Write(OStream& out) const {
  if (!IsValid()) return;
  // A key that is too long stops the whole descriptor from being written, not just the key part.
  if (key_.size() > kMaxKeyBytes) {
    // Cutting the credential would make the bridge refuse the meeting for a reason nobody could see.
    TRACE_LOG(TRACE_ERROR, "Bridge key of " << key_.size() << " bytes exceeds " << kMaxKeyBytes
                                            << " bytes; descriptor not written");
    return;
  }
  if (!meeting_.empty()) {
    out.WriteText("meeting=");
    out.WriteText(meeting_);
  }
  if (!key_.empty()) {
    // The semicolon is written only when a meeting precedes the key.
    if (!meeting_.empty()) out.Put(';');
    out.WriteText("key=");
    out.WriteText(EncodeBase64(ScrambleKey(key_)));
  }
}

Object& Bridge::FromString(const std::string& text) {
  IStream in(text);
  // A failed read resets the bridge to its default state.
  if (!Read(in)) *this = Bridge();
  return *this;
}

}  // namespace nq::protocol
