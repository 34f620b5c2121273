/*
 * Reads the logging settings from the environment into a Config and installs it in the registry.
 * configFromEnv only builds the value; SetupLogging opens the outputs, wraps them in one primary
 * core and puts that core in place of the previous one. Levels travel separately, through one cell
 * per name, so a name's level can change without touching the core. The registry and the setup
 * state change under loggerMutex, which startFromEnvironment also takes to see whether a setup
 * exists.
 */
#include "varnolt/log/setup.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "varnolt/base/format.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/log/encoder.hpp"
#include "varnolt/log/internal/path_other.hpp"
#include "varnolt/log/log.hpp"

namespace varnolt::log {

namespace {

// The setup's own state, written only under loggerMutex.
struct SetupState {
  LogFormat primaryFormat = ColorizedOutput;
  // Null until the first SetupLogging; later calls hand it to ReplaceCore as the core to take out.
  std::shared_ptr<const Core> primaryCore;
};

// Made on first use and never deleted, so the state outlives static destructors that may still
// log.
SetupState& setupState() {
  static SetupState* const state = new SetupState();
  return *state;
}

// Unset and empty variables look the same to the callers, which is why an empty first variable
// falls through to the second. The view points into the environment and holds only until that
// variable changes.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// Setup messages go out as given: some of them end without a line end.
void Report(std::string_view text) { (void)StandardError()->Write(text); }

// There is one part more than there are separators: "a,b," gives "a", "b" and "", and an empty
// text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Config configFromEnv() {
  Config cfg;

  std::string_view format = Env("GOLOG_LOG_FMT");
  if (format.empty()) format = Env("KAVO_LOGGING_FMT");
  if (format == "json") {
    cfg.Format = JSONOutput;
  } else if (format == "nocolor") {
    cfg.Format = PlaintextOutput;
  }

  std::string_view levels = Env("GOLOG_LOG_LEVEL");
  if (levels.empty()) levels = Env("KAVO_LOGGING");
  if (!levels.empty()) {
    for (std::string_view item : Split(levels, ',')) {
      std::size_t eq = item.find('=');
      // For "b=c=debug" the word is "c=debug", since only the first "=" splits.
      std::string_view word = eq == std::string_view::npos ? item : item.substr(eq + 1);
      auto level = LevelFromString(word);
      if (!level) {
        Report(Sprintf("error setting log level %q: %s\n", item, level.error()));
        continue;
      }
      if (eq == std::string_view::npos) {
        cfg.Level = *level;
      } else {
        cfg.SubsystemLevels[std::string(item.substr(0, eq))] = *level;
      }
    }
  }

  cfg.File = Env("GOLOG_FILE");
  // This comes before GOLOG_OUTPUT is read, so that "stderr" there can turn the stream on again.
  if (!cfg.File.empty()) cfg.Stderr = false;

  cfg.URL = Env("GOLOG_URL");

  for (std::string_view item : Split(Env("GOLOG_OUTPUT"), '+')) {
    if (item == "stdout") {
      cfg.Stdout = true;
    } else if (item == "stderr") {
      cfg.Stderr = true;
    } else if (item == "file") {
      // The item selects nothing by itself; a set GOLOG_FILE is already enough to write there.
      if (cfg.File.empty()) Report("please specify a GOLOG_FILE value to write to");
    } else if (item == "url") {
      if (cfg.URL.empty()) Report("please specify a GOLOG_URL value to write to");
    }
  }

  std::string_view labels = Env("GOLOG_LOG_LABELS");
  if (!labels.empty()) {
    for (std::string_view item : Split(labels, ',')) {
      auto kv = Split(item, '=');
      if (kv.size() != 2) {
        Report(Sprintf("invalid label k=v: %s", item));
        continue;
      }
      cfg.Labels[std::string(kv[0])] = std::string(kv[1]);
    }
  }
  return cfg;
}

std::shared_ptr<const Core> newCore(LogFormat format, std::shared_ptr<WriteSyncer> ws,
                                    LogLevel level) {
  EncoderConfig settings;  // the keys and forms every output shares
  std::unique_ptr<Encoder> encoder;
  switch (format) {
    case PlaintextOutput:
      settings.level_style = LevelStyle::Capital;
      encoder = NewConsoleEncoder(std::move(settings));
      break;
    case JSONOutput:
      settings.level_style = LevelStyle::Lowercase;
      encoder = NewJSONEncoder(std::move(settings));
      break;
    default:
      settings.level_style = LevelStyle::CapitalColor;
      encoder = NewConsoleEncoder(std::move(settings));
      break;
  }
  return NewIOCore(std::move(encoder), std::move(ws), std::make_shared<LevelCell>(level));
}

void SetupLogging(const Config& cfg) {
  Registry& reg = registry();
  std::unique_lock lock(reg.loggerMutex);
  SetupState& state = setupState();

  state.primaryFormat = cfg.Format;
  reg.defaultLevel = cfg.Level;

  std::vector<std::string> outputPaths;
  if (cfg.Stderr) outputPaths.emplace_back("stderr");
  if (cfg.Stdout) outputPaths.emplace_back("stdout");
  if (!cfg.File.empty()) {
    if (auto path = normalizePath(cfg.File)) {
      outputPaths.push_back(std::move(*path));
    } else {
      Report(Sprintf("failed to resolve log path '%q', logging to %s\n", cfg.File, outputPaths));
    }
  }
  if (!cfg.URL.empty()) outputPaths.push_back(cfg.URL);

  auto output = Open(outputPaths);
  if (!output) Stop(Sprintf("unable to open logging output: %v", output.error()));

  // The primary core takes every level; the names' level cells filter.
  auto core = newCore(state.primaryFormat, std::move(*output), LevelDebug);
  for (const auto& [key, value] : cfg.Labels) {
    const Field label[] = {String(key, value)};
    core = core->With(label);
  }

  // Adding the new core beside the old one would keep the old outputs in use, so it is swapped in.
  if (state.primaryCore) {
    reg.loggerCore->ReplaceCore(state.primaryCore, core);
  } else {
    reg.loggerCore->AddCore(core);
  }
  state.primaryCore = core;

  // The reset has to come first, or it would wipe out the per-name levels set below.
  setAllLoggers(reg.defaultLevel);
  for (const auto& [name, level] : cfg.SubsystemLevels) {
    if (auto it = reg.levels.find(name); it != reg.levels.end()) {
      // Storing into the existing cell reaches any logger that already shares it.
      it->second->Store(level);
    } else {
      reg.levels.emplace(name, std::make_shared<LevelCell>(level));
    }
  }
}

void startFromEnvironment() {
  {
    // The inner block gives the mutex back before SetupLogging, which locks it itself.
    Registry& reg = registry();
    std::unique_lock lock(reg.loggerMutex);
    if (setupState().primaryCore) return;  // someone installed a setup already
  }
  SetupLogging(configFromEnv());
}

}  // namespace varnolt::log
