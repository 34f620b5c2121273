// The pieces every log entry is made of: severities, the atomic level cell
// that filters them, typed fields, and the entry itself as the output cores
// and encoders see it.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "varnolt/base/error.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::log {

// Severities; a level enables every entry at or above it. Dpanic is an
// error that is worth stopping for in development builds; here it is
// written like an error.
enum class Level : std::int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

inline constexpr Level kMinLevel = Level::Debug;
inline constexpr Level kMaxLevel = Level::Fatal;

// "debug", "info", ... or "DEBUG", "INFO", ...; "Level(n)" outside the range.
std::string_view LevelWord(Level level, bool capital);

// One adjustable level, read on every log call; stores take effect at once.
class LevelCell {
 public:
  explicit LevelCell(Level level) : level_(static_cast<std::int32_t>(level)) {}
  Level Load() const noexcept { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Store(Level level) noexcept {
    level_.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
  }
  bool Enabled(Level level) const noexcept {
    return static_cast<std::int32_t>(level) >= level_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int32_t> level_;
};

// A typed key-value pair of an entry.
struct Field {
  enum class Type : std::uint8_t { String, Int64, Uint64, Float64, Bool, Error, Duration };

  std::string key;
  Type type = Type::String;
  std::int64_t integer = 0;  // Int64, Uint64 (as bits), Bool, Duration (nanoseconds)
  double number = 0;         // Float64
  std::string text;          // String
  std::optional<varnolt::Error> error;
};

Field String(std::string_view key, std::string_view value);
Field Int64(std::string_view key, std::int64_t value);
Field Uint64(std::string_view key, std::uint64_t value);
Field Float64(std::string_view key, double value);
Field Bool(std::string_view key, bool value);
Field Duration(std::string_view key, std::chrono::nanoseconds value);
// The error's text under "error".
Field Err(const varnolt::Error& error);
Field NamedError(std::string_view key, const varnolt::Error& error);

// The field that suits the value's type; other values are written as their
// %v text.
template <class T>
Field Any(std::string_view key, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, Field>) {
    return value;
  } else if constexpr (std::same_as<V, bool>) {
    return Bool(key, value);
  } else if constexpr (std::same_as<V, varnolt::Error>) {
    return NamedError(key, value);
  } else if constexpr (std::signed_integral<V> && !std::same_as<V, char>) {
    return Int64(key, value);
  } else if constexpr (std::unsigned_integral<V>) {
    return Uint64(key, value);
  } else if constexpr (std::floating_point<V>) {
    return Float64(key, value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return String(key, std::string_view(value));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return Duration(key, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    return String(key, Sprintf("%v", value));
  }
}

// Where an entry was logged from.
struct EntryCaller {
  bool defined = false;
  std::source_location location;
};

// "dir/file.cpp:12": the last directory and the file of the call site.
void AppendShortCaller(std::string& out, const EntryCaller& caller);

// One entry. The texts are views that live as long as the logging call.
struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view message;
  EntryCaller caller;
  std::string_view stack;
};

}  // namespace varnolt::log
