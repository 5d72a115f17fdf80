// Fuzz target: media types and "Accept" lists with their negotiation, and "User-Agent" / "Server" values.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/MediaType.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  MediaType type("text", "html");
  // A q weight is carried among the type's parameters.
  type.Parameters().FromString("charset=utf-8; q=0.5");
  MediaTypeList accept;
  // The list mixes wildcard types, explicit weights, a plain type and a type with parameters.
  accept.FromString("audio/*;q=0.2, */*;q=0.1, text/xml, " + type.ToString());
  UserAgent agent;
  // The comment holds nested parentheses and a backslash-escaped one.
  agent.FromString("NqAudio/1.0 (Linux; x86_64 (nested \\) pair)) Engine/2");
  return {type.ToString(), accept.ToString(), agent.ToString(), FromExtension("wav").ToString()};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_media_type, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  nq::fuzz::ReadWriteReread<MediaType>(text);
  nq::fuzz::ReadWriteReread<MediaTypeList>(text);
  nq::fuzz::ReadWriteReread<UserAgent>(text);
  nq::fuzz::ReadWriteReread<Comment>(text);
  MediaTypeList accepted;
  accepted.FromString(text);
  // Each parsed entry is weighted and ranked on its own.
  for (const MediaType& type : accepted) {
    (void)AcceptWeight(type);
    (void)AcceptSpecificity(type);
  }
  MediaTypeList offered;
  // A fixed offer, so negotiation always has a list to match against.
  offered.FromString("text/xml, text/html, audio/wav");
  // One output serves both calls below: the input's list is first the accepting side and then the
  // offering side.
  MediaType chosen;
  (void)NegotiateMediaType(accepted, offered, chosen);
  (void)NegotiateMediaType(offered, accepted, chosen);
}
