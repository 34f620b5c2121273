// The two ways of an exchange (http.hpp): each in terms of the other, so
// that a client implements the one that suits it.
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/internal/awaited.hpp"

namespace varnolt::openapi {

const Error& ErrNotSent() {
  static const Error err("not sent: the work was stopped");
  return err;
}

HttpResult HttpClient::Do(const HttpRequest& req) {
  http_detail::Awaited w;
  Start(req, w.Completion());
  return w.Wait();
}

void HttpClient::Start(const HttpRequest& req, Completion done) { done(Do(req)); }

void HttpClient::After(const Context& ctx, std::chrono::nanoseconds delay, Task task) {
  (void)SleepFor(ctx, delay);
  task();
}

}  // namespace varnolt::openapi
