// Every reader of peer input survives arbitrary bytes: no crash, no overrun, no unbounded recursion.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/Authorization.h"
#include "protocol/Fields.h"
#include "protocol/MediaType.h"
#include "protocol/Version.h"

namespace nq::protocol {
namespace {

// Bytes weighted towards the grammar's own punctuation, so that the readers get deep into their paths.
std::string RandomText(std::mt19937& engine) {
  static const char kAlphabet[] = "()<>@,;:\\\"/[]?={} \t\r\n%&=#*+-.0123456789aAzZ";
  std::uniform_int_distribution<int> length(0, 64), pick(0, 3), any(0, 255),
      alphabet(0, sizeof(kAlphabet) - 2);
  std::string text;
  for (int i = length(engine); i > 0; --i)
    text += static_cast<char>(pick(engine) == 0 ? any(engine) : kAlphabet[alphabet(engine)]);
  return text;
}

template <typename T>
void ReadAndWrite(const std::string& text) {
  T element;
  IStream in(text);
  element.Read(in);
  EXPECT_LE(in.Position(), text.size());
  element.ToString();
  T again;
  again.FromString(text);
}

TEST(Robustness, RandomBytesIntoEveryReader) {
  std::mt19937 engine(12345);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(engine);
    ReadAndWrite<Whitespace>(text);
    ReadAndWrite<Digits>(text);
    ReadAndWrite<Token>(text);
    ReadAndWrite<Escape>(text);
    ReadAndWrite<QuotedString>(text);
    ReadAndWrite<Line>(text);
    ReadAndWrite<Fields>(text);
    ReadAndWrite<Parameter>(text);
    ReadAndWrite<MethodList>(text);
    ReadAndWrite<Version>(text);
    ReadAndWrite<Reason>(text);
    ReadAndWrite<MediaTypeList>(text);
    ReadAndWrite<UserAgent>(text);
    ReadAndWrite<Authorization>(text);
    ReadAndWrite<ProxyAuthenticate>(text);
    ReadAndWrite<Bridge>(text);
  }
}

}  // namespace
}  // namespace nq::protocol
