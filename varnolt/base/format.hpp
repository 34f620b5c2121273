// printf-style text forms for varnolt's messages.
//
// Sprintf understands the verbs the messages are written with:
//   %v  default form (%+v: records with field names)    %s  text
//   %d  decimal        %x %X  hexadecimal                %o  octal
//   %q  double-quoted text with backslash escapes        %c  character
//   %t  bool           %f %e %g  floating point          %T  type name
//   %w  an error's text                                  %%  a percent sign
// with the flags "+-# 0", a width and a precision ("%5d", "%-8s", "%.3f").
// "+" signs positive numbers, except under %v: %+v of 5 is "5", %+d is "+5".
// Lists print as "[a b c]", maps as "map[k:v k2:v2]" in key order, an absent
// optional or nullptr as "<nil>". A type joins in by a member
// `std::string String() const`, or by an ADL-visible
// `void FormatValue(std::string&, const FormatVerb&, const T&)`.
// %T names types as the messages do ("string", "int", "map[string]int");
// add a TypeName<T> for further types.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt {

// %q: the text in double quotes; `"` and `\` escaped, control characters as
// \n, \t... or \xHH, other unprintable runes as \uHHHH or \UHHHHHHHH, bytes
// that are not UTF-8 as \xHH; printable runes, also beyond ASCII, unchanged.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// Whether a rune is printable in the sense of %q (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintableRune(char32_t r);

struct FormatVerb {
  char letter = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

// --- type names for %T -----------------------------------------------------

template <class T, class = void>
struct TypeName {
  static std::string Name() { return "?"; }
};

namespace format_detail {
template <class T>
std::string NameOf() {
  return TypeName<std::remove_cvref_t<T>>::Name();
}
}  // namespace format_detail

#define VARNOLT_TYPE_NAME(type, name)          \
  template <>                                  \
  struct TypeName<type> {                      \
    static std::string Name() { return name; } \
  }
VARNOLT_TYPE_NAME(bool, "bool");
VARNOLT_TYPE_NAME(std::string, "string");
VARNOLT_TYPE_NAME(std::string_view, "string");
VARNOLT_TYPE_NAME(const char*, "string");
VARNOLT_TYPE_NAME(char*, "string");
VARNOLT_TYPE_NAME(char, "uint8");
VARNOLT_TYPE_NAME(signed char, "int8");
VARNOLT_TYPE_NAME(unsigned char, "uint8");
VARNOLT_TYPE_NAME(short, "int16");
VARNOLT_TYPE_NAME(unsigned short, "uint16");
VARNOLT_TYPE_NAME(int, "int");
VARNOLT_TYPE_NAME(unsigned, "uint");
VARNOLT_TYPE_NAME(long, "int64");
VARNOLT_TYPE_NAME(unsigned long, "uint64");
VARNOLT_TYPE_NAME(long long, "int64");
VARNOLT_TYPE_NAME(unsigned long long, "uint64");
VARNOLT_TYPE_NAME(float, "float32");
VARNOLT_TYPE_NAME(double, "float64");
VARNOLT_TYPE_NAME(std::nullptr_t, "<nil>");
VARNOLT_TYPE_NAME(Error, "error");
template <std::size_t N>
struct TypeName<char[N]> {
  static std::string Name() { return "string"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Name() { return "[]" + format_detail::NameOf<T>(); }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string Name() { return "*" + format_detail::NameOf<T>(); }
};
template <class K, class V, class C, class A>
struct TypeName<std::map<K, V, C, A>> {
  static std::string Name() {
    return "map[" + format_detail::NameOf<K>() + "]" + format_detail::NameOf<V>();
  }
};
template <class K, class V, class H, class E, class A>
struct TypeName<std::unordered_map<K, V, H, E, A>> {
  static std::string Name() {
    return "map[" + format_detail::NameOf<K>() + "]" + format_detail::NameOf<V>();
  }
};

// --- value formatting ------------------------------------------------------

namespace format_detail {

void FormatBool(std::string& out, const FormatVerb& verb, bool v);
void FormatSigned(std::string& out, const FormatVerb& verb, long long v);
void FormatUnsigned(std::string& out, const FormatVerb& verb, unsigned long long v);
void FormatFloat(std::string& out, const FormatVerb& verb, double v);
void FormatText(std::string& out, const FormatVerb& verb, std::string_view v);
void FormatBytesHex(std::string& out, const FormatVerb& verb, std::span<const std::uint8_t> v);
// Pads `out` from `start` to the width the verb asks for.
void Pad(std::string& out, std::size_t start, const FormatVerb& verb);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasFormatValue = requires(std::string& out, const FormatVerb& verb, const T& t) {
  FormatValue(out, verb, t);
};
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <class T>
concept Sequence = requires(const T& t) {
  t.begin();
  t.end();
  typename T::value_type;
}
&&!TextLike<T>;
template <class T>
concept MapLike = Sequence<T> && requires {
  typename T::mapped_type;
};

template <class T>
void Format(std::string& out, const FormatVerb& verb, const T& v);

template <class T>
void FormatElement(std::string& out, const FormatVerb& verb, const T& v) {
  FormatVerb inner = verb;
  inner.width = -1;
  Format(out, inner, v);
}

template <class T>
void Format(std::string& out, const FormatVerb& verb, const T& v) {
  if constexpr (HasFormatValue<T>) {
    FormatValue(out, verb, v);
  } else if constexpr (std::same_as<T, bool>) {
    FormatBool(out, verb, v);
  } else if constexpr (std::same_as<T, char> || std::same_as<T, char8_t>) {
    FormatUnsigned(out, verb, static_cast<unsigned char>(v));
  } else if constexpr (std::signed_integral<T>) {
    FormatSigned(out, verb, v);
  } else if constexpr (std::unsigned_integral<T>) {
    FormatUnsigned(out, verb, v);
  } else if constexpr (std::floating_point<T>) {
    FormatFloat(out, verb, v);
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    FormatText(out, FormatVerb{.letter = 's', .minus = verb.minus, .width = verb.width}, "<nil>");
  } else if constexpr (std::same_as<T, Error>) {
    FormatText(out, verb, v.Text());
  } else if constexpr (TextLike<T>) {
    FormatText(out, verb, std::string_view(v));
  } else if constexpr (HasString<T>) {
    FormatText(out, verb, v.String());
  } else if constexpr (requires {
                         typename T::value_type;
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) {
      Format(out, verb, *v);
    } else {
      FormatText(out, FormatVerb{.letter = 's', .minus = verb.minus, .width = verb.width}, "<nil>");
    }
  } else if constexpr (Sequence<T> && std::same_as<typename T::value_type, std::uint8_t>) {
    if (verb.letter == 'x' || verb.letter == 'X' || verb.letter == 's' || verb.letter == 'q') {
      if (verb.letter == 'x' || verb.letter == 'X') {
        FormatBytesHex(out, verb, std::span<const std::uint8_t>(v.data(), v.size()));
      } else {
        FormatText(out, verb, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      }
    } else {
      std::size_t start = out.size();
      out.push_back('[');
      bool first = true;
      for (auto b : v) {
        if (!first) out.push_back(' ');
        first = false;
        FormatElement(out, verb, b);
      }
      out.push_back(']');
      Pad(out, start, verb);
    }
  } else if constexpr (MapLike<T>) {
    std::size_t start = out.size();
    out.append("map[");
    // Maps print in key order, whatever their own order is.
    std::vector<const typename T::value_type*> entries;
    for (const auto& e : v) entries.push_back(&e);
    if constexpr (!requires { typename T::key_compare; }) {
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
    }
    bool first = true;
    for (auto* e : entries) {
      if (!first) out.push_back(' ');
      first = false;
      FormatElement(out, verb, e->first);
      out.push_back(':');
      FormatElement(out, verb, e->second);
    }
    out.push_back(']');
    Pad(out, start, verb);
  } else if constexpr (Sequence<T>) {
    std::size_t start = out.size();
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      FormatElement(out, verb, e);
    }
    out.push_back(']');
    Pad(out, start, verb);
  } else {
    static_assert(sizeof(T) == 0, "type has no text form for Sprintf");
  }
}

// One argument, type-erased so that the format parser is compiled once.
struct Arg {
  const void* value;
  void (*format)(std::string&, const FormatVerb&, const void*);
  std::string (*type_name)();
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v,
             [](std::string& out, const FormatVerb& verb, const void* p) {
               Format(out, verb, *static_cast<const T*>(p));
             },
             &NameOf<T>};
}

void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args);

}  // namespace format_detail

// Appends the formatted text to `out`.
template <class... Args>
void AppendSprintf(std::string& out, std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    format_detail::AppendFormatted(out, fmt, {});
  } else {
    const format_detail::Arg list[] = {format_detail::MakeArg(args)...};
    format_detail::AppendFormatted(out, fmt, list);
  }
}

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendSprintf(out, fmt, args...);
  return out;
}

// An error whose text is the formatted message. A %w argument that is an
// Error becomes the cause of the result, so Is() and As() see through it.
template <class... Args>
[[nodiscard]] Error Errorf(std::string_view fmt, const Args&... args) {
  std::string text = Sprintf(fmt, args...);
  if constexpr ((std::same_as<Args, Error> || ...)) {
    if (fmt.find("%w") != std::string_view::npos) {
      const Error* cause = nullptr;
      ((cause = cause ? cause : [](const auto& a) -> const Error* {
         if constexpr (std::same_as<std::remove_cvref_t<decltype(a)>, Error>) return &a;
         return nullptr;
       }(args)),
       ...);
      return Error::WithCause(std::move(text), *cause);
    }
  }
  return Error(std::move(text));
}

}  // namespace varnolt
