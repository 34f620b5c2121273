// A minimal XML form of the wire models for services that answer in XML:
// the root element is named after the model, each field is a child element
// named after the field, a list is one element per entry, a map one element
// per entry with the key in the attribute "key", a nested model an element
// holding its fields. Fields and names come from the models' field tables
// (internal/model_fields.hpp). Unknown elements are ignored when reading.
#include <charconv>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/utf8.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/internal/model_fields.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"
#include "varnolt/openapi/model_status.hpp"

namespace varnolt::openapi {
namespace {

// XML 1.0 cannot carry bytes that are not UTF-8 nor most control
// characters: both are written as U+FFFD.
std::string XMLSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        out += "\xEF\xBF\xBD";
      } else {
        out.push_back(s[i]);
      }
      ++i;
      continue;
    }
    const utf8::DecodedRune r = utf8::Decode(s.substr(i));
    if (r.size == 0 || r.rune == 0xFFFE || r.rune == 0xFFFF) {
      out += "\xEF\xBF\xBD";
      i += r.size == 0 ? 1 : r.size;
    } else {
      out.append(s.substr(i, r.size));
      i += r.size;
    }
  }
  return out;
}

void AddText(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).text().set(XMLSafe(text).c_str());
}

void AddList(pugi::xml_node parent, const char* name, const std::optional<StringList>& list) {
  if (!list) return;
  for (const auto& s : *list) AddText(parent, name, s);
}

void AddMap(pugi::xml_node parent, const char* name, const std::optional<StringMap>& map) {
  if (!map) return;
  for (const auto& [k, v] : *map) {
    pugi::xml_node n = parent.append_child(name);
    n.append_attribute("key").set_value(XMLSafe(k).c_str());
    n.text().set(XMLSafe(v).c_str());
  }
}

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

std::string Save(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

Result<pugi::xml_node> Load(pugi::xml_document& doc, std::string_view src) {
  const pugi::xml_parse_result r =
      doc.load_buffer(src.data(), src.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    return Fail(Sprintf("xml: %s at offset %d", r.description(), static_cast<long long>(r.offset)));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("xml: no root element");
  return root;
}

std::string_view Name(pugi::xml_node n) { return n.name(); }
std::string TextOf(pugi::xml_node n) { return n.text().get(); }

// --- the codec over the field tables -----------------------------------------------------
//
// One field at a time, by the C++ type of its member. A writer is given the
// field's element name; a reader takes one element, so a list or map grows
// by one entry per element.

using detail::kField;
using detail::model_fields;
using detail::WireModel;

// Which field a value is read into, for messages ("PinResults.Count").
struct Where {
  std::string_view model;
  std::string_view field;
};

void WriteValue(pugi::xml_node n, const char* name, const std::string& v) { AddText(n, name, v); }
void WriteValue(pugi::xml_node n, const char* name, const std::optional<std::string>& v) {
  if (v) AddText(n, name, *v);
}
void WriteValue(pugi::xml_node n, const char* name, const std::optional<StringList>& v) {
  AddList(n, name, v);
}
void WriteValue(pugi::xml_node n, const char* name, const std::optional<StringMap>& v) {
  AddMap(n, name, v);
}
void WriteValue(pugi::xml_node n, const char* name, const Status& v) { AddText(n, name, v.Text()); }
void WriteValue(pugi::xml_node n, const char* name, std::int32_t v) {
  n.append_child(name).text().set(static_cast<int>(v));
}
Result<void> WriteValue(pugi::xml_node n, const char* name, const Time& v) {
  const std::int64_t year = v.Year();
  if (year < 0 || year > 9999) {
    return Fail("xml: Time.MarshalText: year outside of range [0,9999]");
  }
  AddText(n, name, v.FormatRFC3339Nano());
  return {};
}

void ReadValue(pugi::xml_node c, const Where&, std::string& out) { out = TextOf(c); }
void ReadValue(pugi::xml_node c, const Where&, std::optional<std::string>& out) { out = TextOf(c); }
void ReadValue(pugi::xml_node c, const Where&, std::optional<StringList>& out) {
  if (!out) out.emplace();
  out->push_back(TextOf(c));
}
void ReadValue(pugi::xml_node c, const Where&, std::optional<StringMap>& out) {
  if (!out) out.emplace();
  (*out)[c.attribute("key").value()] = TextOf(c);
}
Result<void> ReadValue(pugi::xml_node c, const Where&, Status& out) {
  auto st = Status::NewStatusFromValue(TextOf(c));
  if (!st) return Fail(st.error());
  out = std::move(*st);
  return {};
}
Result<void> ReadValue(pugi::xml_node c, const Where&, Time& out) {
  auto t = Time::ParseRFC3339(TextOf(c));
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}
Result<void> ReadValue(pugi::xml_node c, const Where& where, std::int32_t& out) {
  const std::string text = TextOf(c);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(
        Sprintf("xml: cannot read %q into %s.%s of type int32", text, where.model, where.field));
  }
  out = v;
  return {};
}

// M's fields as children of `n`, in table order.
template <WireModel M>
Result<void> WriteFields(pugi::xml_node n, const M& m);
// The children of `n` that name a field of M into it; others are ignored.
template <WireModel M>
Result<void> ReadFields(pugi::xml_node n, M& m);

// A nested model: an element holding its fields.
template <WireModel N>
Result<void> WriteValue(pugi::xml_node n, const char* name, const N& v) {
  return WriteFields(n.append_child(name), v);
}
template <WireModel N>
Result<void> WriteValue(pugi::xml_node n, const char* name,
                        const std::optional<std::vector<N>>& v) {
  if (!v) return {};
  for (const N& item : *v) {
    if (auto ok = WriteFields(n.append_child(name), item); !ok) return ok;
  }
  return {};
}
// The later of two elements wins whole.
template <WireModel N>
Result<void> ReadValue(pugi::xml_node c, const Where&, N& out) {
  out = N();
  return ReadFields(c, out);
}
template <WireModel N>
Result<void> ReadValue(pugi::xml_node c, const Where&, std::optional<std::vector<N>>& out) {
  if (!out) out.emplace();
  return ReadFields(c, out->emplace_back());
}

template <WireModel M>
Result<void> WriteFields(pugi::xml_node n, const M& m) {
  Result<void> ok;
  detail::EachField<M>([&](auto i) {
    constexpr const auto& f = kField<M, i>;
    static_assert(f.name.data()[f.name.size()] == '\0', "XML names are string literals");
    ok = detail::AsResult([&] { return WriteValue(n, f.name.data(), m.*f.member); });
    return ok.has_value();
  });
  return ok;
}

template <WireModel M>
Result<void> ReadFields(pugi::xml_node n, M& m) {
  for (pugi::xml_node c : n.children()) {
    const std::string_view name = Name(c);
    Result<void> ok;
    detail::EachField<M>([&](auto i) {
      constexpr const auto& f = kField<M, i>;
      if (name != f.name) return true;
      const Where where{model_fields<M>::kName, f.name};
      ok = detail::AsResult([&] { return ReadValue(c, where, m.*f.member); });
      return false;
    });
    if (!ok) return ok;
  }
  return {};
}

template <WireModel M>
Result<std::string> Marshal(const M& m) {
  constexpr std::string_view root = model_fields<M>::kName;
  static_assert(root.data()[root.size()] == '\0', "XML names are string literals");
  pugi::xml_document doc;
  if (auto ok = WriteFields(doc.append_child(root.data()), m); !ok) {
    return Fail(ok.error());
  }
  return Save(doc);
}

// The root element's own name is not checked.
template <WireModel M>
Result<void> Unmarshal(std::string_view src, M& m) {
  pugi::xml_document doc;
  auto root = Load(doc, src);
  if (!root) return Fail(root.error());
  return ReadFields(*root, m);
}

}  // namespace

Result<std::string> Pin::MarshalXML() const { return Marshal(*this); }
Result<void> Pin::UnmarshalXML(std::string_view src) { return Unmarshal(src, *this); }
Result<std::string> PinStatus::MarshalXML() const { return Marshal(*this); }
Result<void> PinStatus::UnmarshalXML(std::string_view src) { return Unmarshal(src, *this); }
Result<std::string> PinResults::MarshalXML() const { return Marshal(*this); }
Result<void> PinResults::UnmarshalXML(std::string_view src) { return Unmarshal(src, *this); }
Result<std::string> Failure::MarshalXML() const { return Marshal(*this); }
Result<void> Failure::UnmarshalXML(std::string_view src) { return Unmarshal(src, *this); }
Result<std::string> FailureError::MarshalXML() const { return Marshal(*this); }
Result<void> FailureError::UnmarshalXML(std::string_view src) { return Unmarshal(src, *this); }

}  // namespace varnolt::openapi
