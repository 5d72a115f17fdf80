// The XML document tree: axes, iterators, editing, the parser and the writer.
#include "protocol/Xml.h"

#include <cstring>
#include <locale>
#include <sstream>

#include "protocol/Lexical.h"
#include "protocol/XPath.h"
#include "runtime/Allocator.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq::protocol {

namespace {

const char kWhite[] = " \t\r\n";

bool IsWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipWhite(IStream& in) {
  while (IsWhite(in.Peek())) in.Skip(1);
}

// Takes the next byte when it is c.
bool Expect(IStream& in, char c) {
  // A byte that does not match is pushed back, so the caller can try another character at the same
  // place.
  const int got = in.Get();
  if (got < 0 || in.Failed()) return false;
  if (got != static_cast<unsigned char>(c)) {
    in.Unget();
    return false;
  }
  return true;
}

// The byte an entity ("&lt;", "&#65;", "&x42;") stands for, or 0 when it is not recognised.
int DecodeEntity(const std::string& entity) {
  // The first and last characters are dropped, which assumes the entity is "&" ... ";".
  const std::string inner = entity.substr(1, entity.size() - 2);
  if (inner == "amp") return '&';
  if (inner == "lt") return '<';
  if (inner == "gt") return '>';
  if (inner == "apos") return '\'';
  if (inner == "quot") return '"';
  if (!inner.empty() && inner[0] == '#') {
    Digits number;
    number.FromString(inner.substr(1));
    // Decimal codes are reduced modulo 256. For example, "&#321;" gives 321 % 256 = 65. A negative
    // Get() is taken to mean the digits did not parse, which gives 0.
    return number.Get() < 0 ? 0 : number.Get() % 256;
  }
  // The "x" form needs no "#". The value is reduced modulo 256 at each digit: "&x41;" gives 4 * 16
  // + 1 = 65. An empty "&x;" gives 0, so the caller copies it as written.
  if (!inner.empty() && inner[0] == 'x') {
    int value = 0;
    for (size_t i = 1; i < inner.size(); ++i) {
      Hex digit;
      const std::string one(1, inner[i]);
      digit.FromString(one);
      if (!digit.IsValid()) return 0;
      value = (value * 16 + digit.Get()) % 256;
    }
    return value;
  }
  return 0;
}

// Copies bytes from in to out until one of the stop characters comes or the bytes read end with the
// terminator (at most 16 characters); the stop or terminator is consumed, not copied, and reported in
// found. The end of input first is a failure. With decode, entities are replaced by their byte; an
// unrecognised one is copied as written.
bool ReadUntil(IStream& in, std::string& out, const char* stops, const char* terminator, std::string& found,
               bool decode) {
  out.clear();
  found.clear();
  const size_t terminatorLength = terminator == nullptr ? 0 : std::strlen(terminator);
  // Terminators longer than 16 characters are refused outright.
  if (terminatorLength > 16) return false;
  std::string entity;  // a pending "&..." not yet ended by ";"
  for (;;) {
    const int c = in.Get();
    if (c < 0 || in.Failed()) return false;
    // The current byte completes the terminator together with the last bytes already copied, so it
    // must not be treated as a stop. Example: with stops " \t\r\n>" and terminator "/>", reading
    // "a/>" takes the ">" as the end of "/>", which leaves out as "a" and found as "/>".
    const bool endsTerminator = terminatorLength != 0 && entity.empty() &&
                                static_cast<unsigned char>(terminator[terminatorLength - 1]) == c &&
                                out.size() + 1 >= terminatorLength &&
                                out.compare(out.size() + 1 - terminatorLength, terminatorLength - 1, terminator,
                                            terminatorLength - 1) == 0;
    // The zero byte is excluded because strchr would match the stop list's terminating null. An
    // unfinished entity is flushed as written.
    if (!endsTerminator && stops != nullptr && c != 0 && std::strchr(stops, c) != nullptr) {
      out += entity;
      found.assign(1, static_cast<char>(c));
      return true;
    }
    // A second "&" flushes the earlier unfinished entity as plain text.
    if (decode && c == '&') {
      out += entity;
      entity.assign(1, '&');
      continue;
    }
    if (!entity.empty()) {
      entity += static_cast<char>(c);
      if (c == ';') {
        const int decoded = DecodeEntity(entity);
        // A code that decodes to 0, such as "&#0;" or "&#256;", counts as unrecognised and is
        // copied as written.
        if (decoded != 0)
          out += static_cast<char>(decoded);
        else
          out += entity;
        entity.clear();
      }
      continue;
    }
    out += static_cast<char>(c);
    // The terminator is checked after each copied byte and cut off out. Bytes inside a pending
    // entity never complete it.
    if (terminatorLength != 0 && out.size() >= terminatorLength &&
        out.compare(out.size() - terminatorLength, terminatorLength, terminator) == 0) {
      out.resize(out.size() - terminatorLength);
      found = terminator;
      return true;
    }
  }
}

bool IsSkipped(const Xml* node) {
  return node->GetKind() == Xml::AttributeNode || node->GetKind() == Xml::NamespaceNode;
}

// The node after node in document order within root's subtree (root itself excluded).
Xml* PreorderNext(Xml* node, const Xml* root) {
  // The first child comes first, then the next sibling, climbing as needed. The climb stops at
  // root, so the walk never leaves root's subtree.
  if (node->FirstChild() != nullptr) return node->FirstChild();
  while (node != nullptr && node != root) {
    if (node->Next() != nullptr) return node->Next();
    node = node->Parent();
  }
  return nullptr;
}

Xml* DeepestLast(Xml* node) {
  while (node->LastChildNode() != nullptr) node = node->LastChildNode();
  return node;
}

// The node before node in reverse document order, not leaving the subtree of context's parent.
Xml* PreorderPrevious(Xml* node, const Xml* context) {
  // Goes to the previous sibling's deepest last descendant, or else up to the parent. The walk
  // ends on reaching context's parent, so only nodes in that parent's subtree before context are
  // visited.
  if (node->Previous() != nullptr) return DeepestLast(node->Previous());
  Xml* parent = node->Parent();
  return parent == context->Parent() ? nullptr : parent;
}

Xml* NextOfKind(Xml* node, unsigned kind) {
  while (node != nullptr && node->GetKind() != kind) node = node->Next();
  return node;
}

// One step along the axis, before skipping attribute and namespace nodes.
Xml* RawStep(int axis, Xml* context, Xml* current) {
  // A null current asks for the first node on the axis. Otherwise the node after current is
  // returned.
  if (context == nullptr) return nullptr;
  switch (axis) {
    case Xml::AllAxis:
    case Xml::ChildAxis:
      // AllAxis walks the same children as ChildAxis. Because AxisSkips leaves AllAxis out,
      // attribute and namespace children are kept.
      return current == nullptr ? context->FirstChild() : current->Next();
    case Xml::SelfAxis:
      return current == nullptr ? context : nullptr;
    case Xml::DescendantAxis:
      return PreorderNext(current == nullptr ? context : current, context);
    case Xml::DescendantOrSelfAxis:
      return current == nullptr ? context : PreorderNext(current, context);
    case Xml::ParentAxis:
      return current == nullptr ? context->Parent() : nullptr;
    case Xml::AncestorAxis:
      return current == nullptr ? context->Parent() : current->Parent();
    case Xml::AncestorOrSelfAxis:
      return current == nullptr ? context : current->Parent();
    case Xml::FollowingAxis:
      if (context->Parent() == nullptr) return nullptr;
      // The walk starts at context's next sibling and then continues in document order. It stays
      // inside the subtree of context's parent.
      return current == nullptr ? context->Next() : PreorderNext(current, context->Parent());
    case Xml::FollowingSiblingAxis:
      // Sibling axes from an attribute or namespace node are empty.
      if (IsSkipped(context)) return nullptr;
      return current == nullptr ? context->Next() : current->Next();
    case Xml::PrecedingAxis:
      if (context->Parent() == nullptr) return nullptr;
      return PreorderPrevious(current == nullptr ? context : current, context);
    case Xml::PrecedingSiblingAxis:
      if (IsSkipped(context)) return nullptr;
      return current == nullptr ? context->Previous() : current->Previous();
    case Xml::AttributeAxis:
    case Xml::NamespaceAxis: {
      // Attributes and namespaces exist only on elements. They are stored among the element's
      // ordinary children and found by kind.
      if (context->GetKind() != Xml::ElementNode) return nullptr;
      const unsigned kind = axis == Xml::AttributeAxis ? Xml::AttributeNode : Xml::NamespaceNode;
      return NextOfKind(current == nullptr ? context->FirstChild() : current->Next(), kind);
    }
    default:
      return nullptr;
  }
}

bool AxisSkips(int axis) {
  switch (axis) {
    case Xml::ChildAxis:
    case Xml::DescendantAxis:
    case Xml::DescendantOrSelfAxis:
    case Xml::FollowingAxis:
    case Xml::FollowingSiblingAxis:
    case Xml::PrecedingAxis:
    case Xml::PrecedingSiblingAxis:
      return true;
    default:
      return false;
  }
}

Xml* Step(int axis, Xml* context, Xml* current) {
  Xml* node = RawStep(axis, context, current);
  // On these axes attribute and namespace nodes are stepped over, so they never appear as results.
  if (AxisSkips(axis))
    while (node != nullptr && IsSkipped(node)) node = RawStep(axis, context, node);
  return node;
}

// The node itself counts as within its own subtree.
bool IsWithin(const Xml* node, const Xml* root) {
  for (; node != nullptr; node = node->Parent())
    if (node == root) return true;
  return false;
}

// Text as element values and text nodes are written: "&", "<" and the "]]>" sequence escaped. A
// CDATA section escapes only the "]]>" sequence.
void WriteText(OStream& out, const std::string& text, bool markup = true) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&' && markup) {
      out.WriteText("&amp;");
    } else if (c == '<' && markup) {
      out.WriteText("&lt;");
    } else if (c == ']' && text.compare(i, 3, "]]>") == 0) {
      out.WriteText("]]&gt;");
      // The whole "]]>" is written at once, so its last two bytes are skipped.
      i += 2;
    } else {
      out.Put(c);
    }
  }
}

// open, name, a blank and the value when there is one, close.
void WriteMarkup(OStream& out, const char* open, const std::string& name, const std::string& value,
                 const char* close) {
  out.WriteText(open);
  out.WriteText(name);
  if (!value.empty()) {
    out.Put(' ');
    out.WriteText(value);
  }
  out.WriteText(close);
}

void WriteAttributeValue(OStream& out, const std::string& value) {
  // The double quote is escaped because values are always written inside double quotes.
  for (char c : value) {
    if (c == '"')
      out.WriteText("&quot;");
    else if (c == '&')
      out.WriteText("&amp;");
    else if (c == '<')
      out.WriteText("&lt;");
    else
      out.Put(c);
  }
}

// The empty node handed out at the end position: one per thread, since documents are parsed and
// built on several threads at once.
Xml& EmptyNode(bool forConst) {
  thread_local Xml mutableNode;
  thread_local Xml constNode;
  Xml& node = forConst ? constNode : mutableNode;
  // Each call resets the node, so anything written through an earlier reference to it is lost.
  node = Xml();
  return node;
}

}  // namespace

// ---- Iterator ----

Xml& Xml::Iterator::operator*() const { return current_ != nullptr ? *current_ : EmptyNode(false); }

const Xml& Xml::Iterator::Get() const { return current_ != nullptr ? *current_ : EmptyNode(true); }

Xml::Iterator& Xml::Iterator::operator++() {
  current_ = Step(axis_, context_, current_);
  return *this;
}

Xml::Iterator& Xml::Iterator::operator--() {
  // Walks the axis from its start to the node before the current one (the last one from the end).
  Xml* previous = nullptr;
  // Walks the axis from its start, so each step back costs a walk up to the current node. From the
  // end it yields the last node; from the first node it yields the end.
  for (Xml* node = Step(axis_, context_, nullptr); node != nullptr && node != current_;
       node = Step(axis_, context_, node))
    previous = node;
  current_ = previous;
  return *this;
}

Xml::Iterator Xml::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}

Xml::Iterator Xml::Iterator::operator--(int) {
  Iterator before = *this;
  --*this;
  return before;
}

// ---- construction and editing ----

Xml::Xml(unsigned kind, const std::string& name, const std::string& value) : kind_(kind), name_(name), value_(value) {}

// Text that fails to parse leaves an empty element node with no name. FromString resets the node
// that way.
Xml::Xml(const std::string& text) { FromString(text); }

// The children are deep-copied one by one and appended in their original order.
Xml::Xml(const Xml& other) : Object(other), kind_(other.kind_), name_(other.name_), value_(other.value_) {
  for (const Xml* child = other.first_; child != nullptr; child = child->next_) InsertCopy(*child, nullptr);
}

Xml::~Xml() { EraseChildren(); }

Xml& Xml::Assign(const Xml& other) {
  if (this == &other) return *this;
  const Xml copy(other);  // other may be one of this node's own descendants
  EraseChildren();
  kind_ = copy.kind_;
  name_ = copy.name_;
  value_ = copy.value_;
  for (const Xml* child = copy.first_; child != nullptr; child = child->next_) InsertCopy(*child, nullptr);
  return *this;
}

// Destroy unlinks the first child each time, so the loop ends when the list is empty. Each child's
// destructor erases its own subtree.
void Xml::EraseChildren() {
  while (first_ != nullptr) Destroy(first_);
}

// A reset node is an unnamed element, not a document.
void Xml::Reset() {
  EraseChildren();
  kind_ = ElementNode;
  name_.clear();
  value_.clear();
}

// A deep copy is allocated and linked in before the given child. With no child given, it is
// appended. The before node must already be a child of this node.
Xml* Xml::InsertCopy(const Xml& node, Xml* before) {
  Xml* copy = NQ_ALLOCATOR.New<Xml>(node);
  copy->parent_ = this;
  copy->next_ = before;
  copy->previous_ = before != nullptr ? before->previous_ : last_;
  if (copy->previous_ != nullptr)
    copy->previous_->next_ = copy;
  else
    first_ = copy;
  if (before != nullptr)
    before->previous_ = copy;
  else
    last_ = copy;
  return copy;
}

void Xml::Destroy(Xml* child) {
  if (child->previous_ != nullptr)
    child->previous_->next_ = child->next_;
  else
    first_ = child->next_;
  if (child->next_ != nullptr)
    child->next_->previous_ = child->previous_;
  else
    last_ = child->previous_;
  // The links are cleared before deletion, so the destructor sees a detached node.
  child->parent_ = child->next_ = child->previous_ = nullptr;
  NQ_ALLOCATOR.Delete(child);
}

Xml::Iterator Xml::Begin(int axis) { return Iterator(axis, this, Step(axis, this, nullptr)); }

// A null current node marks the end of any axis.
Xml::Iterator Xml::End(int axis) { return Iterator(axis, this, nullptr); }

Xml::Iterator Xml::Insert(const Iterator& position, const Xml& node) {
  Xml* context = position.Context();
  // A position without a context inserts nothing and is returned unchanged.
  if (context == nullptr) return position;
  Xml* before = position.Current();
  // For example, a descendant-axis position on a grandchild appends the new node to context
  // instead. The returned iterator points at the new node even if the axis would skip its kind.
  if (before != nullptr && before->parent_ != context) before = nullptr;  // not a child: append
  return Iterator(position.GetAxis(), context, context->InsertCopy(node, before));
}

Xml::Iterator Xml::Append(const Xml& node, int axis) { return Insert(End(axis), node); }

Xml::Iterator Xml::Erase(const Iterator& position) {
  Xml* doomed = position.Current();
  // The end position and a node without a parent are left alone.
  if (doomed == nullptr || doomed->parent_ == nullptr) return position;
  Iterator next = position;
  // The next position is found before destroying the node, skipping the doomed subtree that
  // descendant-like axes would step into.
  do
    ++next;
  while (next.Current() != nullptr && IsWithin(next.Current(), doomed));
  // On the self and ancestor axes the context goes with the erased subtree: the position ends.
  const bool contextErased = IsWithin(position.Context(), doomed);
  doomed->parent_->Destroy(doomed);
  return contextErased ? Iterator(position.GetAxis(), nullptr, nullptr) : next;
}

Xml::Iterator Xml::Erase(Iterator first, const Iterator& last) {
  while (first != last && !first.AtEnd()) first = Erase(first);
  return first;
}

void Xml::PopBack(int axis) {
  Iterator last = End(axis);
  // Stepping back from the end gives the last node on the axis.
  --last;
  if (!last.AtEnd()) Erase(last);
}

void Xml::PopFront(int axis) {
  Iterator first = Begin(axis);
  if (!first.AtEnd()) Erase(first);
}

Xml& Xml::LastChild() { return last_ != nullptr ? *last_ : EmptyNode(false); }

Xml::Iterator Xml::Find(const std::string& path) {
  XPath xpath;
  xpath.FromString(path);
  // An unreadable path leaves an empty path, which selects this node itself. So Find("") returns
  // this node and GetValue("") returns its value.
  const std::vector<Iterator> selected = xpath.Select(*this);
  // The first node in step order is returned. With nothing selected, the end of AllAxis is
  // returned.
  return selected.empty() ? End(AllAxis) : selected.front();
}

std::string Xml::GetValue(const std::string& path, const std::string& fallback) {
  const Iterator found = Find(path);
  return found.AtEnd() ? fallback : found.Current()->value_;
}

// ---- validity and equality ----

bool Xml::IsValid() const {
  if (kind_ == DocumentNode) {
    // A document needs exactly one element child. Other kinds of children, such as comments and
    // declarations, are not counted.
    int elements = 0;
    for (const Xml* child = first_; child != nullptr; child = child->next_)
      if (child->kind_ == ElementNode) ++elements;
    if (elements != 1) return false;
  } else if (kind_ == ElementNode || kind_ == AttributeNode || kind_ == NamespaceNode ||
             kind_ == ProcessingNode || kind_ == DoctypeNode) {
    // These kinds must carry a name.
    if (name_.empty()) return false;
  } else if (kind_ != DeclarationNode && kind_ != TextNode && kind_ != CommentNode && kind_ != CDataNode) {
    return false;
  }
  for (const Xml* child = first_; child != nullptr; child = child->next_)
    if (!child->IsValid()) return false;
  return true;
}

bool Xml::Equals(const Xml& other) const {
  if (kind_ != other.kind_ || name_ != other.name_ || value_ != other.value_) return false;
  const Xml* a = first_;
  const Xml* b = other.first_;
  // Children are compared pairwise in order, so the same attributes in a different order make the
  // nodes unequal.
  for (; a != nullptr && b != nullptr; a = a->next_, b = b->next_)
    if (!a->Equals(*b)) return false;
  return a == nullptr && b == nullptr;
}

// ---- parser ----

bool Xml::Read(IStream& in) {
  Reset();
  // The document node takes each top-level node as a child. Reading stops at the first non-blank
  // byte that is not "<", which is left unread.
  kind_ = DocumentNode;
  for (;;) {
    SkipWhite(in);
    if (in.Peek() != '<') break;
    // An empty child is appended and parsed in place, so nothing is copied a second time.
    Xml* child = InsertCopy(Xml(), nullptr);
    if (!child->ParseNode(in, 1)) {
      Reset();
      return false;
    }
  }
  // This check enforces a single root element. Text with no element, or with two, fails as a
  // whole.
  if (IsValid()) return true;
  Reset();
  return false;
}

Object& Xml::FromString(const std::string& text) {
  Reset();
  IStream in(text);
  if (!Read(in)) Reset();
  return *this;
}

bool Xml::ParseNode(IStream& in, int depth) {
  // Top-level nodes start at depth 1. Each element's content adds one level.
  if (depth > kMaxDepth) {
    TRACE_LOG(TRACE_WARNING, "XML nested deeper than " << kMaxDepth << " levels refused");
    return false;
  }
  bool ok = false;
  std::string text, found;
  if (!Expect(in, '<')) return false;
  if (Expect(in, '?')) {
    ok = ReadUntil(in, text, kWhite, "?>", found, false) && !text.empty();
    // "xml" is matched ignoring case. The version goes into name_, and the other pairs into value_
    // as name="value" joined by blanks. For example, version="1.0" encoding="UTF-8" gives name_
    // "1.0" and value_ encoding="UTF-8".
    if (ok && CompareNoCase(text, "xml") == 0) {
      kind_ = DeclarationNode;
      while (ok && found != "?>") {
        SkipWhite(in);
        if (Expect(in, '?')) {
          ok = Expect(in, '>');
          break;
        }
        std::string name, value;
        ok = ReadUntil(in, name, "= \t\r\n", nullptr, found, false) && !name.empty();
        if (ok && found != "=") {
          SkipWhite(in);
          ok = Expect(in, '=');
        }
        SkipWhite(in);
        // Either quote opens the value, and the value ends at the next quote of either kind.
        ok = ok && (Expect(in, '"') || Expect(in, '\'')) && ReadUntil(in, value, "\"'", nullptr, found, false);
        // This is cleared so the loop does not mistake a stop byte for "?>".
        found.clear();
        if (!ok) break;
        if (name == "version") {
          name_ = value;
        } else {
          if (!value_.empty()) value_ += ' ';
          value_ += name + "=\"" + value + "\"";
        }
      }
    } else if (ok) {
      kind_ = ProcessingNode;
      name_ = text;
      if (found != "?>") {
        SkipWhite(in);
        // Everything after the target, up to "?>", becomes the instruction's value.
        ok = ReadUntil(in, value_, nullptr, "?>", found, false);
      }
    }
  } else if (Expect(in, '!')) {
    if (Expect(in, '-')) {
      kind_ = CommentNode;
      // The comment text is kept in name_, which is where the writer takes it from.
      ok = Expect(in, '-') && ReadUntil(in, name_, nullptr, "-->", found, false);
    } else if (Expect(in, '[')) {
      kind_ = CDataNode;
      // The word between the two "[" must be exactly "CDATA". The section's content is kept in
      // name_.
      ok = ReadUntil(in, text, "[", nullptr, found, false) && text == "CDATA" &&
           ReadUntil(in, name_, nullptr, "]]>", found, false);
    } else {
      kind_ = DoctypeNode;
      ok = ReadUntil(in, text, kWhite, nullptr, found, false) && text == "DOCTYPE" &&
           ReadUntil(in, name_, " \t\r\n[>", nullptr, found, false) && !name_.empty();
      if (ok && IsWhite(found[0])) {
        SkipWhite(in);
        // A blank after the doctype name introduces an external id, which is kept as written in
        // value_.
        ok = ReadUntil(in, value_, "[>", nullptr, found, false);
      }
      if (ok && found == "[") {
        ok = ReadUntil(in, text, "]", nullptr, found, false);  // the internal subset is dropped
        SkipWhite(in);
        ok = ok && Expect(in, '>');
      }
    }
  } else {
    ok = ParseElement(in, depth);
  }
  // A failed node is reset, so no half-parsed content stays in the tree.
  if (!ok) Reset();
  return ok;
}

bool Xml::ParseElement(IStream& in, int depth) {
  kind_ = ElementNode;
  std::string found;
  // The name ends at a blank, at ">" or at "/>". For example, "<a/>" gives the name "a" and an
  // empty element.
  if (!ReadUntil(in, name_, " \t\r\n>", "/>", found, false) || name_.empty()) return false;
  if (found == "/>") return true;
  if (found != ">") {
    for (;;) {
      SkipWhite(in);
      if (Expect(in, '>')) break;
      if (Expect(in, '/')) return Expect(in, '>');
      if (in.AtEnd()) return false;
      Xml* attribute = InsertCopy(Xml(), nullptr);
      if (!attribute->ParseAttribute(in)) return false;
    }
  }
  // Text right after the start tag goes into the element's value_, while text after a child
  // becomes a TextNode. So "<a>x<b/>y</a>" gives value "x", a child b and a text node "y".
  if (in.Peek() != '<') {
    if (!ReadUntil(in, value_, "<", nullptr, found, true)) return false;
    // The "<" that ended the text is pushed back, so the loop below can take it.
    in.Unget();
  }
  for (;;) {
    if (!Expect(in, '<')) return false;
    if (Expect(in, '/')) break;
    // The "<" is pushed back so that ParseNode's own Expect sees it.
    in.Unget();
    Xml* child = InsertCopy(Xml(), nullptr);
    if (!child->ParseNode(in, depth + 1)) return false;
    if (in.Peek() != '<') {
      std::string text;
      if (!ReadUntil(in, text, "<", nullptr, found, true)) return false;
      in.Unget();
      InsertCopy(Xml(TextNode, std::string(), text), nullptr);
    }
  }
  std::string endName;
  if (!ReadUntil(in, endName, " \t\r\n>", nullptr, found, false)) return false;
  if (found != ">") {
    SkipWhite(in);
    if (!Expect(in, '>')) return false;
  }
  // The end-tag name must match the start-tag name exactly.
  return endName == name_;
}

bool Xml::ParseAttribute(IStream& in) {
  kind_ = AttributeNode;
  std::string found;
  // The "=" must follow the name directly and the value must be double-quoted. A blank before "="
  // or a single-quoted value fails the element.
  if (!ReadUntil(in, name_, " \t\r\n=>", "/>", found, false) || name_.empty() || found != "=") return false;
  return Expect(in, '"') && ReadUntil(in, value_, "\"", nullptr, found, true);
}

// ---- writer ----

void Xml::Write(OStream& out) const { WriteNode(out); }

void Xml::WriteNode(OStream& out) const {
  switch (kind_) {
    case DocumentNode:
      for (const Xml* child = first_; child != nullptr; child = child->next_) child->WriteNode(out);
      break;
    case DeclarationNode:
      out.WriteText("<?xml version=\"");
      out.WriteText(name_);
      out.Put('"');
      if (!value_.empty()) {
        out.Put(' ');
        out.WriteText(value_);
      }
      // The declaration is always written with a blank before "?>".
      out.WriteText(" ?>");
      break;
    case ElementNode: {
      out.Put('<');
      out.WriteText(name_);
      // An element with neither a value nor any non-attribute child is written in the self-closing
      // "/>" form.
      bool content = !value_.empty();
      for (const Xml* child = first_; child != nullptr; child = child->next_) {
        if (child->kind_ == AttributeNode) {
          out.Put(' ');
          child->WriteNode(out);
        } else {
          content = true;
        }
      }
      if (!content) {
        out.WriteText("/>");
        break;
      }
      out.Put('>');
      // The value comes before the children, matching the way the parser fills value_.
      WriteText(out, value_);
      for (const Xml* child = first_; child != nullptr; child = child->next_)
        if (child->kind_ != AttributeNode) child->WriteNode(out);
      out.WriteText("</");
      out.WriteText(name_);
      out.Put('>');
      break;
    }
    case AttributeNode:
      out.WriteText(name_);
      out.WriteText("=\"");
      WriteAttributeValue(out, value_);
      out.Put('"');
      break;
    case TextNode:
      WriteText(out, value_);
      break;
    case ProcessingNode:
      WriteMarkup(out, "<?", name_, value_, "?>");
      break;
    case CommentNode:
      // The comment text comes from name_, and its value is never written.
      WriteMarkup(out, "<!--", name_, std::string(), "-->");
      break;
    case DoctypeNode:
      WriteMarkup(out, "<!DOCTYPE ", name_, value_, ">");
      break;
    case CDataNode:
      out.WriteText("<![CDATA[");
      // CDATA content escapes only "]]>", since markup characters need no escaping there.
      WriteText(out, name_, false);
      out.WriteText("]]>");
      break;
    default:  // namespace nodes and unknown kinds write nothing
      break;
  }
}

int StringToInt(const std::string& text, int fallback) {
  std::istringstream in(text);
  // The classic locale keeps the number format independent of the program's global locale.
  in.imbue(std::locale::classic());
  int value = 0;
  // Leading blanks are skipped and trailing text is ignored, so "12abc" gives 12. Text with no
  // number, or a number that overflows int, gives the fallback.
  if (in >> value) return value;
  return fallback;
}

}  // namespace nq::protocol
