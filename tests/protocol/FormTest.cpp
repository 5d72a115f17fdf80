// URL-encoded form attributes and form data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/UrlForm.h"

namespace nq::protocol {
namespace {

TEST(UrlFormData, ReadAndWriteTable) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> attributes;  // empty: the read fails
    const char* written;
  } cases[] = {
      {"a=1&b=x+y%21&c", {{"a", "1"}, {"b", "x y!"}, {"c", ""}}, "a=1&b=x%20y!&c="},
      {"k=1=2", {{"k", "1=2"}}, "k=1%3D2"},
      {"n%26m=%2B", {{"n&m", "+"}}, "n%26m=%2B"},
      {"p=/a:b;c?d@e$f,g", {{"p", "/a:b;c?d@e$f,g"}}, "p=/a:b;c?d@e$f,g"},
      {"z=%00", {{"z", "_"}}, "z=_"},
      {"a=1#frag", {{"a", "1"}}, "a=1"},
      {"=1", {}, ""},
      {"%zz=1", {}, ""},
      {"a=%z", {}, ""},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}, ""},  // an empty item makes the list invalid
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    const UrlFormData form(c.text);
    std::vector<std::pair<std::string, std::string>> read;
    for (const UrlFormAttribute& attribute : form) read.emplace_back(attribute.name_, attribute.value_);
    EXPECT_EQ(read, c.attributes) << c.text;
    EXPECT_EQ(form.ToString(), c.written) << c.text;
  }
}

TEST(UrlFormData, GetAndFind) {
  const UrlFormData form("a=1&b=x+y%21&b=2");
  EXPECT_EQ(form.Get("b", "none"), "x y!");
  EXPECT_EQ(form.Get("B", "none"), "none");
  EXPECT_EQ(form.Get("a", "none"), "1");
  EXPECT_EQ(form.Find("c"), form.End());
  EXPECT_EQ(form.Find("b")->value_, "x y!");
}

TEST(UrlFormAttribute, LessIsNotAStrictWeakOrder) {
  const UrlFormAttribute a2("a", "2"), b1("b", "1"), b3("b", "3");
  EXPECT_FALSE(a2.Less(b1));
  EXPECT_FALSE(b1.Less(a2));
  EXPECT_TRUE(a2.Less(b3));
  EXPECT_TRUE(a2.Equals(UrlFormAttribute("a", "2")));
  EXPECT_FALSE(a2.Equals(b1));

  // a2 and b1 are each not less than the other, yet a2 < b3 while b1 and b3 are ordered: equivalence is
  // not transitive, so no standard sort may be given Less. The form's own sort stays well defined.
  UrlFormData form;
  std::vector<UrlFormAttribute> items = {{"c", "0"}, {"a", "2"}, {"b", "1"}, {"c", "3"}, {"a", "0"}, {"b", "9"}};
  for (int i = 0; i < 200; ++i)
    for (const UrlFormAttribute& item : items)
      form.PushBack(UrlFormAttribute(item.name_ + std::to_string(i % 7), item.value_ + std::to_string(i % 5)));
  const int size = form.Size();
  form.Sort();
  EXPECT_EQ(form.Size(), size);

  UrlFormData small("b=2&a=1&c=0");
  small.Sort();
  EXPECT_EQ(small.ToString(), "a=1&b=2&c=0");  // c=0 is less than neither, so it stays behind them
}

}  // namespace
}  // namespace nq::protocol
