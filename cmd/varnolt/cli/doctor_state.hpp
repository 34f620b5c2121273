// The doctor's state files: one a run, in
// ${XDG_STATE_HOME:-$HOME/.local/state}/varnolt/doctor-RUN.json, naming the
// pins the run made, so that a run killed before it could remove them has
// them removed by the next. A running doctor holds its file locked; the
// files are the user's own and private (the key is never in them).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt::cli::doctor_detail {

// The directory of the state files, made private to the user where it is
// missing; an error when it cannot be, or is not a directory of the user's.
Result<std::filesystem::path> stateDir();

struct fdCloser {
  int fd = -1;
  ~fdCloser();
};

// What a state file holds: the run, the service (its URL's password
// masked; the key is never written), how many CIDs the run may have used,
// and the request ids it was given.
struct runRecord {
  std::string run;
  std::string url;
  std::string started;
  int cids = 0;
  std::vector<std::string> ids;

  std::string JSON() const;
};

// A state file's record, or absent when it is not one; bounded whatever
// the file says.
std::optional<runRecord> parseRecord(std::string_view text);

// The state file of this run: made when the run starts, locked while it
// runs (so that a run beside it leaves it alone), written anew with every
// request id, removed once its pins are.
class stateFile {
 public:
  ~stateFile() { Close(); }

  Result<void> Create(const std::filesystem::path& dir, runRecord record);
  Result<void> Add(std::string id);
  // Once every pin it lists is gone.
  void Remove();
  void Close();
  const std::filesystem::path& Path() const { return path_; }
  bool Open() const { return fd_ >= 0; }

 private:
  Result<void> save();
  Result<void> fail(std::string_view why) const;

  std::filesystem::path path_;
  runRecord record_;
  int fd_ = -1;
};

// A state file an earlier run left, held locked while its pins go.
struct earlierRun {
  std::filesystem::path path;
  std::shared_ptr<fdCloser> fd;
  runRecord record;
};

// The state files of earlier runs that ended before removing their pins:
// regular files of the user's that no running doctor holds.
std::vector<earlierRun> earlierRuns(const std::filesystem::path& dir);

}  // namespace varnolt::cli::doctor_detail
