// The field tables of the wire models, not installed. Each model lists its
// fields once, in field order; the JSON writer (internal/model_json_writer.hpp),
// the JSON reader (model_json_reader.cpp) and the XML codec (model_xml.cpp)
// all walk these tables, so a new field is one more line here beside its
// member. How a field reads and writes follows from the C++ type of its
// member (text, optional text, list or map of texts, Status, time, 32-bit
// count, a nested model or a list of them); the table gives its names and
// whether an absent optional member is written at all.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "varnolt/base/error.hpp"
#include "varnolt/openapi/model_failure.hpp"
#include "varnolt/openapi/model_failure_error.hpp"
#include "varnolt/openapi/model_pin.hpp"
#include "varnolt/openapi/model_pin_results.hpp"
#include "varnolt/openapi/model_pin_status.hpp"

namespace varnolt::openapi::detail {

// Whether the JSON writer writes a member of this field. A required member
// is always written; an optional one either only when present, or always,
// as null when absent.
enum class Written { Always, WhenPresent };

template <class M, class T>
struct Field {
  using member_type = T;
  // The field's own name: the element name in XML, and the member name of
  // the XML reader's messages. A string literal (XML needs its NUL).
  std::string_view name;
  // The member name in JSON, matched exactly or without regard to letter
  // case when read.
  std::string_view json;
  T M::*member;
  Written written = Written::Always;
};

template <>
struct model_fields<Pin> {
  static constexpr std::string_view kName = "Pin";
  static constexpr std::tuple kFields{
      Field{"Cid", "cid", &Pin::cid_},
      Field{"Name", "name", &Pin::name_, Written::WhenPresent},
      Field{"Origins", "origins", &Pin::origins_, Written::WhenPresent},
      Field{"Meta", "meta", &Pin::meta_, Written::WhenPresent},
  };
};

template <>
struct model_fields<PinStatus> {
  static constexpr std::string_view kName = "PinStatus";
  static constexpr std::tuple kFields{
      Field{"Requestid", "requestid", &PinStatus::requestid_},
      Field{"Status", "status", &PinStatus::status_},
      Field{"Created", "created", &PinStatus::created_},
      Field{"Pin", "pin", &PinStatus::pin_},
      Field{"Delegates", "delegates", &PinStatus::delegates_},
      Field{"Info", "info", &PinStatus::info_, Written::WhenPresent},
  };
};

template <>
struct model_fields<PinResults> {
  static constexpr std::string_view kName = "PinResults";
  static constexpr std::tuple kFields{
      Field{"Count", "count", &PinResults::count_},
      Field{"Results", "results", &PinResults::results_},
  };
};

template <>
struct model_fields<Failure> {
  static constexpr std::string_view kName = "Failure";
  static constexpr std::tuple kFields{
      Field{"Error", "error", &Failure::error_},
  };
};

template <>
struct model_fields<FailureError> {
  static constexpr std::string_view kName = "FailureError";
  static constexpr std::tuple kFields{
      Field{"Reason", "reason", &FailureError::reason_},
      Field{"Details", "details", &FailureError::details_, Written::WhenPresent},
  };
};

// The models that have a table.
template <class M>
concept WireModel = requires {
  model_fields<M>::kFields;
};

template <class M>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(model_fields<M>::kFields)>>;

// The field at `I` of M's table.
template <class M, std::size_t I>
inline constexpr const auto& kField = std::get<I>(model_fields<M>::kFields);

// The C++ type of that field's member.
template <class M, std::size_t I>
using MemberType = typename std::remove_cvref_t<decltype(kField<M, I>)>::member_type;

// Calls `visit(std::integral_constant<std::size_t, I>{})` for each field of
// M in table order while it returns true; whether every call did.
template <class M, class Visit>
constexpr bool EachField(Visit&& visit) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (visit(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<kFieldCount<M>>{});
}

// Calls `f`, which returns void or Result<void>, as one that returns
// Result<void>: the codecs give void to values that cannot fail.
template <class F>
Result<void> AsResult(F&& f) {
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    return {};
  } else {
    return f();
  }
}

}  // namespace varnolt::openapi::detail
