// export, import and copy: pins moved between a service and a file of JSON
// lines, or between two services, through the bulk engine. Both ends skip
// what the target already holds (the same CID under the same name, in any
// status), so a run that was cut short is finished by running it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnolt/cli/common.hpp"
#include "cmd/varnolt/cli/config.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace varnolt::cli {

// What a service holds, as 64-bit digests of (CID bytes, name), in one
// sorted array: 8 bytes a pin, up to 16 while the array grows, so a
// million pins take 8 to 16 MB. The pins added during the run go to a
// short sorted tail first (4096 at most), merged in when it is full. Two different pins share a
// digest with odds of about 3 in 100 million at a million pins; the cost of such a clash is one pin
// reported as already there.
class HeldPins {
 public:
  static std::uint64_t Key(const cid::Cid& cid, std::string_view name);

  // Lists every pin request of the service, in every status, once.
  Result<void> Load(const Context& ctx, const Client& c);
  bool Has(std::uint64_t key) const;
  void Add(std::uint64_t key);
  std::size_t Size() const noexcept { return sorted_.size() + tail_.size(); }

 private:
  std::vector<std::uint64_t> sorted_;
  std::vector<std::uint64_t> tail_;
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
// outlives the parse, and the exit status to `status`. Their flags and
// arguments are built through `later`.
void AddTransferCommands(CLI::App& app, const Global& g, int& status, TransferFlags& f,
                         void (*add_ls_filters)(CLI::App*, LsFlags&), const BuildLater& later);

}  // namespace varnolt::cli
