// Fuzz target: header fields and the values carried in them: the header table, single fields, names and
// folded values, parameters, methods, versions, status lines, sessions and text/parameters bodies.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Fields.h"
#include "protocol/Lexical.h"
#include "protocol/Session.h"
#include "protocol/Version.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  Fields fields;
  // Only WWW-Authenticate is set with the last argument false, and it is set twice under the same
  // name.
  fields.Set("CSeq", "3", true);
  fields.Set("WWW-Authenticate", "Basic realm=\"x\"", false);
  fields.Set("WWW-Authenticate", "Negotiate", false);
  fields.Set("Content-Type", "text/parameters", true);
  TextParameters parameters("volume", "10");
  // A pair with an empty value.
  parameters.pairs_.emplace_back("mute", "");
  Session session("4711;timeout=60");
  MethodList methods;
  methods.FromString("OPTIONS, SETUP, PLAY");
  // The extra CRLF after the table gives the empty line that ends a header block. The X-Long seed
  // continues its value on lines that start with a tab and a space.
  return {fields.ToString() + "\r\n", "X-Long: a\r\n\tb\r\n c\r\n", parameters.ToString(), session.ToString(),
          methods.ToString(), Version("RTSP", 1, 0).ToString() + " " + Status(454).ToString() + " Session Not Found",
          Parameter("charset", "\"utf-8\"").ToString(), "\"quoted \\\" pair\""};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_fields, Seeds) {
  using nq::fuzz::ReadWriteReread;
  // The whole input is offered to each reader below, so a text meant for one type also runs
  // through all the others.
  const std::string text = nq::fuzz::Text(data, size);
  ReadWriteReread<Fields>(text);
  ReadWriteReread<Field>(text);
  ReadWriteReread<FieldName>(text);
  ReadWriteReread<FieldBody>(text);
  ReadWriteReread<Parameter>(text);
  ReadWriteReread<MethodList>(text);
  ReadWriteReread<Version>(text);
  ReadWriteReread<Status>(text);
  ReadWriteReread<Reason>(text);
  ReadWriteReread<SessionId>(text);
  ReadWriteReread<Session>(text);
  ReadWriteReread<TextParameters>(text);
  ReadWriteReread<QuotedString>(text);
  ReadWriteReread<Token>(text);
  // Line is tried last; CanonicalFieldName then takes the whole text as a field name.
  ReadWriteReread<Line>(text);
  (void)CanonicalFieldName(text);
}
