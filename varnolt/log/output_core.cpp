/*
 * Takes an entry from the level check to the output. A core's Check adds the core to an
 * accumulator from the logging thread's pool; Write then has the collected cores encode and write
 * the entry, reports failures on standard error and carries out the recorded panic or fatal
 * action; Release empties the accumulator for reuse. Levels are tested in Check and not again in
 * Write. Pool and line buffer are thread-local and so need no lock.
 */
#include "varnolt/log/output_core.hpp"

#include <cstdio>
#include <cstdlib>

#include "varnolt/base/stop.hpp"

namespace varnolt::log {

namespace {

// Accumulators cached per thread: an entry is checked and written on the
// thread that logs it.
struct Pool {
  std::vector<CheckedEntry*> free;
  ~Pool();
};
thread_local Pool pool;
// Set once the pool is gone, for entries logged from later thread-exit code.
thread_local bool pool_closed = false;

Pool::~Pool() {
  // A plain bool has no destructor, so later exit code on this thread can still read it and keep
  // away from the destroyed vector.
  pool_closed = true;
  for (auto* c : free) delete c;
}

CheckedEntry* Acquire(const Entry& entry) {
  CheckedEntry* c;
  if (pool_closed || pool.free.empty()) {
    c = new CheckedEntry();
  } else {
    c = pool.free.back();
    pool.free.pop_back();
  }
  c->entry = entry;
  return c;
}

// A per-thread line buffer; a nested use (a field's text form that logs)
// gets a buffer of its own.
class LineBuffer {
 public:
  // The outer use finds busy_ false, takes shared_ and becomes the owner. A nested one finds it
  // true, takes own_, and leaves busy_ alone when it ends, so the outer line is not overwritten.
  LineBuffer() : buf_(busy_ ? &own_ : &shared_), owner_(!busy_) {
    busy_ = true;
    buf_->clear();
  }
  ~LineBuffer() {
    if (owner_) {
      busy_ = false;
      // clear() would keep the memory, so a buffer grown past 65536 bytes would stay that large
      // for the thread's life; the swap frees it.
      if (shared_.capacity() > 64 * 1024) std::string().swap(shared_);
    }
  }
  // buf_ may point at own_ in this same object, so a copy would point into the original.
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& operator*() { return *buf_; }

 private:
  static thread_local std::string shared_;
  static thread_local bool busy_;
  std::string own_;
  std::string* buf_;
  bool owner_;
};
thread_local std::string LineBuffer::shared_;
thread_local bool LineBuffer::busy_ = false;

class IOCore final : public Core {
 public:
  IOCore(std::unique_ptr<Encoder> encoder, std::shared_ptr<WriteSyncer> output,
         std::shared_ptr<const LevelCell> level)
      : encoder_(std::move(encoder)), output_(std::move(output)), level_(std::move(level)) {}

  CheckedEntry* Check(const Entry& entry, CheckedEntry* checked) const override {
    if (Enabled(entry.level)) return CheckedEntry::AddCore(checked, entry, *this);
    return checked;
  }
  bool Enabled(Level level) const override { return level_->Enabled(level); }
  Result<void> Sync() const override { return output_->Sync(); }
  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    // Working on a clone leaves the parent's fields unchanged; output and level cell stay shared
    // with it.
    auto encoder = encoder_->Clone();
    encoder->AddFields(fields);
    return std::make_shared<IOCore>(std::move(encoder), output_, level_);
  }
  Result<void> Write(const Entry& entry, std::span<const Field> fields) const override {
    LineBuffer line;
    encoder_->EncodeEntry(entry, fields, *line);
    auto written = output_->Write(*line);
    if (!written) return written;
    if (entry.level > Level::Error) (void)output_->Sync();
    return {};
  }

 private:
  std::unique_ptr<const Encoder> encoder_;
  std::shared_ptr<WriteSyncer> output_;
  std::shared_ptr<const LevelCell> level_;
};

class LevelFilterCore final : public Core {
 public:
  LevelFilterCore(std::shared_ptr<const Core> core, std::shared_ptr<const LevelCell> level)
      : core_(std::move(core)), level_(std::move(level)) {}

  CheckedEntry* Check(const Entry& entry, CheckedEntry* checked) const override {
    if (!level_->Enabled(entry.level)) return checked;
    // The inner core adds itself, so the later Write goes to it directly and not through this
    // filter.
    return core_->Check(entry, checked);
  }
  bool Enabled(Level level) const override {
    return level_->Enabled(level) && core_->Enabled(level);
  }
  Result<void> Sync() const override { return core_->Sync(); }
  std::shared_ptr<const Core> With(std::span<const Field> fields) const override {
    return std::make_shared<LevelFilterCore>(core_->With(fields), level_);
  }
  Result<void> Write(const Entry& entry, std::span<const Field> fields) const override {
    return core_->Write(entry, fields);
  }

 private:
  std::shared_ptr<const Core> core_;
  std::shared_ptr<const LevelCell> level_;
};

}  // namespace

CheckedEntry* CheckedEntry::AddCore(CheckedEntry* checked, const Entry& entry, const Core& core) {
  if (checked == nullptr) checked = Acquire(entry);
  // Needs a core owned by a shared_ptr, as the factories below make it; the reference keeps it
  // alive until Release.
  checked->cores_.push_back(core.shared_from_this());
  return checked;
}

CheckedEntry* CheckedEntry::After(CheckedEntry* checked, const Entry& entry, AfterWrite action) {
  if (checked == nullptr) checked = Acquire(entry);
  checked->after_ = action;
  return checked;
}

void CheckedEntry::Release(CheckedEntry* checked) noexcept {
  if (checked == nullptr) return;
  checked->cores_.clear();
  checked->after_ = AfterWrite::Nothing;
  checked->entry = Entry{};
  // At most 16 are kept per thread. push_back may throw when it has to grow, and as this method is
  // noexcept, the accumulator is then deleted instead.
  if (!pool_closed && pool.free.size() < 16) {
    try {
      pool.free.push_back(checked);
      return;
    } catch (...) {
    }
  }
  delete checked;
}

void CheckedEntry::Write(std::span<const Field> fields) {
  std::optional<Error> combined;
  for (const auto& core : cores_) {
    // A failing core does not keep the next ones from writing.
    if (auto r = core->Write(entry, fields); !r) AppendError(combined, r.error());
  }
  // Reported before the switch, because its panic and fatal branches do not come back.
  if (combined) {
    std::string line;
    AppendISO8601(line, entry.time);
    line.append(" write error: ").append(combined->Text()).push_back('\n');
    (void)StandardError()->Write(line);
  }
  switch (after_) {
    case AfterWrite::Nothing:
      return;
    case AfterWrite::Panic:
      // The message is copied into the exception, as the accumulator is released while the stack
      // unwinds.
      throw varnolt::Panic(std::string(entry.message));
    case AfterWrite::Fatal:
      std::fflush(stdout);
      std::_Exit(1);
  }
}

std::shared_ptr<const Core> NewIOCore(std::unique_ptr<Encoder> encoder,
                                      std::shared_ptr<WriteSyncer> output,
                                      std::shared_ptr<const LevelCell> level) {
  return std::make_shared<IOCore>(std::move(encoder), std::move(output), std::move(level));
}

std::shared_ptr<const Core> NewLevelFilterCore(std::shared_ptr<const Core> core,
                                               std::shared_ptr<const LevelCell> level) {
  return std::make_shared<LevelFilterCore>(std::move(core), std::move(level));
}

}  // namespace varnolt::log
