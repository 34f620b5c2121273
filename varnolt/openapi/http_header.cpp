#include "varnolt/openapi/http_header.hpp"

#include <algorithm>
#include <array>

#include "varnolt/base/ascii.hpp"
#include "varnolt/openapi/internal/http_rules.hpp"

namespace varnolt::openapi {

using http_detail::TokenByte;

namespace {

// The walk of IsCanonical as a table: from the state before a byte (at a
// word's start, or inside one) to the state after it, or to the verdict.
// One load per byte instead of three tests, for every field name that a
// request sets and a reply brings.
enum : unsigned char { kAtStart, kInside, kNotCanonical, kKeptAsIs };

inline constexpr std::array<std::array<unsigned char, 256>, 2> kCanonicalStep = [] {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (int state = kAtStart; state <= kInside; ++state) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      unsigned char& next = t[state][b];
      if (!http_detail::kTokenByte[static_cast<std::size_t>(b)]) {
        next = kKeptAsIs;  // such names are kept as they are
      } else if (state == kAtStart ? ascii::IsLower(c) : ascii::IsUpper(c)) {
        next = kNotCanonical;
      } else {
        next = c == '-' ? kAtStart : kInside;
      }
    }
  }
  return t;
}();

// Whether CanonicalHeaderKey would return `name` unchanged.
bool IsCanonical(std::string_view name) {
  unsigned char state = kAtStart;
  for (unsigned char c : name) {
    state = kCanonicalStep[state][c];
    if (state > kInside) return state == kKeptAsIs;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

void CanonicalizeHeaderKey(std::string& name) {
  // Services send canonical names nearly always: one pass tells.
  if (IsCanonical(name)) return;
  for (unsigned char c : name) {
    if (!TokenByte(c)) return;
  }
  bool upper = true;
  for (char& c : name) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
}

namespace {

// Names are nearly always canonical already: those need no new text.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) : view_(name) {
    if (!IsCanonical(name)) {
      storage_ = CanonicalHeaderKey(name);
      view_ = storage_;
    }
  }
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;
  operator std::string_view() const noexcept { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

}  // namespace

HttpHeader::Fields& HttpHeader::own() {
  if (shared_) {
    fields_ = *shared_;
    shared_.reset();
  }
  return fields_;
}

void HttpHeader::Share() {
  if (shared_) return;
  shared_ = std::make_shared<const Fields>(std::move(fields_));
  fields_ = Fields();
}

HttpHeader::Fields::const_iterator HttpHeader::LowerBound(std::string_view canonical) const {
  // A handful of fields is walked; a service may send thousands.
  if (fields().size() > 16) {
    return std::partition_point(fields().begin(), fields().end(), [&](const Field& f) {
      return std::string_view(f.name) < canonical;
    });
  }
  auto it = fields().begin();
  while (it != fields().end() && std::string_view(it->name) < canonical) ++it;
  return it;
}

void HttpHeader::Set(std::string_view name, std::string value) {
  Fields& fields = own();
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  if (fields.capacity() == 0) fields.reserve(8);
  auto first = fields.begin() + (LowerBound(key) - fields.cbegin());
  auto last = first;
  while (last != fields.end() && last->name == key) ++last;
  if (first != last) {
    first->value = std::move(value);
    fields.erase(first + 1, last);
    return;
  }
  fields.emplace(first, std::string(key), std::move(value));
}

void HttpHeader::Add(std::string_view name, std::string value) {
  Fields& fields = own();
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  if (fields.capacity() == 0) fields.reserve(8);
  // Fields mostly come in name order (servers that keep them sorted): then
  // the new one goes last.
  if (fields.empty() || std::string_view(fields.back().name) <= key) {
    fields.emplace_back(std::string(key), std::move(value));
    return;
  }
  auto at = fields.begin() + (LowerBound(key) - fields.cbegin());
  while (at != fields.end() && at->name == key) ++at;
  fields.emplace(at, std::string(key), std::move(value));
}

void HttpHeader::Del(std::string_view name) {
  Fields& fields = own();
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  std::erase_if(fields, [&](const Field& f) { return f.name == key; });
}

HttpHeader::Fields::const_iterator HttpHeader::Find(std::string_view canonical) const {
  if (fields().size() > 16) {
    auto it = LowerBound(canonical);
    return it != fields().end() && it->name == canonical ? it : fields().end();
  }
  // Among a handful, a test for equality mostly stops at the length; the
  // first match is the first in order too.
  return std::find_if(fields().begin(), fields().end(), [&](const Field& f) {
    return f.name.size() == canonical.size() &&
           std::char_traits<char>::compare(f.name.data(), canonical.data(), canonical.size()) == 0;
  });
}

const std::string& HttpHeader::Get(std::string_view name) const {
  static const std::string empty;
  const CanonicalName key_name(name);
  auto it = Find(key_name);
  return it != fields().end() ? it->value : empty;
}

std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  const CanonicalName key_name(name);
  const std::string_view key = key_name;
  std::vector<std::string> out;
  for (auto it = Find(key); it != fields().end() && it->name == key; ++it) out.push_back(it->value);
  return out;
}

bool HttpHeader::Has(std::string_view name) const {
  const CanonicalName key_name(name);
  return Find(key_name) != fields().end();
}

}  // namespace varnolt::openapi
