// The XML document tree of the host control road: one node class for documents, declarations,
// elements, attributes, text, processing instructions, comments, DOCTYPEs and CDATA sections, its
// axes and iterators, the parser and the one-line writer.
#pragma once

#include <string>

#include "protocol/Object.h"

namespace nq::protocol {

// One node. A node owns its children (attributes are children of their element); children are always
// copies made with the tracking allocator. Not thread-safe: a tree belongs to one thread at a time.
class Xml : public Object {
 public:
  enum Kind : unsigned {
    DocumentNode = 1,
    DeclarationNode = 2,   // name: the version; value: the other pseudo-attributes as written
    ElementNode = 3,       // value: the text between the start tag and the first child
    AttributeNode = 4,
    NamespaceNode = 5,     // never made by the parser
    TextNode = 6,          // value: the text
    ProcessingNode = 7,    // name: the target; value: the text after it
    CommentNode = 8,       // name: the comment text
    DoctypeNode = 9,       // name: the root name; value: the text after it
    CDataNode = 10,        // name: the section's text
  };

  enum Axis : int {
    AllAxis = 0,  // every child, attributes included
    SelfAxis = 1,
    ChildAxis = 2,
    DescendantAxis = 3,
    DescendantOrSelfAxis = 4,
    ParentAxis = 5,
    AncestorAxis = 6,
    AncestorOrSelfAxis = 7,
    FollowingAxis = 8,
    FollowingSiblingAxis = 9,
    PrecedingAxis = 10,
    PrecedingSiblingAxis = 11,
    AttributeAxis = 12,
    NamespaceAxis = 13,
  };

  // Elements nested deeper than this fail the parse instead of exhausting the stack.
  static constexpr int kMaxDepth = 256;

  // A position on an axis: the axis, the node it starts from (context) and the current node. No
  // current node is the end position. ++ from the end gives the first node, -- the last.
  class Iterator {
   public:
    Iterator() = default;
    Iterator(int axis, Xml* context, Xml* current) : axis_(axis), context_(context), current_(current) {}

    // The current node; at the end position an empty element of the calling thread, reset on every
    // such call: copy what you need before the next access.
    Xml& operator*() const;
    Xml* operator->() const { return &**this; }
    const Xml& Get() const;
    Iterator& operator++();
    Iterator& operator--();
    Iterator operator++(int);
    Iterator operator--(int);
    // Positions are equal when their current nodes are.
    bool operator==(const Iterator& other) const { return current_ == other.current_; }
    bool operator!=(const Iterator& other) const { return current_ != other.current_; }

    int GetAxis() const { return axis_; }
    Xml* Context() const { return context_; }
    Xml* Current() const { return current_; }
    bool AtEnd() const { return current_ == nullptr; }

   private:
    int axis_ = AllAxis;
    Xml* context_ = nullptr;  // borrowed: the tree must outlive the iterator
    Xml* current_ = nullptr;  // borrowed; none at the end position
  };

  Xml() = default;
  Xml(unsigned kind, const std::string& name, const std::string& value);
  // Parses a document; an unreadable text gives an empty element.
  explicit Xml(const std::string& text);
  Xml(const Xml& other);
  Xml& operator=(const Xml& other) { return Assign(other); }
  ~Xml() override;

  // Erases the own children, then copies kind, name, value and all children.
  Xml& Assign(const Xml& other);

  bool IsValid() const override;
  // Reads a document: this node becomes a document whose top-level nodes are its children. On failure
  // it is reset to an empty element. The result is IsValid() of the document.
  bool Read(IStream& in) override;
  // Everything on one line, no indentation.
  void Write(OStream& out) const override;
  // Resets to an empty element, reads a document, and resets again when reading fails.
  Object& FromString(const std::string& text) override;

  // Same kind, name and value, and pairwise equal children.
  virtual bool Equals(const Xml& other) const;
  // Erase the last / first node on the axis, if any (meant for the child axes).
  virtual void PopBack(int axis);
  virtual void PopFront(int axis);

  Iterator Begin(int axis);
  Iterator End(int axis);
  // Inserts a copy of node (with its subtree) as a child of the position's context, before the
  // position's current node or, at the end position (or when the current node is not a child of the
  // context), as the last child. Returns its position.
  static Iterator Insert(const Iterator& position, const Xml& node);
  // Inserts a copy of node as the last child of this node.
  Iterator Append(const Xml& node, int axis = AllAxis);
  // Erases the current node with its subtree and returns the next position on the axis. Nothing
  // happens at the end position.
  static Iterator Erase(const Iterator& position);
  static Iterator Erase(Iterator first, const Iterator& last);
  // The last child on the all-children axis, or the calling thread's empty node.
  Xml& LastChild();
  // The first node that the XPath text selects from this node, as a position on the axis of the
  // path's last step; End(AllAxis) when nothing is selected. An unparsable path selects this node.
  Iterator Find(const std::string& path);
  // The value of the first node that the path selects, else fallback.
  std::string GetValue(const std::string& path, const std::string& fallback);

  unsigned GetKind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  void SetKind(unsigned kind) { kind_ = kind; }
  void SetName(const std::string& name) { name_ = name; }
  void SetValue(const std::string& value) { value_ = value; }
  Xml* Parent() const { return parent_; }
  Xml* FirstChild() const { return first_; }
  Xml* LastChildNode() const { return last_; }
  Xml* Next() const { return next_; }
  Xml* Previous() const { return previous_; }

 private:
  void EraseChildren();
  void Reset();
  // Links a tracked copy of node before `before` (at the end when null); returns the copy.
  Xml* InsertCopy(const Xml& node, Xml* before);
  // Unlinks child and releases it with its subtree.
  void Destroy(Xml* child);
  bool ParseNode(IStream& in, int depth);
  bool ParseElement(IStream& in, int depth);
  bool ParseAttribute(IStream& in);
  void WriteNode(OStream& out) const;

  unsigned kind_ = ElementNode;
  std::string name_;
  std::string value_;
  Xml* parent_ = nullptr;    // owner; none for a root
  Xml* first_ = nullptr;     // owned children, first_ to last_ through next_
  Xml* last_ = nullptr;
  Xml* next_ = nullptr;      // siblings, owned by parent_
  Xml* previous_ = nullptr;
};

// Reads an int from text as stream extraction does (leading white space skipped, trailing characters
// ignored); fallback when no number could be read.
int StringToInt(const std::string& text, int fallback);

}  // namespace nq::protocol
