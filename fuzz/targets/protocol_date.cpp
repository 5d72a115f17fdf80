// Fuzz target: "Date" values in the three forms read, and times of day.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Date.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  // In std::tm, tm_year counts from 1900 and tm_mon from 0, so these fields are 6 November 1994
  // 08:49:37, a Sunday (tm_wday 0). That is the same moment as the two literal seeds in the other
  // forms.
  std::tm fields{};
  fields.tm_year = 94;
  fields.tm_mon = 10;
  fields.tm_mday = 6;
  fields.tm_hour = 8;
  fields.tm_min = 49;
  fields.tm_sec = 37;
  fields.tm_wday = 0;
  // The seconds of the last seed are 61, above 59.
  return {Date(fields).ToString(), "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
          Time(23, 59, 61).ToString()};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_date, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  // The same text is offered to every reader.
  nq::fuzz::ReadWriteReread<Date>(text);
  nq::fuzz::ReadWriteReread<Time>(text);
  nq::fuzz::ReadWriteReread<Weekday>(text);
  nq::fuzz::ReadWriteReread<Month>(text);
}
