/*
 * Wraps an HTTP client and passes a record of a finished exchange to a function. Start and Do both
 * note the time, hand the request to the inner client and meet in record, which builds the trace
 * from the request and the result; the caller then gets that result unchanged. Timers and idle
 * connections are left to the inner client. The trace function runs before the caller's
 * completion, because the bodies it sees are views into the request and the result.
 */
#include "varnolt/openapi/trace.hpp"

#include <memory>

#include "varnolt/base/ascii.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

namespace {

// Compared in lower case, since HTTP header names have no case: "COOKIE" matches as "Cookie" does.
bool secret(std::string_view name) {
  const std::string lower = ascii::ToLower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

// "Bearer <token>" -> "Bearer xxxxx": the scheme tells what was sent, the
// rest is the secret.
std::string masked(std::string_view value) {
  const std::size_t blank = value.find(' ');
  // Without a blank, or with one in front, there is no scheme word to keep, so the whole value
  // goes: "abc123" gives "xxxxx".
  if (blank == std::string_view::npos || blank == 0) return "xxxxx";
  return std::string(value.substr(0, blank)) + " xxxxx";
}

HttpTrace::Fields fields(const HttpHeader& header) {
  HttpTrace::Fields out;
  for (const auto& [name, value] : header) {
    out.emplace_back(name, secret(name) ? masked(value) : value);
  }
  return out;
}

class tracingHttpClient final : public HttpClient {
 public:
  tracingHttpClient(std::shared_ptr<HttpClient> inner, TraceFunc trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}

  // The request is kept by reference and must live until its result is recorded. The inner client
  // has to run the callback exactly once, as that is what frees the exchange.
  void Start(const HttpRequest& req, Completion done) override {
    // Carried by the callback of the client below, as one pointer.
    auto* x = new exchange{req, std::move(done), std::chrono::steady_clock::now()};
    inner_->Start(req, [this, x](HttpResult&& r) {
      std::unique_ptr<exchange> own(x);
      record(own->req, r, own->start);
      // The completion is moved out and the exchange freed first, so nothing here still refers to
      // the request while the completion runs.
      Completion done = std::move(own->done);
      own.reset();
      done(std::move(r));
    });
  }

  // Waited for on the caller's thread: no exchange to carry.
  HttpResult Do(const HttpRequest& req) override {
    const auto start = std::chrono::steady_clock::now();
    HttpResult r = inner_->Do(req);
    record(req, r, start);
    return r;
  }

  void After(const Context& ctx, std::chrono::nanoseconds delay, Task task) override {
    inner_->After(ctx, delay, std::move(task));
  }
  bool OwnsTimers() const override { return inner_->OwnsTimers(); }

  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  struct exchange {
    const HttpRequest& req;
    Completion done;
    std::chrono::steady_clock::time_point start;
  };

  void record(const HttpRequest& req, const HttpResult& r,
              std::chrono::steady_clock::time_point start) {
    // Not an exchange: nothing went out.
    if (r.error && !r.Sent && r.error->Is(ErrNotSent())) return;
    HttpTrace t;
    t.Took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    t.Method = req.Method;
    t.URL = RedactURL(req.URL);
    t.Proxy = r.Proxy;
    t.Redirects = r.Redirects;
    t.TLSVersion = r.TLSVersion;
    t.RequestHeader = fields(req.Header);
    if (req.Body) {
      t.RequestBodySize = req.Body->size();
      t.RequestBody = *req.Body;
    }
    // Reply and error are looked at separately, so a result that has both shows both.
    if (r.response) {
      t.StatusCode = r.response->StatusCode;
      t.Proto = r.response->Proto;
      t.ResponseHeader = fields(r.response->Header);
      t.ResponseBodySize = r.response->Body.size();
      t.ResponseBody = r.response->Body;
    }
    if (r.error) t.Error = RedactURL(r.error->Text());
    trace_(t);
  }

  std::shared_ptr<HttpClient> inner_;
  TraceFunc trace_;
};

}  // namespace

std::shared_ptr<HttpClient> NewTracingHttpClient(std::shared_ptr<HttpClient> inner,
                                                 TraceFunc trace) {
  return std::make_shared<tracingHttpClient>(std::move(inner), std::move(trace));
}

}  // namespace varnolt::openapi
