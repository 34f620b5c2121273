// The caller's handle on one pinning service: listing (streamed, collected,
// or as a range, listing.hpp), add, status and delete, with every transport
// failure worded in the client's own terms and results handed out as
// read-only views (model.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/listing.hpp"
#include "varnolt/model.hpp"
#include "varnolt/multiaddr/interface.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/retry.hpp"
#include "varnolt/openapi/trace.hpp"

namespace varnolt {

namespace openapi {
class APIClient;
class Pacer;
}  // namespace openapi

// The User-Agent of every request the client layer makes.
inline constexpr std::string_view UserAgent = "varnolt";
// The page size asked for when the caller sets no limit.
inline constexpr std::int32_t defaultLimit = 10;
// The largest page the pinning API allows.
inline constexpr std::int32_t recordLimit = 1000;
// The longest pin name, in bytes of its UTF-8 text.
inline constexpr std::size_t maxNameSize = 255;
// The most CIDs one listing may filter by.
inline constexpr std::size_t maxCidFilter = 10;

// --- listing options ---------------------------------------------------------

// What a listing's options set; callers make options with LsOpts and never
// see its fields.
struct lsSettings;

using LsOption = std::function<Result<void>(lsSettings&)>;

// The constructors of listing options, as `LsOpts.FilterStatus(...)`. Each
// option checks its value when it is applied and fails with a message that
// names the problem.
struct pinLsOpts {
  // Pins of any of these CIDs (at most maxCidFilter, none undefined).
  LsOption FilterCids(std::vector<cid::Cid> cids) const;
  // Pins with exactly this name (at most maxNameSize bytes).
  LsOption FilterName(std::string name) const;
  // Pins in any of these statuses (the four known ones only).
  LsOption FilterStatus(std::vector<Status> statuses) const;
  // Pins created before / after this time (years 0 to 9999).
  LsOption FilterBefore(Time t) const;
  LsOption FilterAfter(Time t) const;
  // Pins per page, 1 to recordLimit.
  LsOption Limit(std::int32_t limit) const;
  // Pins whose meta holds every one of these entries.
  LsOption FilterMeta(StringMap meta) const;
  // How the name filter compares: "exact", "iexact" (either letter case),
  // "partial" (the name holds it) or "ipartial".
  LsOption FilterMatch(std::string match) const;
};
inline constexpr pinLsOpts LsOpts{};

// Applies the options as a listing would, and sends nothing: the first
// option that fails gives its error, as Ls would.
[[nodiscard]] Result<void> CheckLsOptions(const std::vector<LsOption>& opts);

// --- add options -------------------------------------------------------------

// What the options of an add or a replace set; callers make options with
// PinOpts and never see its fields.
struct addSettings;

using AddOption = std::function<Result<void>(addSettings&)>;

struct pinAddOpts {
  // The pin's name; fails when applied if longer than maxNameSize bytes.
  AddOption WithName(std::string name) const;
  // Peers that already hold the content.
  AddOption WithOrigins(std::vector<std::shared_ptr<const multiaddr::Multiaddr>> origins) const;
  // Free-form entries stored with the pin.
  AddOption WithMeta(StringMap meta) const;
};
inline constexpr pinAddOpts PinOpts{};

// Applies the options as an add would, and sends nothing: the first option
// that fails gives its error, as Add would.
[[nodiscard]] Result<void> CheckAddOptions(const std::vector<AddOption>& opts);

// --- the client --------------------------------------------------------------

struct ClientOptions;

// The record of one HTTP exchange that ClientOptions::Trace receives.
using HttpTrace = openapi::HttpTrace;
using HttpTraceFunc = openapi::TraceFunc;

// Every request id goes through CheckRequestID before anything is sent, and
// every pin status a service answers with through a check of its own: one
// without a request id or a known status, or no pin status at all (an empty
// body, a JSON array), fails with "remote pinning service returned an
// incomplete pin status: <what is missing>" instead of giving a view with
// empty fields.
class Client {
 public:
  // Streams every pin status matching the options; returns at once.
  //
  // A listing checks each page against the rules it relies on: pins newest
  // first, inside the filters asked, and a page shorter than asked the last
  // one. It hands on every matching pin once, or fails saying what the
  // service did; it never ends without an error having left out a pin that
  // a request could have shown. A service that lists oldest first is paged
  // the other way (`after`), one in no order by windows of time, one that
  // caps or cuts pages is paged on until a page brings nothing new, and one
  // that ignores a time filter is asked for one page of recordLimit; pins
  // outside a status, cid, name or meta filter fail the listing ("remote
  // pinning service ignores the status filter: it listed a queued pin when
  // pinned was asked") before any pin of that page is handed on. What it
  // got past is in the listing's report (ListingReport), a count that was
  // too high included. It remembers every request id it delivered and hands
  // on none twice; when pages keep bringing only those (after the larger
  // pages that get past pins sharing one creation time), it ends with
  // "remote pinning service returned only pins listed before, ...". A pin
  // whose request id CheckRequestID refuses is not handed on, and the
  // listing then ends with "remote pinning service listed an unusable pin
  // request: invalid request id %q" after the rest.
  LsStream Ls(const Context& ctx, std::vector<LsOption> opts = {}) const;
  // The same listing, handed over a page at a time (see LsPageStream).
  LsPageStream LsPages(const Context& ctx, std::vector<LsOption> opts = {}) const;
  // The whole listing, collected.
  LsSyncResult LsSync(const Context& ctx, std::vector<LsOption> opts = {}) const;
  // The listing as a range (see PinListing).
  PinListing List(const Context& ctx, std::vector<LsOption> opts = {}) const;
  // The listing as a range with its error as the last element (see
  // PinResults).
  PinResults ListResults(const Context& ctx, std::vector<LsOption> opts = {}) const;

  // Asks the service to pin `cid`. An answer that names another CID fails
  // ("the service answered for another CID: ..."); the same codec and
  // multihash in another base or version is the same CID. Replace checks
  // the same, GetStatusByID that the answer is for `pinID`.
  [[nodiscard]] Result<PinStatusView> Add(const Context& ctx, const cid::Cid& cid,
                                          std::vector<AddOption> opts = {}) const;
  // The current status of the pin request `pinID`.
  [[nodiscard]] Result<PinStatusView> GetStatusByID(const Context& ctx,
                                                    std::string_view pinID) const;
  // Removes the pin request `pinID`. A 404 that answers a retry after an
  // attempt that got no answer at all fails with an error that
  // Is(ErrAlreadyRemoved()).
  [[nodiscard]] Result<void> DeleteByID(const Context& ctx, std::string_view pinID) const;

  // Replaces the pin request `pinID` by a new one for `cid` with the given
  // options; the service drops the old request and answers with the new
  // one's status (which has a new request id).
  [[nodiscard]] Result<PinStatusView> Replace(const Context& ctx, std::string_view pinID,
                                              const cid::Cid& cid,
                                              std::vector<AddOption> opts = {}) const;
  // How many pin requests match the listing options, from one request for
  // a page of one.
  [[nodiscard]] Result<std::int32_t> Count(const Context& ctx,
                                           std::vector<LsOption> opts = {}) const;

 private:
  friend Client NewClientWithOptions(std::string url, std::string bearerToken,
                                     ClientOptions options);
  friend class BulkAdder;
  friend class BulkRemover;
  // The one door to the members below for the library's own units
  // (varnolt/internal/client.hpp).
  friend struct ClientAccess;
  Client(std::shared_ptr<const openapi::APIClient> client,
         std::shared_ptr<const ClientOptions> options, std::shared_ptr<openapi::Pacer> pacer)
      : client(std::move(client)), options(std::move(options)), pacer(std::move(pacer)) {}

  // Shared with the producers of running listings, which may outlive a copy
  // of the Client that started them.
  std::shared_ptr<const openapi::APIClient> client;
  // What the client was made with, for the bulk engine's layers.
  std::shared_ptr<const ClientOptions> options;
  // The pace of every request of the client, the bulk engine's included.
  std::shared_ptr<openapi::Pacer> pacer;
};

// A client of the service at `url` (used unchanged as the only server) that
// sends `bearerToken` as "Authorization: Bearer <token>" and the User-Agent
// "varnolt": NewClientWithOptions with the default options. Checks nothing
// and sends nothing.
Client NewClient(std::string url, std::string bearerToken);

// What NewClientWithOptions adds to NewClient. The defaults are NewClient's
// behaviour: no time-out, no retry, the system's certificate authorities,
// the User-Agent "varnolt".
//
// It is made of the transport's options and the request layer's, with
// their fields, defaults and meanings as those types give them
// (openapi/http.hpp, openapi/retry.hpp): CAFile, MaxBodySize, StallTimeout,
// MinSpeed and ConnectTimeout from the first; RequestTimeout, Retries,
// Backoff, MaxBackoff and MaxRetryAfter from the second. What the client
// adds to them:
// - the adds and removals of BulkAdder and BulkRemover take at most 1 MiB
//   of reply whatever MaxBodySize says;
// - every request of a client keeps to one pace, learned from the
//   service's refusals and rate-limit fields, and bulk work (bulk.hpp)
//   waits refusals out for as long as its Context allows: OutwaitLimits is
//   the client's to set, and what is given here is not read.
struct ClientOptions : openapi::HttpClientOptions, openapi::RetryOptions {
  // Added to the User-Agent after a blank ("varnolt <suffix>") when not
  // empty.
  std::string UserAgentSuffix;
  // Called once for every HTTP exchange (each attempt of a retried
  // request), after it ended, from the thread that made it: a record with
  // the URL's password and the Authorization value masked. None when
  // empty.
  HttpTraceFunc Trace;
};

// A client as NewClient makes it, with the options above. Builds an HTTP
// client of its own when the options need one (a CA file, a body limit, a
// stall or connect time-out other than the default); otherwise it shares
// the process-wide one. Checks nothing and sends nothing.
Client NewClientWithOptions(std::string url, std::string bearerToken, ClientOptions options);

// What DeleteByID fails with when only a retry after an unanswered attempt
// was told "not found": the request is gone, most likely removed by the
// attempt whose answer was lost. The error's text is this one's, then ": "
// and the service's 404 as httperr words it; Is(ErrAlreadyRemoved()) holds.
// Callers that only want the request gone treat it as success.
[[nodiscard]] const Error& ErrAlreadyRemoved();

// What a service answered when it refused a request: the reply's status
// and, when its body was the API's error record, the reason and details.
struct ServiceFailure {
  int Status = 0;
  std::string Reason;   // empty without an error record
  std::string Details;  // empty when the record has none
  bool HasDetails = false;
};

// The service's answer along the chain of an error the client returned,
// or absent when no reply of 300 or above stands behind it (no connection,
// a time-out, a reply that was no usable pin status).
std::optional<ServiceFailure> FailureOf(const Error& err);

// Whether `requestID` can stand as the last element of a request's path:
// the empty id, "." and ".." would name the collection or its parent once
// the URL is resolved, so they fail with "invalid request id %q". Every
// other text is escaped and goes as it is.
[[nodiscard]] Result<void> CheckRequestID(std::string_view requestID);

// The program's start-up, each library before the layers that use it: the
// CID codec tables, the multiaddress registry, the transport's media-type
// expressions, the logging setup from the environment, and last the client
// layer's logger. A failure stops the program with its message. Every step
// also happens on first use, so library callers may skip this.
void StartUp();

}  // namespace varnolt
