// The XPath subset: predicates, steps, paths and node selection.
#include "protocol/XPath.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "protocol/Lexical.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {

// This table is indexed directly by the Xml axis value: ParseAxisName and AxisName read
// kAxisNames[axis] for SelfAxis through NamespaceAxis. The entry order must therefore follow the
// numeric order of those axis values.
const char* const kAxisNames[] = {nullptr,     "self",      "child",     "descendant",        "descendant-or-self",
                                  "parent",    "ancestor",  "ancestor-or-self", "following", "following-sibling",
                                  "preceding", "preceding-sibling", "attribute", "namespace"};

// Pairs a kind-test word with the node kind it selects. Kind 0 stands for "node", which
// XStep::Matches treats as no kind test at all.
struct KindEntry {
  const char* name;
  int kind;
};
// Both directions search this table. ParseKindName maps a word to a kind, and KindName returns the
// first entry with a given kind. An unlisted kind falls back to "node".
const KindEntry kKindNames[] = {{"node", 0},      {"document-node", Xml::DocumentNode},
                                {"element", Xml::ElementNode}, {"attribute", Xml::AttributeNode},
                                {"text", Xml::TextNode},       {"processing-instruction", Xml::ProcessingNode},
                                {"comment", Xml::CommentNode}};

bool IsWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipWhite(IStream& in) {
  while (IsWhite(in.Peek())) in.Skip(1);
}

// A text shorter than the prefix compares unequal, so "fn" does not start with "fn:".
bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// A whole text of decimal digits that fits an int.
bool ParseNumber(const std::string& text, int& value) {
  IStream in(text);
  int number = 0;
  // On failure value is left untouched. For example, "12x" fails here because text remains after
  // the digits.
  if (!ReadDecimal(in, number) || !in.AtEnd()) return false;
  value = number;
  return true;
}

// Comparison operators; for values ("=" 1 .. "<=" 6) add 0, for positions add 6.
bool ReadOperator(IStream& in, int& op) {
  // Only one byte is looked at past the operator character. A lone "=" gives 1 and leaves a second
  // "=" unread, so "==" fails later at the quote check. "!" needs a following "=". Example: ">="
  // gives 4, and a position predicate adds 6 to get PositionGe (10).
  const int c = in.Get();
  if (c < 0 || in.Failed()) return false;
  const bool equals = in.Peek() == '=';
  switch (c) {
    case '=':
      op = 1;
      return true;
    case '!':
      if (!equals) return false;
      in.Skip(1);
      op = 2;
      return true;
    case '>':
      if (equals) in.Skip(1);
      op = equals ? 4 : 3;
      return true;
    case '<':
      if (equals) in.Skip(1);
      op = equals ? 6 : 5;
      return true;
    default:
      return false;
  }
}

// Whether a name test written bare reads back as the same name: a bare name ends at a zero byte, white
// space or one of "!/<=>[]", and "(" would start a kind test.
bool ReadsBackBare(const std::string& name) {
  // A zero byte would end a bare name early when read back. Any byte in the list would be read as
  // an operator, a path separator, a predicate bracket or a kind test.
  for (const char c : name)
    if (c == '\0' || std::strchr(" \t\r\n!/<=>[](", c) != nullptr) return false;
  return true;
}

// Whether a bare name on the child axis, which is written as nothing, needs its axis written: a leading
// "." or "@" would read as an abbreviation and "::" as the end of an axis name, and in a predicate a name
// of digits only would read as a position and a leading "fn:" would be dropped.
bool NeedsChildAxis(const std::string& name) {
  if (name.empty()) return false;
  // Example: the name "12" passes find_first_not_of as npos, so it is written "child::12".
  // Otherwise "[12]" would read back as position 12.
  return name.front() == '.' || name.front() == '@' || name.find("::") != std::string::npos ||
         name.find_first_not_of("0123456789") == std::string::npos || StartsWith(name, "fn:");
}

const char* OperatorText(int op) {
  static const char* const kTexts[] = {"", "=", "!=", ">", ">=", "<", "<="};
  // Value codes 1..6 and position codes 7..12 share one table. For example, op 10 gives (9 % 6) +
  // 1 = 4, which is ">=", the same text as value op 4.
  return kTexts[(op - 1) % 6 + 1];
}

}  // namespace

// A linear scan over the axis table. Any name not in it, including the empty name, gives -1.
int ParseAxisName(const std::string& name) {
  for (int axis = Xml::SelfAxis; axis <= Xml::NamespaceAxis; ++axis)
    if (name == kAxisNames[axis]) return axis;
  return -1;
}

std::string AxisName(int axis) {
  return axis >= Xml::SelfAxis && axis <= Xml::NamespaceAxis ? kAxisNames[axis] : "unknown";
}

int ParseKindName(const std::string& name) {
  for (const KindEntry& entry : kKindNames)
    if (name == entry.name) return entry.kind;
  return -1;
}

std::string KindName(int kind) {
  for (const KindEntry& entry : kKindNames)
    if (kind == entry.kind) return entry.name;
  return "node";
}

// ---- XPredicate ----

bool XPredicate::IsValid() const {
  // Position code 0 is refused because positions count from 1; negative codes are the last()
  // forms. A value comparison needs a non-empty value, so "[@id='']" reads but is not valid.
  if (op_ == Exists) return !name_.empty();
  if (op_ >= ValueEq && op_ <= ValueLe) return !value_.empty();
  if (op_ >= PositionEq && op_ <= PositionLe) return number_ != 0;
  return false;
}

bool XPredicate::Read(IStream& in) {
  if (in.Peek() != '[') return false;
  in.Skip(1);
  std::string text;
  bool quoted = false;
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) return false;
    // Either quote character flips the quoted state. A "]" therefore ends the predicate only after
    // an even number of quote bytes. The quote bytes themselves are kept in text for the parsing
    // below.
    if (c == '\'' || c == '"')
      quoted = !quoted;
    else if (c == ']' && !quoted)
      break;
    text += static_cast<char>(c);
  }
  // Only a leading "fn:" is dropped here, so "[fn:last()]" reads like "[last()]". The same prefix
  // is stripped again after "position()" and an operator.
  if (StartsWith(text, "fn:")) text.erase(0, 3);

  XPredicate value;
  const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (digitsOnly || StartsWith(text, "position()") || StartsWith(text, "last()")) {
    IStream body(text);
    value.op_ = PositionEq;
    if (StartsWith(text, "position()")) {
      // 10 is the length of "position()".
      body.Skip(10);
      SkipWhite(body);
      int op = 0;
      if (!ReadOperator(body, op)) return false;
      // The value-operator code is shifted into the position range. For example, "position()<3"
      // gives 5 + 6 = 11, which is PositionLt.
      value.op_ = op + 6;
      SkipWhite(body);
    }
    std::string rest = body.Rest();
    if (StartsWith(rest, "fn:")) rest.erase(0, 3);
    // -1 stands for last() and is resolved against the result size in Test.
    if (rest == "last()") {
      value.number_ = -1;
    } else if (StartsWith(rest, "last()-")) {
      int k = 0;
      // INT_MAX is refused because -(k + 1) would overflow. For example, "last()-2" is stored as
      // -3.
      if (!ParseNumber(rest.substr(7), k) || k == INT_MAX) return false;
      value.number_ = -(k + 1);
    } else if (!ParseNumber(rest, value.number_)) {
      return false;
    }
  } else {
    IStream body(text);
    XStep step;
    // Anything that is not a position is read as a step: an axis, a kind test and a name. An
    // optional operator and a quoted value may follow.
    if (!step.Read(body)) return false;
    // A name with an unpaired quote would hide the closing "]" of the predicate it is written into (the
    // reader pairs quotes to find it).
    if (std::count_if(step.name_.begin(), step.name_.end(), [](char c) { return c == '\'' || c == '"'; }) % 2 != 0)
      return false;
    value.axis_ = step.axis_;
    value.kind_ = step.kind_;
    value.name_ = step.name_;
    SkipWhite(body);
    if (!body.AtEnd()) {
      if (!ReadOperator(body, value.op_)) return false;
      SkipWhite(body);
      // The value must be quoted. It ends at the next quote byte of either kind.
      const int quote = body.Get();
      if (quote != '\'' && quote != '"') return false;
      for (;;) {
        const int c = body.Get();
        if (c < 0 || body.Failed()) return false;
        if (c == '\'' || c == '"') break;
        value.value_ += static_cast<char>(c);
      }
    }
  }
  *this = value;
  return true;
}

void XPredicate::Write(OStream& out) const {
  // An invalid predicate writes nothing, not even its brackets.
  if (!IsValid()) return;
  out.Put('[');
  if (op_ <= ValueLe) {
    // The step part is written through a temporary XStep. This gives the same axis, kind-test and
    // bare-name rules as a step written on its own.
    XStep(axis_, kind_, name_).Write(out);
    if (op_ != Exists) {
      out.WriteText(OperatorText(op_));
      out.Put('"');
      out.WriteText(value_);
      out.Put('"');
    }
  } else {
    if (op_ != PositionEq) {
      out.WriteText("position()");
      out.WriteText(OperatorText(op_));
    }
    // A negative code is written as "last()-k". For example, -1 writes "last()-0", which Read
    // turns back into -(0 + 1) = -1.
    if (number_ >= 0)
      out.WriteText(std::to_string(number_));
    else
      out.WriteText("last()-" + std::to_string(-(number_ + 1)));
  }
  out.Put(']');
}

Object& XPredicate::FromString(const std::string& text) {
  IStream in(text);
  // An unreadable text resets the predicate to the default: Exists with an empty name, which is
  // invalid.
  if (!Read(in)) *this = XPredicate();
  return *this;
}

bool XPredicate::Equals(const XPredicate& other) const {
  return op_ == other.op_ && axis_ == other.axis_ && kind_ == other.kind_ && name_ == other.name_ &&
         value_ == other.value_ && number_ == other.number_;
}

bool XPredicate::Test(Xml* node, int position, int size, size_t* visits) const {
  if (op_ >= PositionEq) {
    // A position of -1 means no position is known, so every position predicate fails for it.
    if (position == -1) return false;
    // last() forms are resolved against the size. For example, -1 with size 4 gives 4, and -3
    // (last()-2) with size 5 gives 3.
    const int n = number_ < 0 ? number_ + size + 1 : number_;
    // A last()-k that reaches before the first node fails. For example, last()-5 among 3 nodes
    // gives -6 + 3 + 1 = -2.
    if (n < 0) return false;
    switch (op_) {
      case PositionEq: return position == n;
      case PositionNe: return position != n;
      case PositionGt: return position > n;
      case PositionGe: return position >= n;
      case PositionLt: return position < n;
      case PositionLe: return position <= n;
      default: return false;
    }
  }
  const XStep step(axis_, kind_, name_);
  // An iterator built with no current node stands before the start, so the first ++ moves to the
  // first node on the axis.
  Xml::Iterator it(axis_, node, nullptr);
  for (++it; !it.AtEnd(); ++it) {
    if (visits != nullptr) {
      // With a budget given, each node looked at costs one visit. The test fails once the budget
      // reaches zero, so Apply can see the exhaustion.
      if (*visits == 0) return false;
      --*visits;
    }
    if (!step.Matches(it.Current())) continue;
    // Values are compared as text, byte by byte. For example, "10" sorts before "9", so "[@n>'9']"
    // is false for n="10".
    const int order = it.Current()->Value().compare(value_);
    switch (op_) {
      // Exists succeeds at the first node that passes the kind and name tests.
      case Exists: return true;
      case ValueEq: if (order == 0) return true; break;
      case ValueNe: if (order != 0) return true; break;
      case ValueGt: if (order > 0) return true; break;
      case ValueGe: if (order >= 0) return true; break;
      case ValueLt: if (order < 0) return true; break;
      case ValueLe: if (order <= 0) return true; break;
      default: return false;
    }
  }
  return false;
}

// ---- XPredicateList ----

bool XPredicateList::Read(IStream& in) {
  // The predicates are collected into a separate list, so a failure part-way leaves this list
  // unchanged.
  XPredicateList list;
  while (in.Peek() == '[') {
    XPredicate predicate;
    if (!predicate.Read(in)) return false;
    list.PushBack(predicate);
  }
  // A missing "[" reads zero predicates, which counts as a failure.
  if (list.Empty()) return false;
  *this = list;
  return true;
}

Object& XPredicateList::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) Clear();
  return *this;
}

// ---- XStep ----

bool XStep::IsValid() const {
  for (const XPredicate& predicate : predicates_)
    if (!predicate.IsValid()) return false;
  // A bare step on the child or attribute axis is refused. It would write as nothing or as a lone
  // "@".
  return !((axis_ == Xml::ChildAxis || axis_ == Xml::AttributeAxis) && IsBare());
}

bool XStep::Read(IStream& in) {
  XStep step;
  // "." and ".." return at once. Any predicate that follows them stays unread in the stream.
  if (in.Peek() == '.') {
    in.Skip(1);
    step.axis_ = Xml::SelfAxis;
    if (in.Peek() == '.') {
      in.Skip(1);
      step.axis_ = Xml::ParentAxis;
    }
    *this = step;
    return true;
  }
  bool axisSet = false;
  bool kindTest = false;
  if (in.Peek() == '@') {
    in.Skip(1);
    step.axis_ = Xml::AttributeAxis;
    axisSet = true;
  }
  std::string collected;
  for (;;) {
    const int c = in.Peek();
    // Peek gives a value of 0 or less at the end of input. "[" and "(" are not stops here, because
    // they are handled as predicates and kind tests below.
    if (c <= 0 || std::strchr(" \t\r\n!/<=>]", c) != nullptr) break;
    in.Skip(1);
    // Only the first "::" names an axis. A later one, or one after "@", is kept as part of the
    // name.
    if (c == ':' && !axisSet && in.Peek() == ':') {
      in.Skip(1);
      step.axis_ = ParseAxisName(collected);
      if (step.axis_ < 0) return false;
      axisSet = true;
      collected.clear();
    } else if (c == '(' && !kindTest) {
      step.kind_ = ParseKindName(collected);
      if (step.kind_ < 0) return false;
      // Without an explicit axis, "attribute(...)" implies the attribute axis and every other kind
      // test implies the child axis.
      if (!axisSet) step.axis_ = step.kind_ == Xml::AttributeNode ? Xml::AttributeAxis : Xml::ChildAxis;
      std::string name;
      int end;
      while ((end = in.Get()) >= 0 && !in.Failed() && end != ',' && end != ')') name += static_cast<char>(end);
      if (end == ',') {  // further arguments are read and ignored
        SkipWhite(in);
        while ((end = in.Get()) >= 0 && !in.Failed() && end != ')') {
        }
      }
      if (end != ')') return false;
      // An empty "node()" on the child or attribute axis becomes "*". Otherwise the step would be
      // bare and IsValid would refuse it.
      if ((step.axis_ == Xml::ChildAxis || step.axis_ == Xml::AttributeAxis) && name.empty() && step.kind_ == 0)
        name.assign(1, '*');
      step.name_ = name;
      kindTest = true;
      collected.clear();
    } else if (c == '[') {
      // The "[" is pushed back so the predicate list sees its own opening bracket. The step ends
      // after its predicates.
      in.Unget();
      if (!kindTest) step.name_ = collected;
      if (!step.predicates_.Read(in)) return false;
      *this = step;
      return true;
    } else {
      collected += static_cast<char>(c);
    }
  }
  if (!kindTest) step.name_ = collected;
  // Only steps without predicates are checked here.
  if (!step.IsValid()) return false;
  *this = step;
  return true;
}

void XStep::Write(OStream& out) const {
  if (!IsValid()) return;
  // Bare self and parent steps are written in their abbreviated forms "." and "..".
  if (IsBare() && axis_ == Xml::SelfAxis) {
    out.Put('.');
    return;
  }
  if (IsBare() && axis_ == Xml::ParentAxis) {
    out.WriteText("..");
    return;
  }
  // A name that would not read back bare (as "node( x )" may give) keeps the "node(...)" form it came in.
  const bool kindTest = kind_ != 0 || !ReadsBackBare(name_);
  if (axis_ == Xml::AttributeAxis) {
    out.Put('@');
  } else if (axis_ != Xml::ChildAxis || (!kindTest && NeedsChildAxis(name_))) {
    out.WriteText(AxisName(axis_));
    out.WriteText("::");
  }
  if (kindTest) {
    out.WriteText(KindName(kind_));
    out.Put('(');
    out.WriteText(name_);
    out.Put(')');
  } else {
    out.WriteText(name_);
  }
  predicates_.Write(out);
}

Object& XStep::FromString(const std::string& text) {
  IStream in(text);
  if (!Read(in)) *this = XStep();
  return *this;
}

bool XStep::Equals(const XStep& other) const {
  return axis_ == other.axis_ && kind_ == other.kind_ && name_ == other.name_ &&
         predicates_.Equals(other.predicates_);
}

// Kind 0 accepts any kind. An empty name or "*" accepts any name.
bool XStep::Matches(const Xml* node) const {
  if (kind_ != 0 && static_cast<unsigned>(kind_) != node->GetKind()) return false;
  return name_.empty() || name_ == "*" || name_ == node->Name();
}

bool XStep::Apply(std::vector<Xml::Iterator>& nodes, size_t& visits) const {
  std::vector<Xml::Iterator> produced;
  // Each input node starts a fresh walk along this step's axis. Results are appended in input
  // order and are not de-duplicated.
  for (const Xml::Iterator& input : nodes) {
    Xml::Iterator it(axis_, input.Current(), nullptr);
    for (++it; !it.AtEnd(); ++it) {
      // The budget is checked before each node is looked at. Running out empties nodes, so the
      // caller gets no partial result.
      if (visits == 0) {
        nodes.clear();
        return false;
      }
      --visits;
      if (Matches(it.Current())) produced.push_back(it);
    }
  }
  // Predicates apply in order, each one to the survivors of the one before, with positions
  // renumbered. So "[@id][1]" keeps the first node that has an id, while "[1][@id]" keeps the
  // first node only if it has one.
  for (const XPredicate& predicate : predicates_) {
    std::vector<Xml::Iterator> kept;
    const int size = static_cast<int>(produced.size());
    int position = 0;
    for (const Xml::Iterator& it : produced) {
      // Positions are counted from 1 across the whole result, not per input node.
      const bool passes = predicate.Test(it.Current(), ++position, size, &visits);
      // Test can use up the budget, so it is checked after every call.
      if (visits == 0) {
        nodes.clear();
        return false;
      }
      if (passes) kept.push_back(it);
    }
    produced.swap(kept);
  }
  nodes.swap(produced);
  return true;
}

// ---- XPath ----

bool XPath::IsValid() const {
  // An empty path is valid only as the bare absolute path "/".
  if (Empty()) return absolute_;
  for (const XStep& step : *this)
    if (!step.IsValid()) return false;
  return true;
}

bool XPath::Read(IStream& in) {
  Clear();
  absolute_ = false;
  if (in.Peek() == '/') {
    in.Skip(1);
    absolute_ = true;
  }
  while (!in.AtEnd()) {
    const int c = in.Peek();
    if (IsWhite(c)) break;
    // A "/" in this position follows a separator or the leading "/", so it marks "//" and adds a
    // descendant-or-self step. For example, "//a" reads as an absolute path with the steps
    // descendant-or-self and a.
    if (c == '/') {
      in.Skip(1);
      PushBack(XStep::DescendantOrSelf());
      continue;
    }
    XStep step;
    if (!step.Read(in)) {
      Clear();
      absolute_ = false;
      return false;
    }
    PushBack(step);
    // The path ends at the first step that is not followed by "/".
    if (in.Peek() != '/') break;
    in.Skip(1);
  }
  return absolute_ || !Empty();
}

void XPath::Write(OStream& out) const {
  if (!IsValid()) return;
  if (absolute_) out.Put('/');
  int index = 0;
  const int last = Size() - 1;
  for (const XStep& step : *this) {
    if (index != 0) out.Put('/');
    // A bare descendant-or-self step is written as nothing between slashes. So an absolute path
    // with the steps descendant-or-self and a writes "//a". A trailing one is written in full as
    // "descendant-or-self::".
    const bool elided = step.axis_ == Xml::DescendantOrSelfAxis && step.IsBare() && index != last;
    if (!elided) step.Write(out);
    ++index;
  }
}

Object& XPath::FromString(const std::string& text) {
  IStream in(text);
  // An unreadable text leaves an empty relative path. Select on such a path returns the context
  // node itself.
  if (!Read(in)) {
    Clear();
    absolute_ = false;
  }
  return *this;
}

bool XPath::Equals(const XPath& other) const {
  return absolute_ == other.absolute_ && List<XStep, ' ', false>::Equals(other);
}

std::vector<Xml::Iterator> XPath::Select(Xml& context) const {
  Xml* start = &context;
  // An absolute path climbs to the top of the tree, whatever the kind of that node.
  if (absolute_)
    while (start->Parent() != nullptr) start = start->Parent();
  // The single starting entry is the start node on the self axis, so the first step walks from it.
  std::vector<Xml::Iterator> nodes{Xml::Iterator(Xml::SelfAxis, start, start)};
  // One budget is shared by all steps of a single selection.
  size_t visits = kMaxVisits;
  for (const XStep& step : *this) {
    // A failed Apply has already emptied nodes, so stopping here returns nothing.
    if (!step.Apply(nodes, visits)) {
      TRACE_LOG(TRACE_WARNING, "XPath selection stopped after " << kMaxVisits << " nodes: " << ToString());
      break;
    }
  }
  return nodes;
}

}  // namespace nq::protocol
