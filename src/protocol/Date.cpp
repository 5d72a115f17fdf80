// Dates, times of day, weekdays and months.
#include "protocol/Date.h"

#include <cstdio>

#include "runtime/Timer.h"

namespace nq::protocol {

namespace {

// Lower-case names are matched against case-folded input and the capitalised ones are written;
// indices start at Sunday and January, as tm_wday and tm_mon do.
const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes c when it is next; false (nothing consumed) otherwise.
bool Take(IStream& in, char c) {
  // The cast makes a byte above 127 compare equal to the non-negative value Peek gives for it.
  if (in.Peek() != static_cast<unsigned char>(c)) return false;
  in.Skip(1);
  return true;
}

// Leaves value untouched on failure, so "24" for an hour with max 23 fails.
bool ReadBounded(IStream& in, int max, int& value) {
  int n = 0;
  if (!ReadDecimal(in, n) || n > max) return false;
  value = n;
  return true;
}

void WriteTwoDigits(OStream& out, int value) {
  char text[16];
  // "%02d" pads to two digits, so 8 gives "08"; a value of 100 or more is written in full.
  std::snprintf(text, sizeof text, "%02d", value);
  out.WriteText(text);
}

}  // namespace

// ---- Time ----

bool Time::IsValid() const {
  return hour_ >= 0 && hour_ <= 23 && minute_ >= 0 && minute_ <= 59 && second_ >= 0 && second_ <= 61;
}

bool Time::Read(IStream& in) {
  int hour = 0, minute = 0, second = 0;
  // Fields are set only after all five parts read, so a failed read leaves the time unchanged,
  // though part of the input may be consumed.
  if (!ReadBounded(in, 23, hour) || !Take(in, ':') || !ReadBounded(in, 59, minute) || !Take(in, ':') ||
      !ReadBounded(in, 61, second))
    return false;
  hour_ = hour;
  minute_ = minute;
  second_ = second;
  return true;
}

void Time::Write(OStream& out) const {
  if (!IsValid()) return;
  WriteTwoDigits(out, hour_);
  out.Put(':');
  WriteTwoDigits(out, minute_);
  out.Put(':');
  WriteTwoDigits(out, second_);
}

Object& Time::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = Time();
  return *this;
}

// ---- Weekday ----

bool Weekday::Read(IStream& in) {
  Token token;
  if (!token.Read(in)) return false;
  std::string text = token.Text();
  for (char& c : text) c = AsciiLower(c);
  for (int day = 0; day < 7; ++day) {
    // Compares only the first three characters, so "Sunday" and "SUN" match while "Su" does not.
    if (text.compare(0, 3, kWeekdays[day]) == 0) {
      value_ = day;
      return true;
    }
  }
  return false;
}

void Weekday::Write(OStream& out) const {
  if (IsValid()) out.WriteText(kWeekdayNames[value_]);
}

// ---- Month ----

bool Month::Read(IStream& in) {
  std::string text;
  while (in.Peek() >= 0 && IsLetter(in.Peek())) text += AsciiLower(static_cast<char>(in.Get()));
  for (int month = 0; month < 12; ++month) {
    if (text == kMonths[month]) {
      value_ = month;
      return true;
    }
  }
  return false;
}

void Month::Write(OStream& out) const {
  if (IsValid()) out.WriteText(kMonthNames[value_]);
}

// ---- Date ----

Date::Date() {
  const std::time_t now = static_cast<std::time_t>(GetTimeMs() / 1000);
  gmtime_r(&now, &tm_);
}

bool Date::IsValid() const {
  const std::tm& t = tm_;
  // The all-zero state that FromString leaves on failure counts as invalid.
  if (t.tm_sec == 0 && t.tm_min == 0 && t.tm_hour == 0 && t.tm_mday == 0 && t.tm_mon == 0 && t.tm_year == 0 &&
      t.tm_wday == 0 && t.tm_yday == 0)
    return false;
  return t.tm_sec >= 0 && t.tm_sec <= 61 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_hour >= 0 &&
         t.tm_hour <= 23 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11 &&
         t.tm_year >= 0 && t.tm_wday >= 0 && t.tm_wday <= 6 && t.tm_yday >= 0 && t.tm_yday <= 365;
}

bool Date::Read(IStream& in) {
  Weekday weekday;
  if (!weekday.Read(in)) return false;
  Take(in, ',');
  while (in.Peek() == ' ') in.Skip(1);
  Month month;
  Time time;
  int day = 0, year = 0;
  // A digit after the weekday selects the RFC 1123 and RFC 850 forms; anything else selects the
  // asctime form.
  if (in.Peek() >= 0 && IsDigit(in.Peek())) {
    // "06 Nov 1994 08:49:37 GMT" or "06-Nov-94 08:49:37 GMT"
    if (!ReadDecimal(in, day)) return false;
    // Space or hyphen is accepted at each place independently, so "06 Nov-1994" reads too.
    if (!Take(in, ' ') && !Take(in, '-')) return false;
    if (!month.Read(in)) return false;
    if (!Take(in, ' ') && !Take(in, '-')) return false;
    if (!ReadDecimal(in, year) || !Take(in, ' ') || !time.Read(in)) return false;
    for (const char c : {' ', 'G', 'M', 'T'})
      if (!Take(in, c)) return false;
  } else {
    // "Nov  6 08:49:37 1994"
    if (!month.Read(in) || !Take(in, ' ')) return false;
    // asctime pads a one-digit day with a second space, as in "Nov  6".
    Take(in, ' ');
    if (!ReadDecimal(in, day) || !Take(in, ' ') || !time.Read(in) || !Take(in, ' ') || !ReadDecimal(in, year))
      return false;
  }
  // "94" becomes 2094 and "0" becomes 2000; 1994 stays as it is.
  if (year < 1000) year += 2000;
  // Assembled apart so that a range failure leaves tm_ untouched; tm_yday stays 0, and the weekday
  // is kept as read rather than derived from the date.
  Date date(std::tm{});
  date.tm_.tm_sec = time.second_;
  date.tm_.tm_min = time.minute_;
  date.tm_.tm_hour = time.hour_;
  date.tm_.tm_mday = day;
  date.tm_.tm_mon = month.Get();
  // tm_year counts from 1900: 2094 is stored as 194, and a year before 1900 goes negative and
  // fails IsValid.
  date.tm_.tm_year = year - 1900;
  date.tm_.tm_wday = weekday.Get();
  if (!date.IsValid()) return false;
  tm_ = date.tm_;
  return true;
}

void Date::Write(OStream& out) const {
  if (!IsValid()) return;
  Weekday(tm_.tm_wday).Write(out);
  out.WriteText(", ", 2);
  WriteTwoDigits(out, tm_.tm_mday);
  out.Put(' ');
  Month(tm_.tm_mon).Write(out);
  out.Put(' ');
  out.WriteText(std::to_string(tm_.tm_year + 1900));
  out.Put(' ');
  Time(tm_.tm_hour, tm_.tm_min, tm_.tm_sec).Write(out);
  out.WriteText(" GMT", 4);
}

Object& Date::FromString(const std::string& text) {
  IStream in(text);
  // Zeroed fields make the date invalid, so a later Write writes nothing.
  if (!Read(in)) tm_ = std::tm{};
  return *this;
}

}  // namespace nq::protocol
