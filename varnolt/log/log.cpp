#include "varnolt/log/log.hpp"

#include <mutex>

namespace varnolt::log {

// The start sequence, kept with the setup.
void startFromEnvironment();

const Error& ErrNoSuchLogger() {
  static const Error error("Error: No such logger");
  return error;
}

Registry& registry() {
  // Never destroyed: threads may still log while the process exits.
  static Registry* const instance = new Registry();
  return *instance;
}

void Init() {
  static const bool done = [] {
    startFromEnvironment();
    return true;
  }();
  (void)done;
}

const LooseLogger& getLogger(std::string_view name) {
  Init();
  Registry& reg = registry();
  std::unique_lock lock(reg.loggerMutex);
  if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return it->second;
  auto cell = reg.levels.find(name);
  if (cell == reg.levels.end()) {
    cell =
        reg.levels.emplace(std::string(name), std::make_shared<LevelCell>(reg.defaultLevel)).first;
  }
  LooseLogger logger = StrictLogger(reg.loggerCore)
                           .WithLevelFilter(cell->second)
                           .WithCaller(true)
                           .Named(name)
                           .Sugar();
  return reg.loggers.emplace(std::string(name), std::move(logger)).first->second;
}

void setAllLoggers(LogLevel lvl) {
  for (auto& [name, cell] : registry().levels) cell->Store(lvl);
}

EventLogger Logger(std::string_view system) {
  if (system.empty()) {
    getLogger("setup-logger").Error("Missing name parameter");
    system = "undefined";
  }
  const LooseLogger& logger = getLogger(system);
  // The call site is captured by each operation, so the copy that reports
  // one frame further out is the same logger.
  LooseLogger skip = logger;
  return EventLogger(logger, std::move(skip), std::string(system));
}

}  // namespace varnolt::log
