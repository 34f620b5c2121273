/*
 * Keeps a JSON record of each doctor run on disk and finds the records that earlier runs left
 * behind. stateDir gives the directory, stateFile::Create makes and locks a record in it, and each
 * Add writes the record out again with one more id. earlierRuns goes through the same directory
 * and hands on the records whose lock it could take, with that lock still held. The flock is what
 * keeps the two sides apart: it lasts until the descriptor is closed, which the system also does
 * for a killed process. Create has to succeed before Add is called.
 */
#include "cmd/varnolt/cli/doctor_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/base/internal/json_reader.hpp"

namespace varnolt::cli::doctor_detail {

Result<std::filesystem::path> stateDir() {
  std::filesystem::path base;
  // A relative XDG_STATE_HOME counts as unset, as the convention says.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return Fail("no place for the doctor's state file: set HOME or XDG_STATE_HOME");
  }
  const std::filesystem::path dir = base / "varnolt";
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Walks up to the nearest directory that exists; the loop below then makes the missing ones from
  // the top down, such as .local, state, varnolt. The root is its own parent, which ends the walk.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no error, as a doctor started beside this one may make the same directory first.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("cannot make the directory %q: %s", it->string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  // lstat and not stat, so a symbolic link in place of the directory is refused, not followed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(Errorf("cannot use the directory %q: %s", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(
        Errorf("cannot use %q for the doctor's state: not a directory of yours", dir.string()));
  }
  // The file names the pins of the user's account: others have no business
  // reading it, or putting files there for the next run to act on.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(Errorf("cannot make %q private: %s", dir.string(), std::strerror(errno)));
  }
  return dir;
}

fdCloser::~fdCloser() {
  if (fd >= 0) ::close(fd);
}

std::string runRecord::JSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("run").String(run).Key("url").String(url).Key("started").String(started);
  w.Key("cids").Int(cids).Key("requestids").BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray().EndObject();
  out.push_back('\n');
  return out;
}

std::optional<runRecord> parseRecord(std::string_view text) {
  json::Document doc;
  auto v = doc.Parse(text);
  if (!v || v->type() != json::Type::kObject) return std::nullopt;
  runRecord r;
  for (const auto& [key, value] : v->AsObject()) {
    if (key == "run" && value.type() == json::Type::kString) {
      r.run = value.String();
    } else if (key == "url" && value.type() == json::Type::kString) {
      r.url = value.String();
    } else if (key == "started" && value.type() == json::Type::kString) {
      r.started = value.String();
    } else if (key == "cids" && value.type() == json::Type::kInt64) {
      // Clamped before the cast, so a huge number cannot wrap: 1000 becomes 64 and -3 becomes 0.
      r.cids = static_cast<int>(std::clamp<std::int64_t>(value.Int64(), 0, 64));
    } else if (key == "requestids" && value.type() == json::Type::kArray) {
      for (const auto& id : value.AsArray()) {
        if (id.type() == json::Type::kString && !id.String().empty() && r.ids.size() < 64) {
          r.ids.emplace_back(id.String());
        }
      }
    }
  }
  // Unknown keys and values of the wrong type are passed over; within an object, the run id is the
  // one field a record is refused for.
  if (!isRunId(r.run)) return std::nullopt;
  return r;
}

namespace {

Result<void> writeWhole(int fd, std::string_view text) {
  // The record only grows, so a write cut short by a kill leaves the whole
  // of the one before it in place.
  std::size_t at = 0;
  while (at < text.size()) {
    // pwrite may take only part of the text, so at moves on by what it took and the rest follows.
    // Each record starts at offset 0, over the one before.
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(std::strerror(errno)));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    return Fail(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<void> stateFile::Create(const std::filesystem::path& dir, runRecord record) {
  // Has to come before the move below, as the path is built from the record's run id.
  path_ = dir / ("doctor-" + record.run + ".json");
  record_ = std::move(record);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd_ < 0) return fail(std::strerror(errno));
  if (::flock(fd_, LOCK_EX) != 0) return fail(std::strerror(errno));
  return save();
}

Result<void> stateFile::Add(std::string id) {
  // The id stays in memory even when the write fails, so the next save that succeeds writes it
  // too.
  record_.ids.push_back(std::move(id));
  return save();
}

void stateFile::Remove() {
  // The file is unlinked before the lock is let go: the other order would let a doctor beside this
  // one lock the file and act on it.
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  Close();
}

void stateFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> stateFile::save() {
  if (auto ok = writeWhole(fd_, record_.JSON()); !ok) return fail(ok.error().Text());
  return {};
}

Result<void> stateFile::fail(std::string_view why) const {
  return Fail(Errorf("cannot write the state file %q: %s", path_.string(), why));
}

std::vector<earlierRun> earlierRuns(const std::filesystem::path& dir) {
  std::vector<earlierRun> runs;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return runs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("doctor-") || !name.ends_with(".json")) continue;
    const std::filesystem::path path = dir / std::string(name);
    auto fd = std::make_shared<fdCloser>();
    // O_NONBLOCK keeps a FIFO under such a name from hanging the open. The checks then go by the
    // descriptor, not the path, so they hold for the very file that is read.
    fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd->fd < 0) continue;
    struct stat st {};
    if (::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > (64 << 10)) {
      continue;
    }
    // Held: its run is still going.
    if (::flock(fd->fd, LOCK_EX | LOCK_NB) != 0) continue;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      continue;
    }
    auto record = parseRecord(text);
    if (!record) continue;
    // The descriptor goes along with the record, and the lock with it; for a file skipped above,
    // both end as fd leaves scope.
    runs.push_back(earlierRun{path, std::move(fd), std::move(*record)});
  }
  ::closedir(d);
  return runs;
}

}  // namespace varnolt::cli::doctor_detail
