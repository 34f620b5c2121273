/*
 * Fans each logging call out to the cores in list order under one reader-writer lock. Calls that
 * read the list share the lock, so threads can log at once; adding and replacing take it alone.
 * The lock is held while the cores run, so a core must not add or replace cores here from inside
 * such a call.
 */
#include "varnolt/log/core.hpp"

#include <mutex>
#include <optional>

namespace varnolt::log {

CheckedEntry* lockedMultiCore::Check(const Entry& entry, CheckedEntry* checked) const {
  std::shared_lock lock(mu);
  // Each core gets the pointer the one before returned, so an empty list hands back the caller's
  // own. This core never adds itself.
  for (const auto& core : cores) checked = core->Check(entry, checked);
  return checked;
}

bool lockedMultiCore::Enabled(Level level) const {
  std::shared_lock lock(mu);
  for (const auto& core : cores) {
    if (core->Enabled(level)) return true;
  }
  return false;
}

Result<void> lockedMultiCore::Sync() const {
  std::shared_lock lock(mu);
  std::optional<Error> combined;
  for (const auto& core : cores) {
    if (auto r = core->Sync(); !r) AppendError(combined, r.error());
  }
  return ToResult(std::move(combined));
}

std::shared_ptr<const Core> lockedMultiCore::With(std::span<const Field> fields) const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<const Core>> derived(cores.size());
  for (std::size_t i = 0; i < cores.size(); ++i) derived[i] = cores[i]->With(fields);
  return std::make_shared<lockedMultiCore>(std::move(derived));
}

Result<void> lockedMultiCore::Write(const Entry& entry, std::span<const Field> fields) const {
  std::shared_lock lock(mu);
  std::optional<Error> combined;
  for (const auto& core : cores) {
    if (auto r = core->Write(entry, fields); !r) AppendError(combined, r.error());
  }
  return ToResult(std::move(combined));
}

void lockedMultiCore::AddCore(std::shared_ptr<const Core> core) {
  std::unique_lock lock(mu);
  cores.push_back(std::move(core));
}

void lockedMultiCore::ReplaceCore(const std::shared_ptr<const Core>& original,
                                  const std::shared_ptr<const Core>& replacement) {
  std::unique_lock lock(mu);
  for (auto& core : cores) {
    if (core == original) core = replacement;
  }
}

}  // namespace varnolt::log
