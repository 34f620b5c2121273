// The transport's header set (HttpHeader): fields under their canonical
// names, as requests carry them out and replies bring them back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::openapi {

// "content-type" -> "Content-Type": the first letter and each letter after
// "-" in upper case, the others in lower case. A name holding a space or a
// byte not allowed in header names comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The same, in place.
void CanonicalizeHeaderKey(std::string& name);

// A header set: fields under their canonical names, kept in ascending name
// order, the values of one name in the order they were added. Requests and
// replies carry a handful of fields, so a flat list serves best.
class HttpHeader {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using Fields = std::vector<Field>;

  // Replaces every value under the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value under the name, or the empty text.
  const std::string& Get(std::string_view name) const;
  // Every value under the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const noexcept { return fields().empty(); }
  Fields::const_iterator begin() const noexcept { return fields().begin(); }
  Fields::const_iterator end() const noexcept { return fields().end(); }
  // Direct access; names stored here are taken as they are.
  Fields& Raw() { return own(); }

  // The fields go into storage that the copies of this set share until one
  // of them changes: a set that every request carries alike is then copied
  // without a copy of its texts.
  void Share();

 private:
  const Fields& fields() const noexcept { return shared_ ? *shared_ : fields_; }
  // The fields of this set alone, copied out of the shared ones first.
  Fields& own();

  // The first field under the canonical name, or where it would go.
  Fields::const_iterator LowerBound(std::string_view canonical) const;
  // The first field under the canonical name, or end().
  Fields::const_iterator Find(std::string_view canonical) const;

  Fields fields_;  // empty while shared_ holds the fields
  std::shared_ptr<const Fields> shared_;
};

}  // namespace varnolt::openapi
