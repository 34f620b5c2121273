// varnolt's JSON reader: one pass over the text builds a flat tape of
// nodes in document order, which the readers of the wire models then walk.
// It takes exactly the JSON that Valid() takes, and reads strings as a
// lenient service client must: bytes that are not UTF-8, and escapes of
// lone UTF-16 surrogates, read as U+FFFD. Numbers keep their JSON kind:
// integers as 64-bit signed (or unsigned above the signed range, clamped at
// either end), anything with a fraction or exponent as a double (clamped to
// the largest finite one).
//
// Strings without escapes or repairs are views into the text, so the text
// must outlive the values read from it; everything else lives in the
// Document until its next Parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt::json {

enum class Type : std::uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

// "object", "array", "string", "bool", "null" or "number".
std::string_view KindName(Type t);

namespace detail {
struct Node {
  Type type;
  // Strings: length in bytes; arrays and objects: elements or members.
  std::uint32_t size;
  union {
    const char* text;
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
    std::size_t span;  // arrays and objects: nodes up to the next value
  };
};
// The node after the value that starts at `n`.
inline const Node* Next(const Node* n) { return n->type >= Type::kArray ? n + n->span : n + 1; }
}  // namespace detail

class Array;
class Object;

// One value of a parsed document; valid until the document parses again.
// The accessors require the matching type().
class Value {
 public:
  explicit Value(const detail::Node* n) : n_(n) {}

  Type type() const { return n_->type; }
  bool IsNull() const { return n_->type == Type::kNull; }
  std::string_view String() const { return {n_->text, n_->size}; }
  bool Bool() const { return n_->b; }
  std::int64_t Int64() const { return n_->i; }
  std::uint64_t Uint64() const { return n_->u; }
  double Double() const { return n_->d; }
  Array AsArray() const;
  Object AsObject() const;

 private:
  const detail::Node* n_;
};

class Array {
 public:
  class iterator {
   public:
    explicit iterator(const detail::Node* n) : n_(n) {}
    Value operator*() const { return Value(n_); }
    iterator& operator++() {
      n_ = detail::Next(n_);
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const detail::Node* n_;
  };

  explicit Array(const detail::Node* n) : n_(n) {}
  std::size_t size() const { return n_->size; }
  iterator begin() const { return iterator(n_ + 1); }
  iterator end() const { return iterator(n_ + n_->span); }

 private:
  const detail::Node* n_;
};

// Members in document order, duplicates included.
class Object {
 public:
  struct Member {
    std::string_view key;
    Value value;
  };
  class iterator {
   public:
    explicit iterator(const detail::Node* n) : n_(n) {}
    Member operator*() const { return {Value(n_).String(), Value(n_ + 1)}; }
    iterator& operator++() {
      n_ = detail::Next(n_ + 1);
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const detail::Node* n_;  // the key
  };

  explicit Object(const detail::Node* n) : n_(n) {}
  std::size_t size() const { return n_->size; }
  iterator begin() const { return iterator(n_ + 1); }
  iterator end() const { return iterator(n_ + n_->span); }

 private:
  const detail::Node* n_;
};

inline Array Value::AsArray() const { return Array(n_); }
inline Object Value::AsObject() const { return Object(n_); }

// Parses whole texts, one at a time; keeps its buffers between parses.
class Document {
 public:
  // The value of `text`, or why it is not JSON (as Compact() says it).
  Result<Value> Parse(std::string_view text);
  // Whether the last parse read something that was not UTF-8, or a lone
  // surrogate, as U+FFFD.
  bool Replaced() const { return replaced_; }

 private:
  // Room for the nodes of a text: never more than one for every two bytes
  // and one more.
  std::unique_ptr<detail::Node[]> tape_;
  std::size_t capacity_ = 0;
  std::string decoded_;                    // strings that needed unescaping or repair
  std::vector<std::uint32_t> decoded_at_;  // tape indexes of those strings
  std::vector<detail::Node*> open_;        // the open containers, the innermost last
  std::vector<char> brackets_;             // the walk's own
  bool replaced_ = false;
};

}  // namespace varnolt::json
