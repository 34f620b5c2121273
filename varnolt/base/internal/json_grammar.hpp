// JSON's structure: the one walk over a text that knows values, arrays,
// objects, how deep they may nest and where and why a text is not JSON.
// The reader (Document::Parse), the writer's rewrites (Valid, Compact,
// Indent) and the listing's cursor guess all take their text through it,
// each with a handler of its own, so that what one takes the others take,
// and each fails a text with the same words at the same place.
//
// A handler has these members, called in document order as the walk
// checks each piece (so only ever on a valid beginning of a text). `sep`
// is what came before the piece: ',' (after a comma), ':' (a member's
// value, after its key's colon) or 0 (the first in its container, or the
// whole value).
//   void Open(bool object, char sep);                  // "{" or "["
//   void Close(bool object, bool empty);               // "}" or "]"
//   void Key(const char* begin, const char* end, bool plain, char sep);
//   void String(const char* begin, const char* end, bool plain, char sep);
//   void Number(const char* begin, const char* end, bool integer, char sep);
//   void Literal(const char* begin, const char* end, char sep);  // true false null
// Strings come as the bytes between their quotes; `plain` ones hold no
// escape and no byte beyond ASCII, so they are their own value.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_lex.hpp"

namespace varnolt::json::internal {

// Where (a byte offset) and why a text is not JSON.
struct SyntaxError {
  std::size_t offset;
  const char* what;
};

// "json: <why> at offset <offset>".
Error Failure(const SyntaxError& e);

// The end of the string whose opening quote is at p, or nullptr; `plain`
// as above.
[[gnu::always_inline]] inline const char* StringEnd(const char* p, const char* end, bool& plain) {
  const char* q = PlainRun(p + 1, end);
  plain = q < end && *q == '"';
  if (plain) [[likely]] {
    return q + 1;
  }
  return StringRestEnd(q, end);
}

// Walks the one value that `text` is, surrounding whitespace allowed,
// handing its pieces to `h`. `open` is room for the open containers, kept
// by callers that walk often. Gives the offset just past the value.
template <class Handler>
[[gnu::always_inline]] inline std::expected<std::size_t, SyntaxError> Walk(
    std::string_view text, Handler& h, std::vector<char>& open) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = SkipSpace(begin, end);
  open.clear();
  const auto fail = [&](const char* at, const char* what) {
    return std::unexpected(SyntaxError{static_cast<std::size_t>(at - begin), what});
  };
  // A key and its colon, with `p` at the key: nullptr on success, else why
  // not (at `p`).
  const auto key = [&](char sep) __attribute__((always_inline))->const char* {
    if (p == end) return "unexpected end of JSON input";
    if (*p != '"') return "invalid character looking for an object key";
    bool plain = false;
    const char* stop = StringEnd(p, end, plain);
    if (stop == nullptr) return "invalid string";
    h.Key(p + 1, stop - 1, plain, sep);
    p = SkipSpace(stop, end);
    if (p == end) return "unexpected end of JSON input";
    if (*p != ':') return "invalid character after an object key";
    p = SkipSpace(p + 1, end);
    return nullptr;
  };

  char sep = 0;
  // Each turn reads one value, then closes what ends after it, up to the
  // next value.
  while (true) {
    if (p == end) return fail(p, "unexpected end of JSON input");
    switch (*p) {
      case '"': {
        bool plain = false;
        const char* stop = StringEnd(p, end, plain);
        if (stop == nullptr) return fail(p, "invalid string");
        h.String(p + 1, stop - 1, plain, sep);
        p = stop;
        break;
      }
      case '{':
      case '[': {
        if (open.size() >= kMaxDepth) return fail(p, "exceeded max depth");
        const bool object = *p == '{';
        h.Open(object, sep);
        p = SkipSpace(p + 1, end);
        if (p == end) return fail(p, "unexpected end of JSON input");
        if (*p == (object ? '}' : ']')) {
          h.Close(object, /*empty=*/true);
          ++p;
          break;
        }
        open.push_back(object ? '{' : '[');
        sep = 0;
        if (object) {
          if (const char* why = key(0)) return fail(p, why);
          sep = ':';
        }
        continue;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view lit = LiteralAt(p, end);
        if (lit.empty()) return fail(p, "invalid character looking for a value");
        h.Literal(p, p + lit.size(), sep);
        p += lit.size();
        break;
      }
      default: {
        if (*p != '-' && !ascii::IsDigit(*p)) {
          return fail(p, "invalid character looking for a value");
        }
        bool integer = true;
        const char* stop = NumberEnd(p, end, integer);
        if (stop == nullptr) return fail(p, "invalid number");
        h.Number(p, stop, integer, sep);
        p = stop;
        break;
      }
    }
    bool more = false;
    while (!open.empty() && !more) {
      p = SkipSpace(p, end);
      if (p == end) return fail(p, "unexpected end of JSON input");
      const bool object = open.back() == '{';
      if (*p == ',') {
        p = SkipSpace(p + 1, end);
        sep = ',';
        if (object) {
          if (const char* why = key(',')) return fail(p, why);
          sep = ':';
        }
        more = true;
      } else if (*p == (object ? '}' : ']')) {
        open.pop_back();
        h.Close(object, /*empty=*/false);
        ++p;
      } else {
        return fail(p, "invalid character");
      }
    }
    if (!more) break;
  }
  const char* const after = p;
  if (SkipSpace(p, end) != end) return fail(after, "invalid character after top-level value");
  return static_cast<std::size_t>(after - begin);
}

}  // namespace varnolt::json::internal
