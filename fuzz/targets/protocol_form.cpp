// Fuzz target: application/x-www-form-urlencoded bodies, read, sorted, looked up and written back.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/UrlForm.h"

namespace {
using namespace nq::protocol;

std::vector<std::string> Seeds() {
  UrlFormData form;
  // Written out of order, so Sort has something to reorder.
  form.FromString("b=2&a=1");
  UrlFormData more;
  // The attribute's value holds a space, "&", "=", "+" and "%", which ToString must encode. The
  // rest adds a key with no "=", percent escapes, and a repeated key "x" with an empty value.
  more.FromString(UrlFormAttribute("name", "a b&c=d+%").ToString() + "&flag&x=%41%42&x=");
  return {form.ToString(), more.ToString()};
}
}  // namespace

NQ_FUZZ_TARGET(protocol_form, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  nq::fuzz::ReadWriteReread<UrlFormData>(text);
  nq::fuzz::ReadWriteReread<UrlFormAttribute>(text);
  // Looked up before sorting, then written after sorting.
  UrlFormData form(text);
  (void)form.Get("name", "");
  form.Sort();
  (void)form.ToString();
}
