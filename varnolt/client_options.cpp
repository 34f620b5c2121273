// The client's additions beside the four operations: checking options,
// counting, the name-match listing option, and clients built with options
// (time-out and retries through the transport's retrying client, CA file,
// body limit, stall and connect time-outs, User-Agent suffix).
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "varnolt/base/format.hpp"
#include "varnolt/client.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/retry.hpp"

namespace varnolt {

LsOption pinLsOpts::FilterMatch(std::string match) const {
  return [match = std::move(match)](lsSettings& s) -> Result<void> {
    if (match != "exact" && match != "iexact" && match != "partial" && match != "ipartial") {
      return Fail(Errorf("match must be exact, iexact, partial or ipartial, not %q", match));
    }
    s.match = match;
    return {};
  };
}

Result<void> CheckLsOptions(const std::vector<LsOption>& opts) {
  lsSettings settings;
  for (const auto& opt : opts) {
    if (auto ok = opt(settings); !ok) return Fail(ok.error());
  }
  return {};
}

Result<void> CheckAddOptions(const std::vector<AddOption>& opts) {
  addSettings settings;
  for (const auto& opt : opts) {
    if (auto ok = opt(settings); !ok) return Fail(ok.error());
  }
  return {};
}

Result<std::int32_t> Client::Count(const Context& ctx, std::vector<LsOption> opts) const {
  lsSettings settings;
  for (const auto& opt : opts) {
    if (auto ok = opt(settings); !ok) return Fail(ok.error());
  }
  settings.limit = 1;
  auto page = lsInternal(*client, ctx, settings);
  if (!page) return Fail(page.error());
  return page->GetCount();
}

// --- clients with options --------------------------------------------------------

std::optional<openapi::HttpClientOptions> httpClientOptions(const ClientOptions& options) {
  const openapi::HttpClientOptions defaults;
  if (options.CAFile.empty() && options.MaxBodySize == defaults.MaxBodySize &&
      options.StallTimeout == defaults.StallTimeout &&
      options.ConnectTimeout == defaults.ConnectTimeout) {
    return std::nullopt;
  }
  return openapi::HttpClientOptions{.CAFile = options.CAFile,
                                    .MaxBodySize = options.MaxBodySize,
                                    .StallTimeout = options.StallTimeout,
                                    .ConnectTimeout = options.ConnectTimeout};
}

Client NewClientWithOptions(std::string url, std::string bearerToken, ClientOptions options) {
  auto config = openapi::NewConfiguration();
  config->UserAgent = std::string(UserAgent);
  if (!options.UserAgentSuffix.empty()) config->UserAgent += " " + options.UserAgentSuffix;
  config->AddDefaultHeader("Authorization", Sprintf("Bearer %s", bearerToken));
  config->Servers = openapi::ServerConfigurations{
      openapi::ServerConfiguration{.URL = std::move(url), .Description = "", .Variables = {}}};

  std::shared_ptr<openapi::HttpClient> http = openapi::DefaultHttpClient();
  if (auto own = httpClientOptions(options)) http = openapi::NewHttpClient(std::move(*own));
  if (options.RequestTimeout > std::chrono::milliseconds(0) || options.Retries > 0) {
    http = openapi::NewRetryingHttpClient(
        std::move(http), openapi::RetryOptions{.RequestTimeout = options.RequestTimeout,
                                               .Retries = options.Retries,
                                               .Backoff = options.Backoff,
                                               .MaxBackoff = options.MaxBackoff,
                                               .MaxRetryAfter = options.MaxRetryAfter});
  }
  config->HTTPClient = std::move(http);
  return Client(openapi::NewAPIClient(std::move(config)));
}

}  // namespace varnolt
