// The generic separated list of protocol elements and the number range.
#pragma once

#include <list>
#include <string>

#include "protocol/Lexical.h"
#include "protocol/Object.h"

namespace nq::protocol {

// An ordered list of elements of type T separated by one character.
//
// Separated form (every instance but the one below): "a,b"; with Blanks set, SP and HT after each
// separator are skipped on reading, and one SP follows each separator on writing (unless the separator
// is itself a blank). An empty item (",a", "a,,b", "a,") is kept as a default T, which makes the list
// invalid, so it is not written. Reading stops before the first byte after an item that is not the
// separator.
//
// Adjacent form (Separator ' ', Blanks false): the items follow each other with nothing between them
// and must use up the input.
//
// T needs a default constructor, copying, IsValid, Read, Write, ToString and <. Equals compares items
// with T::Equals when T has one, else by their written texts; Sort orders by T::Less when T has one,
// else by <. Iterators stay valid across insertion and removal of other items.
template <typename T, char Separator, bool Blanks>
class List : public Object {
 public:
  using Items = std::list<T>;
  using iterator = typename Items::iterator;
  using const_iterator = typename Items::const_iterator;

  List() = default;

  // False for an empty list; otherwise true when every item is valid.
  bool IsValid() const override {
    if (items_.empty()) return false;
    for (const T& item : items_)
      if (!item.IsValid()) return false;
    return true;
  }

  // All or nothing: a failed read leaves the items as they were (the stream position may have moved).
  bool Read(IStream& in) override {
    Items items;
    if (Separator == ' ' && !Blanks) {
      do {
        T item;
        const size_t before = in.Position();
        // An item that reads nothing could never use up the input.
        if (!item.Read(in) || in.Position() == before) return false;
        items.push_back(item);
      } while (!in.AtEnd());
    } else {
      if (in.Peek() == static_cast<unsigned char>(Separator)) {
        items.push_back(T());
      } else {
        T item;
        if (!item.Read(in)) return false;
        items.push_back(item);
      }
      while (!in.AtEnd()) {
        const int c = in.Get();
        if (c < 0 || in.Failed()) break;
        if (c != static_cast<unsigned char>(Separator)) {
          in.Unget();
          break;
        }
        if (Blanks)
          while (in.Peek() == ' ' || in.Peek() == '\t') in.Skip(1);
        if (in.AtEnd() || in.Peek() == static_cast<unsigned char>(Separator)) {
          items.push_back(T());
        } else {
          T item;
          if (!item.Read(in)) return false;
          items.push_back(item);
        }
      }
    }
    items_.swap(items);
    return true;
  }

  void Write(OStream& out) const override {
    if (!IsValid()) return;
    bool first = true;
    for (const T& item : items_) {
      if (!first && !(Separator == ' ' && !Blanks)) {
        out.Put(Separator);
        if (Blanks && Separator != ' ' && Separator != '\t') out.Put(' ');
      }
      first = false;
      item.Write(out);
    }
  }

  // Empties the list when the text does not parse.
  Object& FromString(const std::string& text) override {
    IStream in(text);
    if (!Read(in)) items_.clear();
    return *this;
  }

  virtual bool Equals(const List& other) const {
    if (items_.size() != other.items_.size()) return false;
    auto b = other.items_.begin();
    for (auto a = items_.begin(); a != items_.end(); ++a, ++b)
      if (!ItemEquals(*a, *b)) return false;
    return true;
  }

  // Back, Front, PopBack and PopFront must not be called on an empty list.
  T& Back() { return items_.back(); }
  const T& Back() const { return items_.back(); }
  iterator Begin() { return items_.begin(); }
  const_iterator Begin() const { return items_.begin(); }
  void Clear() { items_.clear(); }
  bool Empty() const { return items_.empty(); }
  iterator End() { return items_.end(); }
  const_iterator End() const { return items_.end(); }
  iterator Erase(iterator first, iterator last) { return items_.erase(first, last); }
  iterator Erase(iterator position) { return items_.erase(position); }
  T& Front() { return items_.front(); }
  const T& Front() const { return items_.front(); }
  iterator Insert(iterator position, const T& item) { return items_.insert(position, item); }
  void PopBack() { items_.pop_back(); }
  void PopFront() { items_.pop_front(); }
  void PushBack(const T& item) { items_.push_back(item); }
  void PushFront(const T& item) { items_.push_front(item); }
  int Size() const { return static_cast<int>(items_.size()); }
  // Stable.
  void Sort() {
    items_.sort([](const T& a, const T& b) {
      if constexpr (requires { a.Less(b); })
        return a.Less(b);
      else
        return a < b;
    });
  }

  // Range-for support.
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  static bool ItemEquals(const T& a, const T& b) {
    if constexpr (requires { a.Equals(b); })
      return a.Equals(b);
    else
      return a == b;
  }

  Items items_;
};

// Two numbers joined by a separator ("5000-5001"); the second is optional. Both -1 by default;
// valid when the first is valid.
template <typename N, char Separator>
class Range : public Object {
 public:
  Range() = default;
  Range(int low, int high) : low_(low), high_(high) {}

  bool IsValid() const override { return low_.IsValid(); }
  bool Read(IStream& in) override {
    N low, high;
    if (!low.Read(in)) return false;
    if (in.Peek() == static_cast<unsigned char>(Separator)) {
      in.Skip(1);
      if (!high.Read(in)) return false;
    }
    low_ = low;
    high_ = high;
    return true;
  }
  void Write(OStream& out) const override {
    if (!IsValid()) return;
    low_.Write(out);
    if (high_.IsValid()) {
      out.Put(Separator);
      high_.Write(out);
    }
  }
  Object& FromString(const std::string& text) override {
    IStream in(text);
    if (!Read(in)) {
      low_ = N();
      high_ = N();
    }
    return *this;
  }

  N& Low() { return low_; }
  const N& Low() const { return low_; }
  N& High() { return high_; }
  const N& High() const { return high_; }

 private:
  N low_;
  N high_;
};

}  // namespace nq::protocol
