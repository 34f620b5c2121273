// The HTTP face of varnolt-sim: the pinning service API's four operations
// over a Store, with bearer authentication and fault injection, installed on
// a cpp-httplib server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sim/store.hpp"
#include "varnolt/base/error.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varnolt::sim {

struct ServiceOptions {
  std::optional<std::string> token;    // absent: no authentication
  std::vector<std::string> delegates;  // multiaddresses, checked by the caller
  std::vector<std::string> fail_cids;  // pins of these end "failed"
  std::chrono::milliseconds latency{0};
  double fail_rate = 0;  // fraction of requests answered 500
  std::uint64_t seed = 0;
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

  void Install(httplib::Server& server);
  Store& store() { return store_; }
  // Pins `n` CIDs created in the past, already pinned; for measuring.
  void Preload(std::size_t n);

 private:
  explicit Service(ServiceOptions options);

  // Answers the request itself (401, injected 500) when it must go no further.
  bool Admit(const httplib::Request& req, httplib::Response& res);
  bool Authorized(std::string_view header) const;
  bool InjectFault();
  bool Fails(const std::string& cid_key) const { return fail_keys_.contains(cid_key); }

  ServiceOptions options_;
  Store store_;
  std::unordered_set<std::string> fail_keys_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
};

}  // namespace varnolt::sim
