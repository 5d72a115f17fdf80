// Fuzz target: XPath paths parsed, written back and used to select from a document. The input is the
// path, a line feed, and the document (a fixed device document when none follows).
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/XPath.h"
#include "protocol/Xml.h"

namespace {
using namespace nq::protocol;

const char kDevices[] =
    "<audio><output><device id=\"a\">x</device><device id=\"b\">10</device></output>"
    "<input><device id=\"c\">9</device><!--c--></input></audio>";

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const char* text : {"/audio/output/device[2]/@id", "//device[@id='b']", "/audio/input/device/ancestor::*",
                           "/audio/output/device[last()-1]", "//device[position()>=2][.!=\"9\"]",
                           "child::*/attribute(id)", "/audio/*/comment()", "following-sibling::node()[1]"}) {
    XPath path;
    path.FromString(text);
    seeds.push_back(path.ToString() + "\n");
  }
  seeds.push_back("//b[1]\n<r><a><b>1</b><b>2</b></a><a><b>3</b></a></r>");
  return seeds;
}
}  // namespace

NQ_FUZZ_TARGET(xpath_path, Seeds) {
  const std::string text = nq::fuzz::Text(data, size);
  const size_t split = text.find('\n');
  const std::string pathText = text.substr(0, split);
  const std::string docText = split == std::string::npos || split + 1 == text.size() ? kDevices : text.substr(split + 1);
  nq::fuzz::ReadWriteReread<XPath>(pathText);
  nq::fuzz::ReadWriteReread<XStep>(pathText);
  nq::fuzz::ReadWriteReread<XPredicate>(pathText);
  Xml doc(docText);
  XPath path;
  path.FromString(pathText);
  std::vector<Xml::Iterator> selected = path.Select(doc);
  // The path relative to a selected node too, and the document's own lookup.
  if (!selected.empty() && selected.front().Current() != nullptr) (void)path.Select(*selected.front().Current());
  (void)doc.GetValue(pathText, "");
  (void)doc.Find(pathText);
}
