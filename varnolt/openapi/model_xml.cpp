// A minimal XML form of the wire models for services that answer in XML:
// the root element is named after the model, each field is a child element
// named after the field, a list is one element per entry, a map one element
// per entry with the key in the attribute "key", a nested model an element
// holding its fields. Unknown elements are ignored when reading.
#include <charconv>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/base/utf8.hpp"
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

}  // namespace

struct model_codec_xml {
  static void Write(pugi::xml_node n, const Pin& p) {
    AddText(n, "Cid", p.GetCid());
    if (p.HasName()) AddText(n, "Name", p.GetName());
    AddList(n, "Origins", p.GetOrigins());
    AddMap(n, "Meta", p.GetMeta());
  }

  static Result<void> Write(pugi::xml_node n, const PinStatus& s) {
    AddText(n, "Requestid", s.GetRequestid());
    AddText(n, "Status", s.GetStatus().Text());
    const std::int64_t year = s.GetCreated().Year();
    if (year < 0 || year > 9999) {
      return Fail("xml: Time.MarshalText: year outside of range [0,9999]");
    }
    AddText(n, "Created", s.GetCreated().FormatRFC3339Nano());
    Write(n.append_child("Pin"), s.GetPin());
    AddList(n, "Delegates", s.GetDelegates());
    AddMap(n, "Info", s.GetInfo());
    return {};
  }

  static Result<void> Write(pugi::xml_node n, const PinResults& r) {
    n.append_child("Count").text().set(static_cast<int>(r.GetCount()));
    if (r.GetResults()) {
      for (const PinStatus& s : *r.GetResults()) {
        if (auto ok = Write(n.append_child("Results"), s); !ok) return ok;
      }
    }
    return {};
  }

  static void Write(pugi::xml_node n, const FailureError& e) {
    AddText(n, "Reason", e.GetReason());
    if (e.HasDetails()) AddText(n, "Details", e.GetDetails());
  }

  static void Write(pugi::xml_node n, const Failure& f) {
    Write(n.append_child("Error"), f.GetError());
  }

  static void Read(pugi::xml_node n, Pin& p) {
    for (pugi::xml_node c : n.children()) {
      const std::string_view name = Name(c);
      if (name == "Cid") {
        p.cid_ = TextOf(c);
      } else if (name == "Name") {
        p.name_ = TextOf(c);
      } else if (name == "Origins") {
        if (!p.origins_) p.origins_.emplace();
        p.origins_->push_back(TextOf(c));
      } else if (name == "Meta") {
        if (!p.meta_) p.meta_.emplace();
        (*p.meta_)[c.attribute("key").value()] = TextOf(c);
      }
    }
  }

  static Result<void> Read(pugi::xml_node n, PinStatus& s) {
    for (pugi::xml_node c : n.children()) {
      const std::string_view name = Name(c);
      if (name == "Requestid") {
        s.requestid_ = TextOf(c);
      } else if (name == "Status") {
        auto st = Status::NewStatusFromValue(TextOf(c));
        if (!st) return Fail(st.error());
        s.status_ = std::move(*st);
      } else if (name == "Created") {
        auto t = base::Time::ParseRFC3339(TextOf(c));
        if (!t) return Fail(t.error());
        s.created_ = *t;
      } else if (name == "Pin") {
        s.pin_ = Pin();
        Read(c, s.pin_);
      } else if (name == "Delegates") {
        if (!s.delegates_) s.delegates_.emplace();
        s.delegates_->push_back(TextOf(c));
      } else if (name == "Info") {
        if (!s.info_) s.info_.emplace();
        (*s.info_)[c.attribute("key").value()] = TextOf(c);
      }
    }
    return {};
  }

  static Result<void> Read(pugi::xml_node n, PinResults& r) {
    for (pugi::xml_node c : n.children()) {
      const std::string_view name = Name(c);
      if (name == "Count") {
        const std::string text = TextOf(c);
        std::int32_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) {
          return Fail(Sprintf("xml: cannot read %q into PinResults.Count of type int32", text));
        }
        r.count_ = v;
      } else if (name == "Results") {
        if (!r.results_) r.results_.emplace();
        if (auto ok = Read(c, r.results_->emplace_back()); !ok) return ok;
      }
    }
    return {};
  }

  static void Read(pugi::xml_node n, FailureError& e) {
    for (pugi::xml_node c : n.children()) {
      const std::string_view name = Name(c);
      if (name == "Reason") {
        e.reason_ = TextOf(c);
      } else if (name == "Details") {
        e.details_ = TextOf(c);
      }
    }
  }

  static void Read(pugi::xml_node n, Failure& f) {
    for (pugi::xml_node c : n.children()) {
      if (Name(c) == "Error") {
        f.error_ = FailureError();
        Read(c, f.error_);
      }
    }
  }

  template <class T>
  static Result<std::string> Marshal(const T& v, const char* root) {
    pugi::xml_document doc;
    pugi::xml_node n = doc.append_child(root);
    if constexpr (std::is_same_v<decltype(Write(n, v)), void>) {
      Write(n, v);
    } else {
      if (auto ok = Write(n, v); !ok) return Fail(ok.error());
    }
    return Save(doc);
  }

  template <class T>
  static Result<void> Unmarshal(std::string_view src, T& v) {
    pugi::xml_document doc;
    auto root = Load(doc, src);
    if (!root) return Fail(root.error());
    if constexpr (std::is_same_v<decltype(Read(*root, v)), void>) {
      Read(*root, v);
      return {};
    } else {
      return Read(*root, v);
    }
  }
};

Result<std::string> Pin::MarshalXML() const { return model_codec_xml::Marshal(*this, "Pin"); }
Result<void> Pin::UnmarshalXML(std::string_view src) {
  return model_codec_xml::Unmarshal(src, *this);
}

Result<std::string> PinStatus::MarshalXML() const {
  return model_codec_xml::Marshal(*this, "PinStatus");
}
Result<void> PinStatus::UnmarshalXML(std::string_view src) {
  return model_codec_xml::Unmarshal(src, *this);
}

Result<std::string> PinResults::MarshalXML() const {
  return model_codec_xml::Marshal(*this, "PinResults");
}
Result<void> PinResults::UnmarshalXML(std::string_view src) {
  return model_codec_xml::Unmarshal(src, *this);
}

Result<std::string> Failure::MarshalXML() const {
  return model_codec_xml::Marshal(*this, "Failure");
}
Result<void> Failure::UnmarshalXML(std::string_view src) {
  return model_codec_xml::Unmarshal(src, *this);
}

Result<std::string> FailureError::MarshalXML() const {
  return model_codec_xml::Marshal(*this, "FailureError");
}
Result<void> FailureError::UnmarshalXML(std::string_view src) {
  return model_codec_xml::Unmarshal(src, *this);
}

}  // namespace varnolt::openapi
