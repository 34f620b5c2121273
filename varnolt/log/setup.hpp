// Logging configuration from the environment, and installing it: the output
// format, the default and per-name levels, the outputs and the labels that
// every entry carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/log/levels.hpp"
#include "varnolt/log/output_core.hpp"
#include "varnolt/log/sink.hpp"

namespace varnolt::log {

enum LogFormat : std::int64_t {
  ColorizedOutput = 0,  // console layout, level words in capitals and colours
  PlaintextOutput = 1,  // console layout, level words in capitals
  JSONOutput = 2,       // one JSON object per entry, level words in lower case
};

struct Config {
  LogFormat Format = ColorizedOutput;
  LogLevel Level = LevelError;                      // the default of every name
  std::map<std::string, LogLevel> SubsystemLevels;  // overrides of single names
  bool Stderr = true;
  bool Stdout = false;
  std::string File;                           // a file to write to; empty for none
  std::string URL;                            // an output URL; empty for none
  std::map<std::string, std::string> Labels;  // text fields of every entry

  bool operator==(const Config&) const = default;
};

// The configuration the logging variables describe (GOLOG_LOG_FMT,
// KAVO_LOGGING_FMT, GOLOG_LOG_LEVEL, KAVO_LOGGING, GOLOG_FILE, GOLOG_URL,
// GOLOG_OUTPUT, GOLOG_LOG_LABELS). Mistakes are reported on standard error
// and skipped.
Config configFromEnv();

// An output core in `format` over the opened output `ws`, enabling `level`
// and above.
std::shared_ptr<const Core> newCore(LogFormat format, std::shared_ptr<WriteSyncer> ws,
                                    LogLevel level);

// Installs `cfg`: replaces the primary core in loggerCore (or adds the
// first one), sets every name to cfg.Level and applies the per-name levels.
// May be called again at any time. Stops the program with "unable to open
// logging output: %v" when an output cannot be opened.
void SetupLogging(const Config& cfg);

}  // namespace varnolt::log
