// Values of the authentication header fields ("Authorization", "WWW-Authenticate") and of the bridge
// descriptor field "Nq", which carries the meeting credential scrambled and in Base64.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/Fields.h"
#include "protocol/List.h"
#include "protocol/Object.h"

namespace nq::protocol {

// Base64 of user ":" password. Reading decodes, ends the text at its first zero byte and splits it at
// the first ":". Valid when the user is non-empty.
class BasicCookie : public Object {
 public:
  BasicCookie() = default;
  BasicCookie(const std::string& user, const std::string& password) : user_(user), password_(password) {}
  explicit BasicCookie(const std::string& text) { FromString(text); }
  bool IsValid() const override { return !user_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

 private:
  std::string user_;
  std::string password_;
};

// An "Authorization" value: "Basic" cookie, "Negotiate" blob or "NQToken" user and token. Valid for
// "Basic" and "NQToken" with a user, "Negotiate" with a blob; any other scheme reads but is invalid.
class Authorization : public Object {
 public:
  Authorization() = default;
  explicit Authorization(const std::string& text) { FromString(text); }
  bool IsValid() const override;
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  // "Negotiate": the blob in Base64; "NQToken": the token; otherwise empty.
  virtual std::string GetToken() const;

  const std::string& Scheme() const { return scheme_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The decoded "Negotiate" blob or the "NQToken" token.
  const std::string& Blob() const { return blob_; }
  void SetBasic(const std::string& user, const std::string& password);
  void SetNegotiate(const std::string& blob);
  void SetToken(const std::string& user, const std::string& token);

 private:
  std::string scheme_;
  std::string blob_;  // Negotiate: decoded bytes; NQToken: the token text
  std::string user_;
  std::string password_;
};

using ChallengeParameterList = List<Parameter, ',', true>;

// An authentication challenge: scheme, realm and further parameters. Valid with scheme and realm.
class ProxyAuthenticate : public Object {
 public:
  ProxyAuthenticate() = default;
  ProxyAuthenticate(const std::string& scheme, const std::string& realm) : scheme_(scheme), realm_(realm) {}
  explicit ProxyAuthenticate(const std::string& text) { FromString(text); }
  bool IsValid() const override { return !scheme_.empty() && !realm_.empty(); }
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  const std::string& Scheme() const { return scheme_; }
  const std::string& Realm() const { return realm_; }
  ChallengeParameterList& Parameters() { return parameters_; }
  const ChallengeParameterList& Parameters() const { return parameters_; }

 private:
  std::string scheme_;
  std::string realm_;
  ChallengeParameterList parameters_;
};

// The bridge descriptor, value of the header field "Nq": "meeting=" text and/or "key=" the Base64 form
// of the scrambled key. Valid when either is non-empty.
class Bridge : public Object {
 public:
  // Each key byte is combined by exclusive-or with (its position + kKeyAddend) mod 256; the client
  // and the bridge share this value.
  static constexpr uint8_t kKeyAddend = 0x5A;
  // The longest key written: its Base64 form fits in 1024 characters. A longer key is not written.
  static constexpr size_t kMaxKeyBytes = 768;
  // At most this many bytes are decoded from a key text.
  static constexpr size_t kMaxDecodedKeyBytes = 1024;

  Bridge() = default;
  Bridge(const std::string& meeting, const std::string& key) : meeting_(meeting), key_(key) {}
  explicit Bridge(const std::string& text) { FromString(text); }
  bool IsValid() const override { return !meeting_.empty() || !key_.empty(); }
  bool Read(IStream& in) override;
  // Writes nothing for an invalid value or a key longer than kMaxKeyBytes (traced as an error).
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;

  const std::string& Meeting() const { return meeting_; }
  const std::string& Key() const { return key_; }
  void SetMeeting(const std::string& meeting) { meeting_ = meeting; }
  void SetKey(const std::string& key) { key_ = key; }

  // Scrambling and unscrambling are the same operation.
  static std::string ScrambleKey(const std::string& key);

 private:
  std::string meeting_;
  std::string key_;  // bytes
};

// Base64 helpers over std::string (standard alphabet, "=" padding).
std::string EncodeBase64(const std::string& bytes);
// Decodes at most maxBytes bytes.
std::string DecodeBase64(const std::string& text, size_t maxBytes);
// Reads a run of Base64 characters (letters, digits, "+", "/", "="); the next byte stays unread.
std::string ReadBase64Text(IStream& in);

}  // namespace nq::protocol
