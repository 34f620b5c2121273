// The HTTP face of varnolt-sim: the pinning service API's four operations
// over a Store, with bearer authentication, a rate limit and fault
// injection, answering the sim's own HttpRequest (the server is
// sim/server.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sim/http.hpp"
#include "sim/rate_limit.hpp"
#include "sim/store.hpp"
#include "varnolt/base/error.hpp"

namespace varnolt::sim {

enum class ListOrder { kNewest, kOldest, kRandom };

// How the service bends the API's rules on purpose, as real services do,
// for the checks of a client that must notice.
struct Deviations {
  bool count_page = false;  // a listing's count is its page's length
  // Parameters of GET /pins left unread, as if not sent: of kListFilters.
  std::vector<std::string> ignored_filters;
  std::size_t page_cap = 0;  // pages at most this long whatever limit asks; 0: none
  // Newest: the API's order. Oldest: the oldest matches, oldest first.
  // Random: any matches in any order, drawn anew each time.
  ListOrder order = ListOrder::kNewest;
  bool drop_names = false;  // pins are kept without their name
  bool drop_meta = false;   // pins are kept without their meta
};

// The filters of GET /pins a service may ignore.
inline constexpr std::string_view kListFilters[] = {"status", "cid",   "name", "match",
                                                    "before", "after", "meta"};

struct ServiceOptions {
  std::optional<std::string> token;    // absent: no authentication
  std::vector<std::string> delegates;  // multiaddresses, checked by the caller
  std::vector<std::string> fail_cids;  // pins of these end "failed"
  double fail_rate = 0;                // fraction of requests answered 500
  std::uint64_t seed = 0;              // of the --fail-rate draws and the random order
  RateLimitOptions rate_limit;         // rate 0: none
  Deviations deviations;
  StoreOptions store;
};

// The binary form of a CID text, or why it is not one.
Result<std::string> CidKey(std::string_view text);
// Whether `text` is a valid multiaddress.
Result<void> CheckMultiaddr(std::string_view text);

class Service {
 public:
  // Fails when a --fail-cid value is not a CID.
  static Result<std::unique_ptr<Service>> New(ServiceOptions options);

  // Answers one request; safe from many threads at once.
  HttpResponse Handle(const HttpRequest& req);
  // The Failure body every error carries, also those of the server itself.
  static HttpResponse Failure(int status, std::string details);

  Store& store() { return store_; }
  // Pins `n` CIDs created in the past, already pinned; for measuring.
  void Preload(std::size_t n);

 private:
  explicit Service(ServiceOptions options);

  // A listing's page and count, bent as the deviations say.
  std::expected<QueryResult, std::string> List(const QueryParams& params);
  // The answer to a request with the key, within its rate limit.
  HttpResponse Admitted(const HttpRequest& req, std::string_view method, bool listing,
                        const std::optional<std::string>& id_text);
  bool Authorized(std::string_view header) const;
  bool InjectFault();
  bool Fails(const std::string& cid_key) const { return fail_keys_.contains(cid_key); }

  ServiceOptions options_;
  Store store_;
  std::unordered_set<std::string> fail_keys_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
  std::optional<RateLimiter> limiter_;
};

}  // namespace varnolt::sim
