// The HTTP client over libcurl (DefaultHttpClient, NewHttpClient): a pool
// of easy handles, each in a multi handle of its own that keeps its
// connections, and one exchange at a time on each.
#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/internal/curl_easy.hpp"

namespace varnolt::openapi {

namespace {

using curl_detail::ConfigureEasy;
using curl_detail::CurlEasy;
using curl_detail::Failed;
using curl_detail::InitCurlOnce;
using curl_detail::Proxies;
using curl_detail::RunEnd;

// An easy handle in its own multi handle. The multi keeps the connection
// cache, and lets the exchange wait in curl_multi_poll, which a
// cancellation interrupts with curl_multi_wakeup from any thread.
class EasyHandle : public CurlEasy {
 public:
  EasyHandle() : multi_(curl_multi_init()) {}
  ~EasyHandle() { curl_multi_cleanup(multi_); }

  // Runs the exchange until it ends or the request's Context is done.
  RunEnd Run(const Context& ctx);

 private:
  CURLM* const multi_;
};

RunEnd EasyHandle::Run(const Context& ctx) {
  CancelRegistration wake;
  if (ctx.Done().stop_possible()) {
    CURLM* m = multi_;
    wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
  }
  RunEnd end;
  curl_multi_add_handle(multi_, easy());
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      end.rc = CURLE_FAILED_INIT;
      SetErrorText(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy()) end.rc = msg->data.result;
      }
      break;
    }
    if (ctx.IsDone()) {
      end.cancelled = true;
      break;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (ctx.IsDone()) {
      end.cancelled = true;
      break;
    }
  }
  // Removing a handle in the middle of an exchange aborts it and closes
  // its connection; after a complete one the connection stays cached.
  curl_multi_remove_handle(multi_, easy());
  return end;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options = {})
      : proxies_(Proxies::FromEnvironment()), options_(std::move(options)) {
    InitCurlOnce();
    share_ = curl_share_init();
    // DNS answers and TLS sessions are shared by every handle; connections
    // stay with their handle's own multi, which libcurl does not let
    // threads share.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override {
    // The handles use the share.
    idle_.clear();
    curl_share_cleanup(share_);
  }

  HttpResult Do(const HttpRequest& req) override;

  void CloseIdleConnections() override {
    std::vector<std::unique_ptr<EasyHandle>> idle;
    {
      std::lock_guard guard(pool_mu_);
      idle.swap(idle_);
    }
    // They end here, outside the lock.
  }

 private:
  // A handle taken from the pool for one exchange, and given back when the
  // exchange is done with it.
  class Lease {
   public:
    Lease(CurlClient& client, std::unique_ptr<EasyHandle> handle)
        : client_(client), handle_(std::move(handle)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { client_.Release(std::move(handle_)); }
    EasyHandle* operator->() const noexcept { return handle_.get(); }

   private:
    CurlClient& client_;
    std::unique_ptr<EasyHandle> handle_;
  };

  // One exchange. With `location`, redirects are not followed: the place a
  // 3xx reply points to is stored there.
  HttpResult Send(const HttpRequest& req, std::string* location);

  // Idle handles kept for reuse; the most recently used comes back first,
  // so sequential requests find their kept-alive connection.
  static constexpr std::size_t kMaxIdle = 32;

  Lease Acquire() {
    {
      std::lock_guard guard(pool_mu_);
      if (!idle_.empty()) {
        std::unique_ptr<EasyHandle> h = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(h));
      }
    }
    auto h = std::make_unique<EasyHandle>();
    ConfigureEasy(h->easy(), options_, proxies_, share_);
    return Lease(*this, std::move(h));
  }

  void Release(std::unique_ptr<EasyHandle> h) {
    {
      std::lock_guard guard(pool_mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(h));
        return;
      }
    }
    // The pool is full: the handle and its connections end here, outside
    // the lock.
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->share_mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->share_mu_[Slot(data)].unlock();
  }
  static std::size_t Slot(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kSlots ? i : 0;
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  const Proxies proxies_;
  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> share_mu_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<EasyHandle>> idle_;
};

HttpResult CurlClient::Do(const HttpRequest& req) {
  // libcurl's redirects turn a POST into a GET on 301, 302 and 303, and a
  // request with a body loses it: such requests are followed here, and only
  // where method and body stay as they are.
  std::vector<HttpRedirect> before;
  if (curl_detail::CurlFollows(req)) {
    HttpResult r = Send(req, nullptr);
    curl_detail::Chained(r, req, std::move(before), proxies_);
    return r;
  }
  std::string location;
  HttpResult r = Send(req, &location);
  for (int followed = 0;; ++followed) {
    auto hop = curl_detail::NextHop(req, r, std::move(location), followed);
    if (!hop) {
      curl_detail::Chained(r, req, std::move(before), proxies_);
      return r;
    }
    before.push_back(curl_detail::Hop(r, *hop, proxies_));
    location.clear();
    r = Send(*hop, &location);
  }
}

HttpResult CurlClient::Send(const HttpRequest& req, std::string* location) {
  if (auto err = req.Ctx.Err()) return Failed(req, *err);
  // The lease gives the handle back once the result is built: the record
  // is read by then, so another exchange may have it. The body buffer must
  // outlive the handle's use of it; the next request that is not a plain
  // GET sets its own.
  Lease h = Acquire();
  if (auto refused = h->Refused(req)) return std::move(*refused);
  if (auto refused = h->PrepareHeaderLines(req)) return Failed(req, *refused);
  h->PrepareExchange(req, options_.MaxBodySize, options_.StallTimeout, options_.MinSpeed);
  h->SetMethodAndBody(req, location == nullptr);
  const RunEnd end = h->Run(req.Ctx);
  return h->ReadOutcome(req, end, location, proxies_);
}

}  // namespace

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>();
  return client;
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace varnolt::openapi