// What the subcommands share: the global flags, the service connection, and
// the output in its two forms (a table for people, one JSON object a line
// for scripts).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnolt/cli/cli.hpp"
#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/internal/json.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

namespace varnolt::cli {

struct Global {
  bool json = false;
  bool quiet = false;       // request ids only
  bool no_headers = false;  // tables without their header line
  std::string debug;        // --debug: "" off, "body" with the bodies
  std::string url;
  std::string key_file;
  double request_timeout = 0;  // seconds; 0 for none
  int retries = 3;
  std::string ca_file;
  // Bounds that keep a silent, slow or endless service from holding the
  // command (or its memory) without limit.
  std::uint64_t max_body_size = 64 << 20;  // bytes; 0 for none
  double stall_timeout = 30;               // seconds; 0 for none
  double connect_timeout = 10;             // seconds
  // --service: a service of the config file, by name.
  std::string service;
};

// Where a command's service URL and key come from, as ChooseService
// picks them.
struct ServiceChoice {
  std::string url;       // as CheckServiceURL gives it
  std::string key;       // never shown
  std::string url_from;  // "--url", "--service", "VARNOLT_SERVICE", "PS_URL",
                         // "the default service"
  std::string key_from;  // "--key-file", "PS_KEY", "stored"
  std::string service;   // the stored service whose URL it is; empty for none

  // "--service b", "VARNOLT_SERVICE=b", "the default service b", "--url",
  // "PS_URL".
  std::string URLSource() const;
  // "the key stored with b", "--key-file", "PS_KEY".
  std::string KeySource() const;
};
// The service and key of a command under the precedence stated at its
// definition (common.cpp). An error (a usage error) says what is missing,
// unreadable or mixed, naming both sources of a mix; the key never appears
// in it, and a key with control characters is refused, so it is never
// sent. From here on the URLs' passwords are masked in every line Err
// writes.
Result<ServiceChoice> ChooseService(const Global& g);
// "http://h (from --service b), key from the key stored with b": the
// choice as --debug tells it, the password masked.
std::string DescribeChoice(const ServiceChoice& c);
// The client for ChooseService's URL and key.
Result<Client> Connect(const Global& g);
// The client for this URL (checked by CheckServiceURL) and key under the
// global flags' bounds (a copy's second service).
Result<Client> ConnectWith(const Global& g, std::string url, std::string key);

// The API key on the first line of the file (see ReadKeyLine).
Result<std::string> ReadKeyFile(const std::string& path);
// The API key on the first line `fd` reads, trailing blanks and line end
// dropped. `what` names the source in errors ("the key file \"k\"",
// "standard input"); an empty key or one with a control character is an
// error, and the key is never part of one.
Result<std::string> ReadKeyLine(int fd, std::string_view what);
// Whether the key can go in a request header: not empty, no control
// characters.
bool IsUsableKey(std::string_view key);

// Text from the service as it may go to a terminal: every rune that is not
// printable (C0 and C1 controls, DEL, format characters, line separators)
// and every byte that is not UTF-8 escaped as %q escapes them ("\x1b",
// "\u009b", "\xff"), everything else unchanged, with no quotes around it.
// A backslash stays as it is, so the result is for reading, not for parsing
// back.
std::string Printable(std::string_view text);

// The text with the secrets of the service URLs and keys Connect and
// ConnectWith were given masked ("xxxxx"); unchanged before them. The
// password is found in a URL of any shape (no scheme, a mistyped or other
// one: "user:pw@host", "http:/user:pw@host") and masked as given,
// unescaped, escaped as %q escapes it, and cut short where a parser cuts
// it: wherever it appears when it is 8 bytes or more, else where it stands
// as a password (after ":", not followed by what could continue it). The
// key is masked wherever it appears (a service may echo it); keys shorter
// than 8 bytes are left alone.
std::string Masked(std::string_view text);
// The URL with the password of its user information, as Masked finds it,
// replaced by "xxxxx": for a URL that may not parse (a message about it).
std::string MaskedURL(std::string_view url);

// A table whose columns have fixed minimum widths, so rows can be written
// as they arrive; Fitted gives one whose widths fit rows known beforehand.
// Cells go out through Printable. On a terminal a line is cut to its
// width, the last column (a name) giving way.
class Table {
 public:
  explicit Table(std::vector<std::pair<std::string, std::size_t>> columns);
  // The same columns, each as wide as its widest cell of `rows` or its
  // name.
  Table Fitted(const std::vector<std::vector<std::string>>& rows) const;
  void Header() const;
  void Row(const std::vector<std::string>& cells) const;
  std::string Line(const std::vector<std::string>& cells) const;
  std::string Line(std::span<const std::string_view> cells) const;
  // The same line appended to `line`, for a caller that writes many.
  void AppendLine(std::string& line, std::span<const std::string_view> cells) const;

 private:
  std::vector<std::pair<std::string, std::size_t>> columns_;
};

// The pin table of ls, status, add, wait and replace.
const Table& PinTable();
std::array<std::string, 5> PinCells(const PinStatusGetter& ps);
void PinRow(const PinStatusGetter& ps);
std::string PinLine(const PinStatusGetter& ps);
// PinLine appended to `line`; `scratch` keeps the texts that a row must
// make (see PinRowOf), for a caller that writes many.
void AppendPinLine(std::string& line, const PinStatusGetter& ps,
                   std::array<std::string, 5>& scratch);

// The pins of one command as the global flags ask: JSON lines, request ids
// (--quiet), or the pin table with its header unless --no-headers. A
// streaming one writes each row as it comes, at the table's fixed widths,
// the header before the first; otherwise table rows wait for Flush (or the
// end), whose widths fit them. A table without rows has no header, but for
// End's.
class PinOutput {
 public:
  PinOutput(const Global& g, bool streaming);
  ~PinOutput() { Flush(); }
  PinOutput(const PinOutput&) = delete;
  PinOutput& operator=(const PinOutput&) = delete;
  void Add(const PinStatusGetter& ps);
  void Flush();
  // A streaming table's header when no row has brought it: the end of a
  // command that succeeded with no rows.
  void End();

 private:
  const Global& g_;
  bool streaming_;
  bool header_due_;
  std::vector<std::vector<std::string>> held_;
  std::string line_;                  // the line being written
  std::array<std::string, 5> cells_;  // for AppendPinLine
};

// One pin as a streaming PinOutput writes it (without the header).
std::string PinText(const Global& g, const PinStatusGetter& ps);
// Whether a streaming PinOutput starts with the header.
bool WantsHeader(const Global& g);

// One line to standard output / standard error. Err writes "varnolt: "
// and the line, Masked and then Printable, since error texts carry what
// the service said; with JSON errors, the error object instead.
void Out(std::string_view line);
void Err(std::string_view line);
// A warning: "varnolt: <what>: warning: <text>", or with JSON errors an
// object of its own, {"warning": "<what>: <text>"}, which no script takes
// for an error.
void Warn(std::string_view what, std::string_view text);
// What the listing behind `what` noticed of the service, as warnings on
// standard error; and, where `undone` names what a command does with every
// pin listed, that the service sent nothing at all when it did.
void WarnOfListing(std::string_view what, const ListingReport& report,
                   std::string_view undone = {});

// Whether errors go to standard error as JSON objects, one a line (--json):
// {"input", "error", "http_status", "reason", "details"}, each null where
// there is none, every text Masked. Set before the arguments are parsed,
// so that usage errors take the form too.
void SetJsonErrors(bool on);
bool JsonErrors();
// An error about one input (a CID, a request id): "<what> <input>: <text>",
// or the object with the input.
void ErrAbout(std::string_view what, std::string_view input, std::string_view text);

// Standard output as every command writes it. The first write or flush
// that fails (a full disk, a pipe whose reader has gone while SIGPIPE is
// ignored) is remembered with its reason, and nothing is written after it:
// a line lost in the middle would leave the rest standing for the whole.
// Each returns false once standard output has failed; a command with more
// to fetch (a listing) stops then, and FinishOutput says why.
bool WriteOut(std::string_view bytes);
bool FlushOut();
bool OutputFailed();
// At the end of a command: flushes standard output and, when it failed at
// any point, says so ("cannot write standard output: No space left on
// device"), once, and returns `status` with kExitFailed Combined in.
int FinishOutput(int status);
// Forgets a failure, for a program that runs several commands (tests).
void ResetOutput();

bool StderrIsTerminal();
// The width of the terminal the descriptor writes to, or 0 when it is no
// terminal.
std::size_t TerminalColumns(int fd);

// The ids with each "-" replaced by the lines of standard input (blanks
// around an id, blank lines and lines starting with "#" dropped); read
// once, however many "-". An id longer than any request id (1 KiB) is
// reported, by its line of standard input, as `what`'s, and then nothing
// is returned: none of the ids is sent.
Result<std::vector<std::string>> ExpandIds(std::string_view what,
                                           const std::vector<std::string>& ids);

// The CID of a command's argument, or "not a CID: ..." with the forms a
// CID takes.
Result<cid::Cid> ParseCid(std::string_view text);

// "k=v" flag values as a map; a value without "=" is an error.
Result<StringMap> ParseMeta(const std::vector<std::string>& entries);
// Origins as multiaddresses.
Result<std::vector<std::shared_ptr<const multiaddr::Multiaddr>>> ParseOrigins(
    const std::vector<std::string>& texts);

// The error's text, saying what kept the answer away where nothing
// answered (a refused connection, a host not found).
std::string Explained(const Error& e);

// The exit status of a request that failed with `e`: kExitKeyRefused when
// the service answered 401 or 403, else kExitFailed.
int FailedWith(const Error& e);

// The members of an error object after "input" (see SetJsonErrors), for a
// caller that writes objects of its own.
void FailureMembers(json::Writer& w, const Error& e);

// A failed request about one input (see ErrAbout) and of a whole command
// (ls, stat: "<what>: <text>"), the service's answer in the object's
// members. The exit status, as FailedWith.
int ReportItem(std::string_view what, std::string_view input, const Error& e);
int ReportFailure(std::string_view what, const Error& e);

// The value, or absent once the error has gone to standard error.
template <class T>
std::optional<T> OrReport(Result<T> r) {
  if (!r) {
    Err(r.error().Text());
    return std::nullopt;
  }
  return std::move(*r);
}

// The exit status of two steps: a refused key outweighs any other failure,
// and a failure a time-out.
inline int Combine(int a, int b) {
  if (a == kExitKeyRefused || b == kExitKeyRefused) return kExitKeyRefused;
  if (a == kExitFailed || b == kExitFailed) return kExitFailed;
  return a > b ? a : b;
}

// The subcommands.
int RunCid(const Global& g, const std::vector<std::string>& texts);
int RunMaddr(const Global& g, const std::vector<std::string>& texts, bool hex);

struct LsFlags {
  std::vector<std::string> cids;
  std::string name;
  std::string match;
  std::vector<std::string> status;
  std::string before;
  std::string after;
  std::vector<std::string> meta;
  std::int64_t limit = 0;      // the most pins shown (--limit, --max); 0 for all
  std::int32_t page_size = 0;  // pins a request; 0 for the most the API allows,
                               // or the limit when it is smaller
};
// The listing options of the flags, or a usage error.
Result<std::vector<LsOption>> LsOptions(const LsFlags& f);

struct AddFlags {
  std::string name;
  std::vector<std::string> origins;
  std::vector<std::string> meta;
  bool wait = false;
  double timeout = 300;  // seconds the whole command may take with --wait
  std::string from;      // add --from FILE|-
  int concurrency = 8;
  bool skip_existing = false;  // --from: leave out what the service holds
  bool add_differing = false;  // and add what it holds by CID only all the same
};

// The add options of the flags (name, origins, meta), or a usage error.
Result<std::vector<AddOption>> AddOptions(const AddFlags& f);

int RunLs(const Global& g, const LsFlags& f);
int RunAdd(const Global& g, const std::vector<std::string>& cids, const AddFlags& f);
int RunAddFrom(const Global& g, const AddFlags& f);
int RunStatus(const Global& g, const std::vector<std::string>& ids);
int RunWait(const Global& g, const std::vector<std::string>& ids, double timeout);
struct RmFlags {
  bool force = false;
  bool dry_run = false;  // list what would go, remove nothing
};
int RunRm(const Global& g, const std::vector<std::string>& ids, const LsFlags& filter,
          bool has_filter, const RmFlags& flags);
int RunReplace(const Global& g, const std::string& id, const std::string& cid, const AddFlags& f);
int RunStat(const Global& g);

// The context of a command bounded by --timeout: its deadline is `seconds`
// from now, and every request of the command runs under it, so the bound
// covers the add (or replace) as well as the waiting.
struct Deadline {
  explicit Deadline(double seconds);
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  double seconds;
  Context ctx;
  CancelFunc cancel;
};

// Waits until each request ends "pinned" or "failed" or the deadline
// passes (WaitPinned), writing each one's last status as it ends. The exit
// status of wait.
int WaitFor(const Global& g, const Client& c, const std::vector<std::string>& ids,
            const Deadline& deadline);
// The same for the pins an add or a replace answered with.
int WaitFor(const Global& g, const Client& c, const std::vector<PinStatusView>& pins,
            const Deadline& deadline);

}  // namespace varnolt::cli
