/*
 * Turns a printf-style format and type-erased arguments into text. AppendFormatted scans the
 * format, gathers flags, width and precision into a FormatVerb and calls the argument's format
 * pointer, which leads through the header's templates back to the formatters here. These append to
 * the caller's string; text and floats are widened afterwards by Pad, while plain integers work
 * out their own fill, since zeros must go between sign and digits. Mismatched arguments show up as
 * marks in the output, such as %!d(MISSING), and not as errors.
 */
#include "varnolt/base/format.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/utf8.hpp"

namespace varnolt {

bool IsPrintableRune(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

// Goes from the highest digit down, so leading zeros are kept: 0xa with two digits shifts by 4,
// then by 0, and gives "0a".
void AppendHexDigits(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(ascii::kLowerHex[(v >> shift) & 0xf]);
}

}  // namespace

// Each pass consumes one ASCII byte, one whole rune or one undecodable byte. The continue
// statements inside the switch go on with the outer loop, past the code for characters without a
// short escape.
void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out.append("\\\"");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        default:
          break;
      }
      // Control characters with no short escape: 0x1b becomes \x1b.
      if (c < 0x20 || c == 0x7f) {
        out.append("\\x");
        AppendHexDigits(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    auto [rune, size] = utf8::Decode(text.substr(i));
    if (size == 0) {  // not UTF-8: one byte, escaped
      out.append("\\x");
      AppendHexDigits(out, c, 2);
      // Moving on by a single byte lets a valid sequence that starts right after a bad byte still
      // be decoded.
      ++i;
      continue;
    }
    if (IsPrintableRune(rune)) {
      // Copies the original bytes, so printable text beyond ASCII comes through unchanged.
      out.append(text.substr(i, size));
    } else if (rune < 0x10000) {
      out.append("\\u");
      AppendHexDigits(out, rune, 4);
    } else {
      out.append("\\U");
      AppendHexDigits(out, rune, 8);
    }
    i += size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

namespace format_detail {

// Call it after the piece has been appended. Width counts runes, not bytes: "é" takes two bytes
// but gets four spaces at width 5. A negative width means that none was given, and text already
// wide enough is never cut.
void Pad(std::string& out, std::size_t start, const FormatVerb& verb) {
  if (verb.width < 0) return;
  std::size_t runes = utf8::RuneCount(std::string_view(out).substr(start));
  if (runes >= static_cast<std::size_t>(verb.width)) return;
  std::size_t fill = verb.width - runes;
  if (verb.minus) {
    out.append(fill, ' ');
  } else {
    out.insert(start, fill, ' ');
  }
}

void FormatBool(std::string& out, const FormatVerb& verb, bool v) {
  std::size_t start = out.size();
  out.append(v ? "true" : "false");
  Pad(out, start, verb);
}

namespace {

// "+" on %v asks for field names, not for a sign: 5 prints as "5" there.
bool WantsPlusSign(const FormatVerb& verb) { return verb.plus && verb.letter != 'v'; }

// Digits of `magnitude` in the verb's base, with sign, prefix and padding.
void FormatInteger(std::string& out, const FormatVerb& verb, bool negative,
                   unsigned long long magnitude) {
  // The number is taken as a code point, so 65 prints as "A".
  if (verb.letter == 'c') {
    std::size_t start = out.size();
    utf8::Append(out, static_cast<char32_t>(magnitude));
    Pad(out, start, verb);
    return;
  }
  if (verb.letter == 'q') {
    std::size_t start = out.size();
    std::string rune;
    utf8::Append(rune, static_cast<char32_t>(magnitude));
    std::string quoted = Quote(rune);
    out.push_back('\'');
    out.append(quoted.substr(1, quoted.size() - 2));
    out.push_back('\'');
    Pad(out, start, verb);
    return;
  }
  unsigned base = 10;
  const char* digits = ascii::kLowerHex;
  const char* prefix = "";
  switch (verb.letter) {
    case 'x':
      base = 16;
      prefix = verb.sharp ? "0x" : "";
      break;
    case 'X':
      base = 16;
      digits = ascii::kUpperHex;
      prefix = verb.sharp ? "0X" : "";
      break;
    case 'o':
      base = 8;
      prefix = verb.sharp ? "0" : "";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 is the longest case: a 64-bit value needs at most 64 digits. Sign and prefix are kept
  // elsewhere.
  char buf[64];
  int n = 0;
  // Digits come out lowest first (42 is stored as '2', '4') and are read backwards at the end. The
  // test comes last so that zero still yields one digit.
  do {
    buf[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // A precision is a minimum number of digits.
  while (verb.precision >= 0 && n < verb.precision && n < 64) buf[n++] = '0';

  // A minus sign comes before "+", and "+" before a space, so at most one of them is printed.
  std::string sign = negative ? "-" : WantsPlusSign(verb) ? "+" : verb.space ? " " : "";
  std::size_t body = sign.size() + std::char_traits<char>::length(prefix) + n;
  std::size_t fill =
      verb.width > 0 && static_cast<std::size_t>(verb.width) > body ? verb.width - body : 0;
  // Fill goes to one of three places: spaces in front, zeros after sign and prefix, or spaces
  // behind. For -42 at width 5 the body is 3 long and the fill 2: %5d gives "  -42", %05d gives
  // "-0042" and %-5d gives "-42  ". A precision or the minus flag turns zero fill off.
  if (fill && !verb.minus && !(verb.zero && verb.precision < 0)) out.append(fill, ' ');
  out.append(sign).append(prefix);
  if (fill && !verb.minus && verb.zero && verb.precision < 0) out.append(fill, '0');
  while (n > 0) out.push_back(buf[--n]);
  if (fill && verb.minus) out.append(fill, ' ');
}

}  // namespace

void FormatSigned(std::string& out, const FormatVerb& verb, long long v) {
  // Negating in unsigned arithmetic keeps the lowest long long valid; negating it as a signed
  // value would overflow.
  unsigned long long magnitude =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  FormatInteger(out, verb, v < 0, magnitude);
}

void FormatUnsigned(std::string& out, const FormatVerb& verb, unsigned long long v) {
  FormatInteger(out, verb, false, v);
}

void FormatFloat(std::string& out, const FormatVerb& verb, double v) {
  std::size_t start = out.size();
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    // Infinity carries its sign whatever the flags say.
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    // fmt writes the minus itself, so only "+" or a space is added here. signbit also sees
    // negative zero, which v < 0 would miss.
    std::string sign = WantsPlusSign(verb) && !std::signbit(v) ? "+"
                       : verb.space && !std::signbit(v)        ? " "
                                                               : "";
    out.append(sign);
    switch (verb.letter) {
      case 'f':
      case 'F':
        out.append(fmt::format("{:.{}f}", v, verb.precision < 0 ? 6 : verb.precision));
        break;
      case 'e':
      case 'E': {
        std::string s = fmt::format("{:.{}e}", v, verb.precision < 0 ? 6 : verb.precision);
        if (verb.letter == 'E') {
          s = ascii::ToUpper(s);
        }
        out.append(s);
        break;
      }
      default: {
        // %v and %g: the shortest digits that read back as v, in exponent
        // form when the exponent is below -4 or at least the precision (6
        // for the shortest form).
        std::string e;
        if (verb.precision < 0) {
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
          e.assign(buf, res.ptr);
        } else {
          // Precision counts significant digits here but digits after the point in fmt's e form,
          // hence one less.
          e = fmt::format("{:.{}e}", v, std::max(verb.precision - 1, 0));
        }
        auto pos = e.find('e');
        // The exponent is read from the rounded text because rounding can raise it: 999.6 at
        // precision 3 becomes 1.00e+03, so the exponent is 3 and not 2, and the result is "1e+03".
        int exp = std::stoi(e.substr(pos + 1));
        int eprec = verb.precision < 0 ? 6 : std::max(verb.precision, 1);
        if (exp < -4 || exp >= eprec) {
          std::string mant = e.substr(0, pos);
          // Only a given precision can leave trailing zeros; the shortest form has none.
          if (verb.precision >= 0 && mant.find('.') != std::string::npos) {
            while (mant.back() == '0') mant.pop_back();
            if (mant.back() == '.') mant.pop_back();
          }
          int mag = exp < 0 ? -exp : exp;
          out.append(mant).append(exp < 0 ? "e-" : "e+");
          // The exponent has at least two digits, as in 1e+06.
          if (mag < 10) out.push_back('0');
          out.append(std::to_string(mag));
        } else if (verb.precision < 0) {
          out.append(fmt::format("{}", v));
          // fmt writes integral doubles as "1" already; keep that.
        } else {
          // Turns significant digits into decimals: 0.5 at precision 3 has exponent -1, so 3
          // decimals give "0.500", which is then trimmed to "0.5".
          std::string f = fmt::format("{:.{}f}", v, std::max(eprec - 1 - exp, 0));
          if (f.find('.') != std::string::npos) {
            while (f.back() == '0') f.pop_back();
            if (f.back() == '.') f.pop_back();
          }
          out.append(f);
        }
      }
    }
  }
  Pad(out, start, verb);
}

void FormatText(std::string& out, const FormatVerb& verb, std::string_view v) {
  std::size_t start = out.size();
  switch (verb.letter) {
    case 'q':
      AppendQuoted(out, v);
      break;
    case 'x':
    case 'X':
      ascii::AppendHex(out, v, verb.letter == 'x' ? ascii::kLowerHex : ascii::kUpperHex);
      break;
    default:
      // Precision limits text in runes, so the cut does not split a character; it has no effect on
      // %q and %x.
      if (verb.precision >= 0) v = v.substr(0, utf8::PrefixOfRunes(v, verb.precision));
      out.append(v);
  }
  Pad(out, start, verb);
}

// Views the bytes as text without copying them. The hex form comes from the verb's letter, so
// callers pass 'x' or 'X'.
void FormatBytesHex(std::string& out, const FormatVerb& verb, std::span<const std::uint8_t> v) {
  FormatText(out, verb, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// i is the place in the format and next the first argument not yet used. Arguments are taken
// strictly in order, one for each verb except %%. They are held by pointer, so they must outlive
// this call.
void AppendFormatted(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    FormatVerb verb;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%05d"
    // leaves just the 5 for the width.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '+')
        verb.plus = true;
      else if (c == '-')
        verb.minus = true;
      else if (c == '#')
        verb.sharp = true;
      else if (c == '0')
        verb.zero = true;
      else if (c == ' ')
        verb.space = true;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // Starts from -1 for "no width", so the first digit replaces it and later ones add a place:
      // "12" goes from 1 to 12.
      verb.width = (verb.width < 0 ? 0 : verb.width * 10) + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, which differs from -1 for none given.
      verb.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        verb.precision = verb.precision * 10 + (fmt[i++] - '0');
      }
    }
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    verb.letter = fmt[i++];
    if (verb.letter == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").push_back(verb.letter);
      out.append("(MISSING)");
      continue;
    }
    const Arg& arg = args[next++];
    // Handled before the formatter is called, since %T needs the argument's type and not its
    // value.
    if (verb.letter == 'T') {
      std::size_t start = out.size();
      out.append(arg.type_name());
      Pad(out, start, verb);
      continue;
    }
    // In the text %w is the same as %v; attaching the cause is up to Errorf.
    if (verb.letter == 'w') verb.letter = 'v';
    arg.format(out, verb, arg.value);
  }
  // Leftover arguments are listed with their types: "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(args[k].type_name()).push_back('=');
      args[k].format(out, FormatVerb{}, args[k].value);
    }
    out.push_back(')');
  }
}

}  // namespace format_detail
}  // namespace varnolt
