// Fuzz target: XML documents parsed, written back, parsed again, and walked on every axis.
#include "FuzzTarget.h"
#include "ProtocolFuzz.h"
#include "protocol/Xml.h"

namespace {
using nq::protocol::Xml;

// Builds one document holding each node kind used here (declaration, element text with markup
// characters, attribute, comment, CDATA, processing instruction) and seeds its written form, so
// the corpus starts from the writer's own output.
std::vector<std::string> Seeds() {
  Xml doc(Xml::DocumentNode, "", "");
  doc.Append(Xml(Xml::DeclarationNode, "1.0", "encoding=\"UTF-8\""));
  Xml audio(Xml::ElementNode, "audio", "");
  Xml device(Xml::ElementNode, "device", "a < b & \"c\"");
  device.Append(Xml(Xml::AttributeNode, "id", "x'1"));
  audio.Append(device);
  audio.Append(Xml(Xml::CommentNode, " volume ", ""));
  audio.Append(Xml(Xml::CDataNode, "<raw>]]", ""));
  audio.Append(Xml(Xml::ProcessingNode, "target", "data"));
  doc.Append(audio);
  return {doc.ToString(), "<!DOCTYPE audio SYSTEM \"a.dtd\"><a b='1' c=\"&amp;&lt;&#65;&#x42;\">t<b/>u</a>",
          "<?xml version=\"1.0\"?>\n<r>\n  <x/>\n</r>\n"};
}
}  // namespace

NQ_FUZZ_TARGET(xml_document, Seeds) {
  Xml doc;
  doc.FromString(nq::fuzz::Text(data, size));
  const std::string written = doc.ToString();
  // Parsing the written text again sends the writer's output back through the parser; the
  // comparison's answer is not checked.
  Xml again(written);
  (void)again.Equals(doc);
  // Every axis from the first few nodes in document order, both directions.
  int visited = 0;
  // The caps of 16 nodes and 64 steps per walk bound each run: at most 16 nodes, each axis value,
  // 128 steps.
  for (auto it = doc.Begin(Xml::DescendantOrSelfAxis); !it.AtEnd() && visited < 16; ++it, ++visited) {
    for (int axis = Xml::AllAxis; axis <= Xml::NamespaceAxis; ++axis) {
      int steps = 0;
      for (auto a = it.Current()->Begin(axis); !a.AtEnd() && steps < 64; ++a, ++steps) (void)a->Name();
      steps = 0;
      auto b = it.Current()->End(axis);
      for (--b; !b.AtEnd() && steps < 64; --b, ++steps) (void)b->Value();
    }
  }
  // The pops work on a copy, so doc itself stays as parsed.
  Xml copy(doc);
  copy.PopFront(Xml::ChildAxis);
  copy.PopBack(Xml::AllAxis);
}
