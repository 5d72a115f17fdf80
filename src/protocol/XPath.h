// The XPath subset over the XML tree: location paths on all axes with ".", "..", "@" and "//",
// node-kind and name tests, and predicates on position or on the value of a node one step away.
#pragma once

#include <string>
#include <vector>

#include "protocol/List.h"
#include "protocol/Object.h"
#include "protocol/Xml.h"

namespace nq::protocol {

// "position()"/"last()" codes of XPredicate::number: n >= 0 is position n, -1 last(), -(k+1) last()-k.
// Axis names: "self" ... "namespace" <-> Xml::Axis; -1 / "unknown" for others.
int ParseAxisName(const std::string& name);
std::string AxisName(int axis);
// Node-test names: "node" 0, "document-node" 1, "element" 3, "attribute" 4, "text" 6,
// "processing-instruction" 7, "comment" 8; -1 / "node" for others.
int ParseKindName(const std::string& name);
std::string KindName(int kind);

// One predicate: "[2]", "[last()-1]", "[position()>=2]", "[@id]", "[@id='b']", "[volume!=\"0\"]".
class XPredicate : public Object {
 public:
  enum Op : int {
    Exists = 0,  // 1..6: = != > >= < <= on the value of a node one step away (as text)
    ValueEq = 1, ValueNe, ValueGt, ValueGe, ValueLt, ValueLe,
    PositionEq = 7, PositionNe, PositionGt, PositionGe, PositionLt, PositionLe,
  };

  bool IsValid() const override;
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  bool Equals(const XPredicate& other) const;
  // Whether node, at position (counted from 1) among size nodes, passes. With visits given, each node
  // the test looks at counts one against it, and the test fails once it is used up.
  bool Test(Xml* node, int position, int size, size_t* visits = nullptr) const;

  int op_ = Exists;
  int axis_ = Xml::ChildAxis;
  int kind_ = 0;
  std::string name_;
  std::string value_;
  int number_ = 0;
};

// One or more predicates, adjacent ("[1][@id]").
class XPredicateList : public List<XPredicate, ' ', false> {
 public:
  // Reads predicates while the next byte is "["; needs at least one.
  bool Read(IStream& in) override;
  Object& FromString(const std::string& text) override;
};

// One location step: axis, node-kind test, name test (empty or "*" matches any) and predicates.
class XStep : public Object {
 public:
  XStep() = default;
  XStep(int axis, int kind, const std::string& name) : axis_(axis), kind_(kind), name_(name) {}
  // The step that stands for "//".
  static XStep DescendantOrSelf() { return XStep(Xml::DescendantOrSelfAxis, 0, std::string()); }

  bool IsValid() const override;
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  bool Equals(const XStep& other) const;
  // Whether node passes the kind and name tests.
  bool Matches(const Xml* node) const;
  // Replaces each entry of nodes by the nodes this step selects from it, then filters by the
  // predicates with positions counted across the whole result. Every node looked at counts one against
  // visits; false (nodes emptied) when they are used up.
  bool Apply(std::vector<Xml::Iterator>& nodes, size_t& visits) const;
  bool IsBare() const { return kind_ == 0 && name_.empty() && predicates_.Empty(); }

  int axis_ = Xml::ChildAxis;
  int kind_ = 0;
  std::string name_;
  XPredicateList predicates_;
};

// A location path; absolute when it starts with "/". Reading stops at white space.
class XPath : public List<XStep, ' ', false> {
 public:
  bool IsValid() const override;
  bool Read(IStream& in) override;
  void Write(OStream& out) const override;
  Object& FromString(const std::string& text) override;
  using List<XStep, ' ', false>::Equals;
  virtual bool Equals(const XPath& other) const;
  // Nodes a selection may look at. Results are not de-duplicated, so each "//" or "*" step can
  // multiply the nodes the next step starts from; a path that would look at more selects nothing.
  static constexpr size_t kMaxVisits = 1 << 18;

  // The nodes the path selects from context, in the order the steps produced them (not
  // de-duplicated). An absolute path starts from the root of context's tree. Nothing (traced) when
  // the selection would look at more than kMaxVisits nodes.
  std::vector<Xml::Iterator> Select(Xml& context) const;

  bool absolute_ = false;
};

}  // namespace nq::protocol
