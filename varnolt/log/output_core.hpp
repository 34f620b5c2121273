// Output cores: what a logger writes through. A core decides which levels it
// takes (Enabled, Check), derives cores with context fields (With), writes
// entries (Write) and flushes (Sync). The checked-entry accumulator collects
// the cores that want one entry, so that its fields are built only once and
// only when someone will write them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnolt/base/error.hpp"
#include "varnolt/log/encoder.hpp"
#include "varnolt/log/entry.hpp"
#include "varnolt/log/sink.hpp"

namespace varnolt::log {

class CheckedEntry;

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  // The operations are safe from any number of threads at once.
  virtual CheckedEntry* Check(const Entry& entry, CheckedEntry* checked) const = 0;
  virtual bool Enabled(Level level) const = 0;
  [[nodiscard]] virtual Result<void> Sync() const = 0;
  virtual std::shared_ptr<const Core> With(std::span<const Field> fields) const = 0;
  [[nodiscard]] virtual Result<void> Write(const Entry& entry,
                                           std::span<const Field> fields) const = 0;
};

// What happens once a checked entry is written: panic unwinds with the
// message, fatal ends the process with status 1.
enum class AfterWrite : std::uint8_t { Nothing, Panic, Fatal };

// One entry on its way out. Absent (nullptr) while no core wants it; a core
// that wants it calls AddCore, which takes an accumulator from a per-thread
// pool when there is none yet, so the enabled path does not allocate once
// warm.
class CheckedEntry {
 public:
  // Adds `core` to `checked`, making an accumulator for `entry` if absent.
  static CheckedEntry* AddCore(CheckedEntry* checked, const Entry& entry, const Core& core);
  // Records what happens after the write, making an accumulator if absent.
  static CheckedEntry* After(CheckedEntry* checked, const Entry& entry, AfterWrite action);
  // Returns an accumulator to its thread's pool.
  static void Release(CheckedEntry* checked) noexcept;

  Entry entry;

  // Writes to every core that wanted the entry; write errors are reported
  // on standard error. Then panics or ends the process if so recorded.
  void Write(std::span<const Field> fields);
  bool HasCores() const noexcept { return !cores_.empty(); }

 private:
  std::vector<std::shared_ptr<const Core>> cores_;
  AfterWrite after_ = AfterWrite::Nothing;
};

struct CheckedEntryRelease {
  void operator()(CheckedEntry* checked) const noexcept { CheckedEntry::Release(checked); }
};
using CheckedEntryPtr = std::unique_ptr<CheckedEntry, CheckedEntryRelease>;

// The plain output core: entries its level cell enables are encoded with
// `encoder` and written to `output` in one write each. Entries above error
// level are flushed at once, since the process may be about to stop.
std::shared_ptr<const Core> NewIOCore(std::unique_ptr<Encoder> encoder,
                                      std::shared_ptr<WriteSyncer> output,
                                      std::shared_ptr<const LevelCell> level);

// A core that lets through only what `level` enables and `core` takes too.
std::shared_ptr<const Core> NewLevelFilterCore(std::shared_ptr<const Core> core,
                                               std::shared_ptr<const LevelCell> level);

}  // namespace varnolt::log
