// Named loggers: every part of the program asks for a logger by name with
// Logger(name) and gets an EventLogger. All of them write through one shared
// core, loggerCore, and each name has its own level that can change while
// the logger is in use.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "varnolt/base/error.hpp"
#include "varnolt/log/core.hpp"
#include "varnolt/log/levels.hpp"
#include "varnolt/log/logger.hpp"

namespace varnolt::log {

// The handle Logger returns. Its logging operations are those of the
// name's logger; copies share the name's core and level cell, so a handle
// follows later level changes and core replacements.
class EventLogger : public LooseLogger {
 public:
  EventLogger(LooseLogger logger, LooseLogger skip_logger, std::string system)
      : LooseLogger(std::move(logger)),
        skipLogger(std::move(skip_logger)),
        system(std::move(system)) {}

  // Warn under its older name; the entry names the caller of Warning.
  template <class... Args>
  void Warning(FirstOperand first, const Args&... rest) const {
    skipLogger.Warn(first, rest...);
  }
  template <class... Args>
  void Warningf(Message format, const Args&... args) const {
    skipLogger.Warnf(format, args...);
  }

  const std::string& System() const noexcept { return system; }

 private:
  // The call site is taken where the handle's operation is called, so the
  // copy used by Warning needs no frame counting of its own.
  LooseLogger skipLogger;
  std::string system;
};

// Published for callers that test for it; nothing here returns it.
[[nodiscard]] const Error& ErrNoSuchLogger();

// The process's registry of named loggers and levels. Every operation on it
// holds loggerMutex exclusively; logging never takes it. Lock order:
// loggerMutex before loggerCore's own lock.
struct Registry {
  std::shared_mutex loggerMutex;
  std::map<std::string, LooseLogger, std::less<>> loggers;
  std::map<std::string, std::shared_ptr<LevelCell>, std::less<>> levels;
  LogLevel defaultLevel = LevelError;
  const std::shared_ptr<lockedMultiCore> loggerCore = std::make_shared<lockedMultiCore>();
};

// The registry, made empty on first use.
Registry& registry();

// The start sequence: runs SetupLogging(configFromEnv()) once, unless a
// setup has run already. The entry calls it first; Logger calls it too, so
// no logger is handed out before the environment is read.
void Init();

// The named logger for `name`, made on first use. The reference stays
// valid until the process ends.
const LooseLogger& getLogger(std::string_view name);

// Stores `lvl` into every level cell. The caller holds loggerMutex.
void setAllLoggers(LogLevel lvl);

// A new handle for `system`. An empty name is reported as "Missing name
// parameter" on the "setup-logger" logger and gives a handle for
// "undefined".
EventLogger Logger(std::string_view system);

}  // namespace varnolt::log
