/*
 * Carries a log call from its arguments to the cores. LooseLogger turns loose values into a
 * message or fields and hands them to its StrictLogger, whose Check asks the core for an
 * accumulator and whose Log writes through it. The call site travels along as a parameter down to
 * Check. Deriving methods change a copy of the logger, while level cells and outputs stay shared
 * behind it.
 */
#include "varnolt/log/logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "varnolt/base/stop.hpp"

namespace varnolt::log {

StrictLogger::StrictLogger(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

StrictLogger StrictLogger::WithCaller(bool on) const {
  StrictLogger copy = *this;
  copy.add_caller_ = on;
  return copy;
}

// Wraps the core, so an entry must pass this cell as well as the levels already inside. The cell
// is shared, and a level stored in it later takes effect on existing loggers.
StrictLogger StrictLogger::WithLevelFilter(std::shared_ptr<const LevelCell> level) const {
  StrictLogger copy = *this;
  copy.core_ = NewLevelFilterCore(core_, std::move(level));
  return copy;
}

StrictLogger StrictLogger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  StrictLogger copy = *this;
  if (copy.name_.empty()) {
    copy.name_ = name;
  } else {
    copy.name_.append(".").append(name);
  }
  return copy;
}

// The fields go into a derived core, not into the logger, so the core can prepare them once for
// later entries.
StrictLogger StrictLogger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  StrictLogger copy = *this;
  copy.core_ = core_->With(fields);
  return copy;
}

LooseLogger StrictLogger::Sugar() const { return LooseLogger(*this); }

CheckedEntryPtr StrictLogger::Check(Level level, std::string_view message,
                                    std::source_location where) const {
  // Panic and fatal go on even when no core wants the entry: the program
  // still stops.
  if (level < Level::DPanic && !core_->Enabled(level)) return nullptr;
  Entry entry;
  entry.level = level;
  entry.time = std::chrono::system_clock::now();
  entry.logger_name = name_;
  entry.message = message;
  CheckedEntry* checked = core_->Check(entry, nullptr);
  // Has to be read before After, which makes an accumulator even if no core wants the entry. With
  // the level at Fatal, a Panic entry gets one without cores: nothing is written, but its Write
  // still throws.
  const bool will_write = checked != nullptr;
  if (level == Level::Panic) checked = CheckedEntry::After(checked, entry, AfterWrite::Panic);
  if (level == Level::Fatal) checked = CheckedEntry::After(checked, entry, AfterWrite::Fatal);
  CheckedEntryPtr result(checked);
  if (will_write && add_caller_) result->entry.caller = EntryCaller{true, where};
  return result;
}

void StrictLogger::Log(Level level, std::string_view message, std::span<const Field> fields,
                       std::source_location where) const {
  if (auto checked = Check(level, message, where)) checked->Write(fields);
}

void StrictLogger::Panic(std::string_view message, std::initializer_list<Field> fields,
                         std::source_location where) const {
  Log(Level::Panic, message, std::span<const Field>(fields.begin(), fields.size()), where);
  // The accumulator's Write normally throws already; this line keeps the noreturn promise if Log
  // comes back.
  throw varnolt::Panic(std::string(message));
}

void StrictLogger::Fatal(std::string_view message, std::initializer_list<Field> fields,
                         std::source_location where) const {
  Log(Level::Fatal, message, std::span<const Field>(fields.begin(), fields.size()), where);
  // _Exit runs no destructors or exit handlers and need not flush streams.
  std::fflush(stdout);
  std::_Exit(1);
}

namespace log_detail {

void AppendOperands(std::string& out, std::span<const Operand> operands) {
  static constexpr FormatVerb kDefault{};
  for (std::size_t i = 0; i < operands.size(); ++i) {
    // A blank needs a non-text on both sides: "n", 4, 5 gives "n4 5".
    if (i > 0 && !operands[i].text && !operands[i - 1].text) out.push_back(' ');
    operands[i].arg.format(out, kDefault, operands[i].arg.value);
  }
}

}  // namespace log_detail

void LooseLogger::ReportMistakes(const log_detail::KeyValues& kv,
                                 const std::source_location& where) const {
  if (kv.dangling) {
    const Field ignored[] = {String("ignored", *kv.dangling)};
    // DPanic does not stop the program here, as Check records an action only for Panic and Fatal;
    // the entry the user asked for still follows.
    base_.Log(Level::DPanic, "Ignored key without a value.", ignored, where);
  }
  if (!kv.invalid.empty()) {
    const Field invalid[] = {String("invalid", Sprintf("%v", kv.invalid))};
    base_.Log(Level::Error, "Ignored key-value pairs with non-string keys.", invalid, where);
  }
}

void LooseLogger::Plain(Level level, std::span<const log_detail::Operand> operands,
                        const std::source_location& where) const {
  std::string message;
  log_detail::AppendOperands(message, operands);
  Emit(level, message, {}, where);
}

void LooseLogger::Emit(Level level, std::string_view message, std::span<const Field> fields,
                       const std::source_location& where) const {
  base_.Log(level, message, fields, where);
}

void LooseLogger::EmitKeyValues(Level level, std::string_view message,
                                const log_detail::KeyValues& kv,
                                const std::source_location& where) const {
  // Mistakes in the pairs are reported, and the rest is logged anyway.
  ReportMistakes(kv, where);
  base_.Log(level, message, kv.fields, where);
}

LooseLogger LooseLogger::WithKeyValues(const log_detail::KeyValues& kv) const {
  // Reported through base_, before the new fields are added, so the reports carry only the fields
  // this logger already had.
  ReportMistakes(kv, std::source_location::current());
  return LooseLogger(base_.With(kv.fields));
}

void LooseLogger::NoReturn(Level level) {
  if (level == Level::Fatal) {
    std::fflush(stdout);
    std::_Exit(1);
  }
  throw varnolt::Panic("panic");
}

}  // namespace varnolt::log
