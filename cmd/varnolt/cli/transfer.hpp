// export, import and copy: pins moved between a service and a file of JSON
// lines, or between two services, through the bulk engine. Both ends skip
// what the target already holds (the same CID under the same name, in any
// status), so a run that was cut short is finished by running it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace varnolt::cli {

// What a service holds, as 64-bit digests of (CID bytes, name): 8 bytes a
// pin listed up front (a sorted array), about 40 for each pin added during
// the run (a hash set). A million pins take 8 MB. Two different pins share
// a digest with odds of about 3 in 100 million at that size; the cost of
// such a clash is one pin reported as already there.
class HeldPins {
 public:
  static std::uint64_t Key(const cid::Cid& cid, std::string_view name);

  // Lists every pin request of the service, in every status, once.
  Result<void> Load(const Context& ctx, const Client& c);
  bool Has(std::uint64_t key) const;
  void Add(std::uint64_t key) { added_.insert(key); }
  std::size_t Listed() const noexcept { return listed_.size(); }

 private:
  std::vector<std::uint64_t> listed_;
  std::unordered_set<std::uint64_t> added_;
};

struct ExportFlags {
  LsFlags ls;
  std::string out;  // "" or "-" for standard output; gzip when it ends in .gz
};

struct CopyFlags {
  LsFlags ls;
  std::string to;      // the name of a configured service
  std::string to_url;  // or its URL and key file
  std::string to_key_file;
  bool dry_run = false;
};

int RunExport(const Global& g, const ExportFlags& f);
int RunImport(const Global& g, const std::string& file, int concurrency);
int RunCopy(const Global& g, const CopyFlags& f, int concurrency);

// The flags of the three, filled by the parser.
struct TransferFlags {
  ExportFlags exp;
  std::string import_file;
  int import_concurrency = 32;
  CopyFlags copy;
  int copy_concurrency = 32;
};

// Registers export, import and copy on the program's parser, with
// `add_ls_filters` for their listing filters; the flags go to `f`, which
// outlives the parse, and the exit status to `status`.
void AddTransferCommands(CLI::App& app, const Global& g, int& status, TransferFlags& f,
                         void (*add_ls_filters)(CLI::App*, LsFlags&));

}  // namespace varnolt::cli
