// Fuzz target: "Authorization" values, authentication challenges, Basic cookies and the bridge
// descriptor "Nq" with its scrambled Base64 key.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Authorization.h"

namespace {
using namespace nq::protocol;

// Every seed is text written by the types' own ToString, so the fuzzer starts from forms the
// readers should accept.
std::vector<std::string> Seeds() {
  Authorization basic, negotiate, token;
  basic.SetBasic("user", "pass:word");
  // The length is given, so the string holds exactly these ten bytes.
  negotiate.SetNegotiate(std::string("\x60\x28\x06\x06\x2b\x06\x01\x05\x05\x02", 10));
  token.SetToken("user", "abc.def");
  ProxyAuthenticate challenge("Basic", "DRAVO HVN");
  challenge.Parameters().FromString("charset=\"UTF-8\", stale=true");
  return {basic.ToString(), negotiate.ToString(), token.ToString(), challenge.ToString(),
          Bridge("meeting 42", std::string("\x01\x02key\xff", 6)).ToString(), Bridge("", "k").ToString(),
          BasicCookie("a", "b").ToString()};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_authorization, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  // The same text is offered to each of the four types in turn.
  nq::fuzz::ReadWriteReread<Authorization>(text);
  nq::fuzz::ReadWriteReread<ProxyAuthenticate>(text);
  nq::fuzz::ReadWriteReread<BasicCookie>(text);
  nq::fuzz::ReadWriteReread<Bridge>(text);
  // The text is also read directly as an Authorization, and its token is asked for.
  Authorization authorization(text);
  (void)authorization.GetToken();
  (void)DecodeBase64(text, 4096);
  // Base64 is read once more through a stream, besides the DecodeBase64 call above.
  IStream in(text);
  (void)ReadBase64Text(in);
}
