// The listing's read-ahead and cursor guess (internal/read_ahead.hpp).
#include "varnolt/internal/read_ahead.hpp"

#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

namespace varnolt {

std::int64_t TimeGrain(const Time& t) {
  std::int64_t n = t.Nanosecond();
  if (n == 0) return 1'000'000'000;
  std::int64_t grain = 1;
  while (n % (grain * 10) == 0) grain *= 10;
  return grain;
}

std::int64_t GrainWith(std::int64_t grain, const Time& t) {
  return t.Nanosecond() % grain != 0 ? TimeGrain(t) : grain;
}

std::optional<Time> LikelyCursor(std::string_view body, std::int32_t limit, std::int64_t grain,
                                 const std::optional<Time>& callerBefore) {
  constexpr std::string_view kCount = "\"count\":";
  constexpr std::string_view kCreated = "\"created\":\"";
  const auto c = body.find(kCount);
  if (c == std::string_view::npos) return std::nullopt;
  std::int64_t count = 0;
  const char* digits = body.data() + c + kCount.size();
  if (std::from_chars(digits, body.data() + body.size(), count).ec != std::errc() ||
      count <= limit) {
    return std::nullopt;
  }
  const auto at = body.rfind(kCreated);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = body.substr(at + kCreated.size());
  auto last = Time::ParseRFC3339(rest.substr(0, rest.find('"')));
  if (!last) return std::nullopt;
  Time next = *last + std::chrono::nanoseconds(GrainWith(grain, *last));
  if (callerBefore && *callerBefore < next) next = *callerBefore;
  return next;
}

ReadAhead::~ReadAhead() {
  Drop();
  if (!thread_.joinable()) return;
  requests_->Close();
  thread_.join();
}

void ReadAhead::Send(PageKey key, openapi::HttpRequest req, CancelFunc cancel) {
  Drop();
  if (!thread_.joinable()) {
    requests_ = std::make_shared<Channel<openapi::HttpRequest>>(1);
    replies_ = std::make_shared<Channel<openapi::HttpResult>>(1);
    thread_ = std::thread([call = call_, requests = requests_, replies = replies_] {
      while (auto r = requests->Receive()) replies->Send(call(*r));
    });
  }
  pending_.emplace(pending{std::move(key), std::move(cancel)});
  requests_->Send(std::move(req));
}

std::optional<openapi::HttpResult> ReadAhead::Take(const PageKey& key) {
  if (!pending_ || pending_->key != key) {
    Drop();
    return std::nullopt;
  }
  pending_.reset();
  return *replies_->Receive();
}

void ReadAhead::Drop() {
  if (!pending_) return;
  pending_->cancel();
  (void)replies_->Receive();
  pending_.reset();
}

}  // namespace varnolt
