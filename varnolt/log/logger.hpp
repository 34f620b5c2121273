// The two logger forms over an output core. StrictLogger takes typed fields;
// LooseLogger takes any values: plain operations join their arguments into
// the message, the f forms take a printf-style format, the w forms take a
// message and alternating keys and values. The caller is the call site of
// the logging operation, taken with std::source_location.
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnolt/base/format.hpp"
#include "varnolt/log/entry.hpp"
#include "varnolt/log/output_core.hpp"

namespace varnolt::log {

class LooseLogger;

class StrictLogger {
 public:
  explicit StrictLogger(std::shared_ptr<const Core> core);

  // Copies with one setting changed.
  StrictLogger WithCaller(bool on) const;
  StrictLogger WithLevelFilter(std::shared_ptr<const LevelCell> level) const;
  // "a.b" from "a" and "b"; an empty part changes nothing.
  StrictLogger Named(std::string_view name) const;
  StrictLogger With(std::span<const Field> fields) const;
  StrictLogger With(std::initializer_list<Field> fields) const {
    return With(std::span<const Field>(fields.begin(), fields.size()));
  }
  LooseLogger Sugar() const;

  // The accumulator for an entry at `level`, absent when nothing will be
  // written and nothing happens afterwards.
  CheckedEntryPtr Check(Level level, std::string_view message,
                        std::source_location where = std::source_location::current()) const;
  void Log(Level level, std::string_view message, std::span<const Field> fields,
           std::source_location where = std::source_location::current()) const;

#define VARNOLT_STRICT_LEVEL(Name, Lvl)                                              \
  void Name(std::string_view message, std::initializer_list<Field> fields = {},      \
            std::source_location where = std::source_location::current()) const {    \
    if (Lvl < Level::DPanic && !core_->Enabled(Lvl)) return;                         \
    Log(Lvl, message, std::span<const Field>(fields.begin(), fields.size()), where); \
  }
  VARNOLT_STRICT_LEVEL(Debug, Level::Debug)
  VARNOLT_STRICT_LEVEL(Info, Level::Info)
  VARNOLT_STRICT_LEVEL(Warn, Level::Warn)
  VARNOLT_STRICT_LEVEL(Error, Level::Error)
  VARNOLT_STRICT_LEVEL(DPanic, Level::DPanic)
#undef VARNOLT_STRICT_LEVEL
  [[noreturn]] void Panic(std::string_view message, std::initializer_list<Field> fields = {},
                          std::source_location where = std::source_location::current()) const;
  [[noreturn]] void Fatal(std::string_view message, std::initializer_list<Field> fields = {},
                          std::source_location where = std::source_location::current()) const;

  Result<void> Sync() const { return core_->Sync(); }
  const std::shared_ptr<const Core>& GetCore() const noexcept { return core_; }
  const std::string& Name() const noexcept { return name_; }
  bool Enabled(Level level) const { return core_->Enabled(level); }

 private:
  std::shared_ptr<const Core> core_;
  std::string name_;
  bool add_caller_ = false;
};

namespace log_detail {

// One message operand: its text form and whether it is a text (operands
// are joined with a blank only when neither side is a text).
struct Operand {
  format_detail::Arg arg;
  bool text;
};

template <class T>
Operand MakeOperand(const T& v) {
  return Operand{format_detail::MakeArg(v), std::convertible_to<const T&, std::string_view>};
}

void AppendOperands(std::string& out, std::span<const Operand> operands);

// The key-value arguments of a w operation, turned into fields.
struct KeyValues {
  std::vector<Field> fields;
  std::vector<std::string> invalid;  // "key=value" of pairs whose key is not a text
  std::optional<std::string> dangling;
};

inline void Sweeten(KeyValues&) {}

template <class T, class... Rest>
void Sweeten(KeyValues& kv, const T& first, const Rest&... rest);

template <class K, class V, class... Rest>
void SweetenPair(KeyValues& kv, const K& key, const V& value, const Rest&... rest) {
  if constexpr (std::convertible_to<const K&, std::string_view>) {
    kv.fields.push_back(Any(std::string_view(key), value));
  } else {
    kv.invalid.push_back(Sprintf("%v=%v", key, value));
  }
  Sweeten(kv, rest...);
}

template <class T, class... Rest>
void Sweeten(KeyValues& kv, const T& first, const Rest&... rest) {
  if constexpr (std::same_as<T, Field>) {
    kv.fields.push_back(first);
    Sweeten(kv, rest...);
  } else if constexpr (sizeof...(Rest) == 0) {
    kv.dangling = Sprintf("%v", first);
  } else {
    SweetenPair(kv, first, rest...);
  }
}

}  // namespace log_detail

// clang-format off
// The first operand of a plain operation, carrying the call site.
class FirstOperand {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, std::source_location>)
  FirstOperand(const T& value,  // NOLINT(google-explicit-constructor)
               std::source_location where = std::source_location::current()) noexcept
      : operand_(log_detail::MakeOperand(value)), where_(where) {}
  const log_detail::Operand& operand() const noexcept { return operand_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  log_detail::Operand operand_;
  std::source_location where_;
};

// The format of an f operation or the message of a w operation, carrying
// the call site.
class Message {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& text,  // NOLINT(google-explicit-constructor)
          std::source_location where = std::source_location::current()) noexcept
      : text_(text), where_(where) {}
  std::string_view text() const noexcept { return text_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};
// clang-format on

class LooseLogger {
 public:
  explicit LooseLogger(StrictLogger base) : base_(std::move(base)) {}

// clang-format off
#define VARNOLT_LOOSE_LEVEL(Name, Lvl, Attr, Guard, Tail)                                 \
  Attr void Name(std::source_location where = std::source_location::current()) const {    \
    Guard                                                                                 \
    Plain(Lvl, {}, where);                                                                \
    Tail                                                                                  \
  }                                                                                       \
  template <class... Args>                                                                \
  Attr void Name(FirstOperand first, const Args&... rest) const {                         \
    Guard                                                                                 \
    const log_detail::Operand operands[] = {first.operand(),                              \
                                            log_detail::MakeOperand(rest)...};            \
    Plain(Lvl, operands, first.where());                                                  \
    Tail                                                                                  \
  }                                                                                       \
  template <class... Args>                                                                \
  Attr void Name##f(Message format, const Args&... args) const {                          \
    Guard                                                                                 \
    if constexpr (sizeof...(Args) == 0) {                                                 \
      Emit(Lvl, format.text(), {}, format.where());                                       \
    } else if (format.text().empty()) {                                                   \
      const log_detail::Operand operands[] = {log_detail::MakeOperand(args)...};          \
      Plain(Lvl, operands, format.where());                                               \
    } else {                                                                              \
      Emit(Lvl, Sprintf(format.text(), args...), {}, format.where());                     \
    }                                                                                     \
    Tail                                                                                  \
  }                                                                                       \
  template <class... Args>                                                                \
  Attr void Name##w(Message message, const Args&... keys_and_values) const {              \
    Guard                                                                                 \
    log_detail::KeyValues kv;                                                             \
    kv.fields.reserve(sizeof...(Args) / 2);                                               \
    log_detail::Sweeten(kv, keys_and_values...);                                          \
    EmitKeyValues(Lvl, message.text(), kv, message.where());                              \
    Tail                                                                                  \
  }
  // Below dpanic a call costs one level check when the level is off; panic
  // and fatal always go on, since they stop the program either way.
#define VARNOLT_LEVEL_GUARD(Lvl) if (!base_.Enabled(Lvl)) return;
  VARNOLT_LOOSE_LEVEL(Debug, Level::Debug, , VARNOLT_LEVEL_GUARD(Level::Debug), )
  VARNOLT_LOOSE_LEVEL(Info, Level::Info, , VARNOLT_LEVEL_GUARD(Level::Info), )
  VARNOLT_LOOSE_LEVEL(Warn, Level::Warn, , VARNOLT_LEVEL_GUARD(Level::Warn), )
  VARNOLT_LOOSE_LEVEL(Error, Level::Error, , VARNOLT_LEVEL_GUARD(Level::Error), )
  VARNOLT_LOOSE_LEVEL(DPanic, Level::DPanic, , , )
  VARNOLT_LOOSE_LEVEL(Panic, Level::Panic, [[noreturn]], , NoReturn(Level::Panic);)
  VARNOLT_LOOSE_LEVEL(Fatal, Level::Fatal, [[noreturn]], , NoReturn(Level::Fatal);)
#undef VARNOLT_LEVEL_GUARD
#undef VARNOLT_LOOSE_LEVEL
  // clang-format on

  // A logger whose entries carry these fields (alternating keys and
  // values, or Field values).
  template <class... Args>
  LooseLogger With(const Args&... keys_and_values) const {
    log_detail::KeyValues kv;
    log_detail::Sweeten(kv, keys_and_values...);
    return WithKeyValues(kv);
  }
  LooseLogger Named(std::string_view name) const { return LooseLogger(base_.Named(name)); }
  const StrictLogger& Desugar() const noexcept { return base_; }
  Result<void> Sync() const { return base_.Sync(); }

 private:
  // Joins the operands into the message and logs it.
  void Plain(Level level, std::span<const log_detail::Operand> operands,
             const std::source_location& where) const;
  void Emit(Level level, std::string_view message, std::span<const Field> fields,
            const std::source_location& where) const;
  void EmitKeyValues(Level level, std::string_view message, const log_detail::KeyValues& kv,
                     const std::source_location& where) const;
  LooseLogger WithKeyValues(const log_detail::KeyValues& kv) const;
  // Reports pairs without a text key and a key without a value.
  void ReportMistakes(const log_detail::KeyValues& kv, const std::source_location& where) const;
  // Panic and fatal never come back, whatever the cores did; this keeps
  // that promise should a write ever return.
  [[noreturn]] static void NoReturn(Level level);

  StrictLogger base_;
};

}  // namespace varnolt::log
