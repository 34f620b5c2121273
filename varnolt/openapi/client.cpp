/*
 * Turns an endpoint's parameters into an HttpRequest and passes it to the configured HTTP client,
 * with the media type, body and error rules this needs. prepareRequest settles the content type
 * and body first, since both can add to the header parameters, then the URL, and the header last.
 * callAPI sends the result and, in debug mode, logs masked copies of what went out and came back.
 * Both read the Configuration the client shares at the time of the call. The state kept between
 * requests here is a small per-thread store of finished headers.
 */
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/process_log.hpp"
#include "varnolt/openapi/internal/extras.hpp"
#include "varnolt/openapi/internal/pipeline.hpp"

namespace varnolt::openapi {

namespace {

// Whether `text` at `at` starts with `word` (lower case), in any case.
bool HasWordAt(std::string_view text, std::size_t at, std::string_view word) {
  // The first test guards the second: with `at` past the end, the unsigned subtraction would wrap
  // to a huge length and the loop would read out of bounds.
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii::ToLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Where "application/" or "text/" ends when one starts at `at`, else npos.
std::size_t AfterMediaPrefix(std::string_view text, std::size_t at) {
  if (HasWordAt(text, at, "application/")) return at + 12;
  if (HasWordAt(text, at, "text/")) return at + 5;
  return std::string_view::npos;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a zero byte passes the test above
    // and has to be refused by itself.
    if (!ok || c == 0) return false;
  }
  return true;
}

// Credentials never reach the log: the scheme word stays, the rest goes.
std::string Mask(std::string_view value) {
  auto space = value.find(' ');
  // Without a space no part can be told to be a scheme, so the whole value is hidden; "Bearer abc"
  // becomes "Bearer ********".
  if (space == std::string_view::npos) return "********";
  return std::string(value.substr(0, space)) + " ********";
}

// A URL that a reply points to may carry a password as well.
void MaskCredentials(HttpHeader& header) {
  for (auto& field : header.Raw()) {
    if (field.name == "Authorization" || field.name == "Proxy-Authorization") {
      field.value = Mask(field.value);
    } else if (field.name == "Location" || field.name == "Content-Location") {
      field.value = RedactURL(field.value);
    }
  }
}

}  // namespace

// --- the transport error ----------------------------------------------------------

ErrorCode CodeOf(int status, std::string_view reason) {
  const std::string upper = ascii::ToUpper(reason);
  if (status == 401 || status == 403) return ErrorCode::kKeyRefused;
  if (status == 404) return ErrorCode::kNotFound;
  if (status == 429) return ErrorCode::kRateLimited;
  // The proxy's refusal: the service was not reached.
  if (status == 407) return ErrorCode::kConnection;
  if (status == 408) return ErrorCode::kTimeout;
  // Tested before the general ranges, so the reason can turn a 400 or even a 503 into kQuota. The
  // statuses decided above keep their kind whatever the reason: a 403 that mentions a quota stays
  // kKeyRefused.
  if (status == 402 || status == 409 ||
      (status >= 400 &&
       (upper.find("FUNDS") != std::string::npos || upper.find("QUOTA") != std::string::npos))) {
    return ErrorCode::kQuota;
  }
  if (status >= 400 && status < 500) return ErrorCode::kBadRequest;
  if (status >= 500 && status < 600) return ErrorCode::kServiceFault;
  return ErrorCode::kOther;
}

// Without a decoded model the reason is empty and the status alone decides; status zero gives
// kOther.
varnolt::Error GenericOpenAPIError::ToError() const {
  return ToError(CodeOf(
      statusCode, model ? std::string_view(model->GetError().GetReason()) : std::string_view()));
}

// --- media types ----------------------------------------------------------------

bool jsonCheck(std::string_view t) {
  // Tries every position, so a media type counts wherever it stands in the text. Only the start of
  // the subtype is compared, which lets "application/json; charset=utf-8" pass.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (char c = ascii::ToLower(t[i]); c != 'a' && c != 't') continue;
    std::size_t j = AfterMediaPrefix(t, i);
    if (j == std::string_view::npos) continue;
    if (HasWordAt(t, j, "json")) return true;
    if (HasWordAt(t, j, "vnd.")) {
      // "vnd." then one or more bytes other than ";" then "+json".
      std::size_t from = j + 4;
      std::size_t semi = t.find(';', from);
      // The span ends at the semicolon so that a "+json" inside a parameter does not count. For
      // "application/vnd.api+json" it is "api+json" and matches at k = 3; "vnd.+json" fails
      // because k starts at 1.
      std::string_view span = t.substr(from, semi == std::string_view::npos ? t.npos : semi - from);
      for (std::size_t k = 1; k + 5 <= span.size(); ++k) {
        if (span[k] == '+' && HasWordAt(span, k, "+json")) return true;
      }
    }
  }
  return false;
}

// Only a subtype that begins with "xml" counts, as in "text/xml; charset=utf-8"; there is no
// suffix form as in jsonCheck.
bool xmlCheck(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (char c = ascii::ToLower(t[i]); c != 'a' && c != 't') continue;
    std::size_t j = AfterMediaPrefix(t, i);
    if (j != std::string_view::npos && HasWordAt(t, j, "xml")) return true;
  }
  return false;
}

// --- bodies ----------------------------------------------------------------------

Result<std::string> setBody(const PostBody& body, std::string_view contentType) {
  Result<std::string> buf;
  if (body.IsValue() && jsonCheck(contentType)) {
    // The model writers escape "<", ">" and "&" already; one line break
    // ends the document.
    buf = body.WriteJSON();
    if (buf) buf->push_back('\n');
  } else {
    buf = setOtherBody(body, contentType);
  }
  if (!buf) return Fail(buf.error());
  // An empty encoding counts as a failure. The JSON branch cannot end here, as its line break
  // makes the text at least one byte long.
  if (buf->empty()) return Fail(Sprintf("Invalid body type %s\n", contentType));
  return buf;
}

std::string detectContentType(const PostBody& body) {
  switch (body.kind()) {
    case PostBody::Kind::Record:
    case PostBody::Kind::Map:
    case PostBody::Kind::List:
      // Has to satisfy jsonCheck, since setBody picks the JSON writer by this text.
      return "application/json; charset=utf-8";
    case PostBody::Kind::Text:
    case PostBody::Kind::Scalar:
      return "text/plain; charset=utf-8";
    case PostBody::Kind::Bytes:
      return detectContentTypeOfBytes(body.data());
    case PostBody::Kind::Stream:
      break;
  }
  // A stream is read only by setBody; it is sent as unknown bytes.
  return "application/octet-stream";
}

// --- small helpers ----------------------------------------------------------------

std::string collectionDelimiter(std::string_view collectionFormat) {
  if (collectionFormat == "csv") return ",";
  if (collectionFormat == "ssv") return " ";
  if (collectionFormat == "tsv") return "\t";
  if (collectionFormat == "pipes") return "|";
  // An unknown format gives an empty delimiter, not an error.
  return "";
}

bool contains(const std::vector<std::string>& haystack, std::string_view needle) {
  for (const auto& a : haystack) {
    if (ascii::EqualFold(a, needle)) return true;
  }
  return false;
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
  // JSON, when offered in any letter case, is asked for alone; otherwise the whole list is sent,
  // joined by commas in its given order.
  if (contains(accepts, "application/json")) return "application/json";
  std::string out;
  for (const auto& a : accepts) {
    if (!out.empty()) out.push_back(',');
    out.append(a);
  }
  return out;
}

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return "";
  if (contains(contentTypes, "application/json")) return "application/json";
  // A body has one type, so the first listed is taken where the Accept header would name them all.
  return contentTypes.front();
}

// --- the client ---------------------------------------------------------------------

APIClient::APIClient(Key, std::shared_ptr<Configuration> config)
    : PinsApi(&common), cfg(std::move(config)) {
  // The service holds a plain pointer back to its client. It stays valid because the client cannot
  // be copied and owns the service. PinsApi takes the address of `common` before that member is
  // constructed, which is fine as long as nothing is read through it.
  common.client = this;
}

std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {
  // `cfg` must not be null. The default is written into the shared object, so its other holders
  // see it too.
  if (!cfg->HTTPClient) cfg->HTTPClient = DefaultHttpClient();
  return std::make_shared<APIClient>(APIClient::Key{}, std::move(cfg));
}

Result<HttpRequest> prepareRequest(const APIClient& client, const Context& ctx, std::string path,
                                   std::string_view method, const std::optional<PostBody>& postBody,
                                   HeaderParams& headerParams, const Values& queryParams,
                                   const Values& formParams, std::string_view formFileName,
                                   std::string_view fileName, std::string_view fileBytes) {
  const Configuration* cfg = client.GetConfig().get();
  auto header_param = [&](const char* name) -> std::string_view {
    auto it = headerParams.find(name);
    return it == headerParams.end() ? std::string_view() : std::string_view(it->second);
  };

  std::optional<std::string> body;
  if (postBody) {
    std::string contentType(header_param("Content-Type"));
    if (contentType.empty()) {
      contentType = detectContentType(*postBody);
      // Written back to the caller's map, from which build() below takes the header; otherwise the
      // body would go out without its detected type.
      headerParams["Content-Type"] = contentType;
    }
    auto b = setBody(*postBody, contentType);
    if (!b) return Fail(b.error());
    body = std::move(*b);
  }

  // Forms and files: no pins endpoint sends any.
  if (!formParams.empty() || !fileBytes.empty()) {
    if (auto ok = setFormBody(body, headerParams, formParams, formFileName, fileName, fileBytes);
        !ok) {
      return Fail(ok.error());
    }
  }

  HttpRequest req;
  // Holds only when nothing below would change the URL: no host or scheme to override, no
  // parameters to merge.
  if (cfg->Host.empty() && cfg->Scheme.empty() && queryParams.empty() && IsPlainURL(path)) {
    // Parsing and writing it again would give the same text.
    req.URL = std::move(path);
  } else {
    auto url = ParseURL(path);
    if (!url) return Fail(url.error());
    if (!cfg->Host.empty()) url->Host = cfg->Host;
    if (!cfg->Scheme.empty()) url->Scheme = cfg->Scheme;

    // The query is always rebuilt: what the path carried, then the
    // parameters, sorted by key and escaped afresh.
    if (!url->RawQuery.empty() || !queryParams.empty()) {
      Values query = ParseQuery(url->RawQuery);
      for (const auto& [key, values] : queryParams) {
        auto& list = query[key];
        // Parameters are appended to the values of the path, not put in their place: "a=1" in the
        // path with a=2 here sends both.
        list.insert(list.end(), values.begin(), values.end());
      }
      url->RawQuery = EncodeQuery(query);
    }
    req.URL = url->String();
  }

  if (!ValidMethod(method)) return Fail(Sprintf("invalid method %q", method));
  req.Method = std::string(method);
  req.Body = std::move(body);

  auto build = [&](HttpHeader& header) -> Result<void> {
    for (const auto& [name, value] : headerParams) header.Set(name, value);
    header.Add("User-Agent", cfg->UserAgent);
    if (auto ok = applyContextAuth(ctx, header); !ok) return ok;
    for (const auto& [name, value] : cfg->DefaultHeader) header.Add(name, value);
    return {};
  };
  req.Ctx = ctx;
  // A header with credentials from the Context is built afresh and never stored. The store's key
  // does not include the Context, so a stored one could be sent with another caller's request.
  if (hasContextAuth(ctx)) {
    if (auto ok = build(req.Header); !ok) return Fail(ok.error());
    return req;
  }
  // Requests mostly carry one of a few header sets, the same from one to
  // the next: each thread keeps the last two it made, in storage that the
  // requests share, so that a request copies no text of its header.
  struct madeSet {
    HeaderParams params;
    std::string agent;
    std::map<std::string, std::string> defaults;
    HttpHeader header;
  };
  thread_local std::array<std::optional<madeSet>, 2> made;
  for (auto& m : made) {
    // These three are all that build() reads when the Context carries no credentials. They are
    // compared by value, so a changed agent or default header misses and is built anew.
    if (m && m->params == headerParams && m->agent == cfg->UserAgent &&
        m->defaults == cfg->DefaultHeader) {
      req.Header = m->header;
      return req;
    }
  }
  if (auto ok = build(req.Header); !ok) return Fail(ok.error());
  // Comes before the copy into made[0], so that the stored header and this request use the same
  // storage.
  req.Header.Share();
  // The older set is dropped by age of making, not of use: after making A, then B, then reusing A,
  // a new set C pushes A out.
  made[1] = std::move(made[0]);
  made[0] = madeSet{headerParams, cfg->UserAgent, cfg->DefaultHeader, req.Header};
  return req;
}

HttpResult callAPI(const APIClient& client, const HttpRequest& request) {
  const Configuration* cfg = client.GetConfig().get();
  if (cfg->Debug) {
    // Masking works on a copy; the request sent below keeps its real credentials.
    HttpRequest shown = request;
    MaskCredentials(shown.Header);
    auto dump = DumpRequestOut(shown);
    // In debug mode a request that cannot be dumped is not sent at all.
    if (!dump) return HttpResult{std::nullopt, dump.error()};
    ProcessLog(Sprintf("\n%s\n", *dump));
  }
  // NewAPIClient fills in a client, but the shared configuration may have lost it since.
  const std::shared_ptr<HttpClient>& http = cfg->HTTPClient ? cfg->HTTPClient : DefaultHttpClient();
  HttpResult result = http->Do(request);
  if (result.error) return result;
  if (cfg->Debug && result.response) {
    HttpResponse shown = *result.response;
    MaskCredentials(shown.Header);
    auto dump = DumpResponse(shown);
    // The reply did arrive, so it is returned together with the dump's error; a caller can find
    // both set.
    if (!dump) return HttpResult{std::move(result.response), dump.error()};
    ProcessLog(Sprintf("\n%s\n", *dump));
  }
  return result;
}

}  // namespace varnolt::openapi
