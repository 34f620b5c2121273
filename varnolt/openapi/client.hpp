// The transport client (APIClient) and its request pipeline: building a
// request from an endpoint's pieces, sending it (with debug dumps to the
// process log), decoding reply bodies, and the transport error
// GenericOpenAPIError that every reply of status 300 or above becomes.
// What the pipeline takes but no pins endpoint sends (other body kinds,
// forms and files, authentication from the context) is in extras.hpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/api_pins.hpp"
#include "varnolt/openapi/configuration.hpp"
#include "varnolt/openapi/http.hpp"
#include "varnolt/openapi/model_failure.hpp"

namespace varnolt::openapi {

// The transport error: the reply's body, the error text, and the decoded
// error model when the service sent one. It travels as the payload of an
// Error whose text is Error(); find it with As<GenericOpenAPIError>().
class GenericOpenAPIError {
 public:
  GenericOpenAPIError() = default;
  GenericOpenAPIError(std::string body, std::string error, std::optional<Failure> model = {},
                      int statusCode = 0)
      : body(std::move(body)),
        error(std::move(error)),
        model(std::move(model)),
        statusCode(statusCode) {}

  const std::string& Error() const noexcept { return error; }
  const std::string& Body() const noexcept { return body; }
  const std::optional<Failure>& Model() const noexcept { return model; }
  // The status of the reply of 300 or above this error stands for; zero
  // when it stands for none (no reply, or a 2xx body that did not decode).
  int StatusCode() const noexcept { return statusCode; }
  // The text form (%v) is the error text.
  const std::string& String() const noexcept { return error; }

  // The error value that carries this record, of the kind its status and
  // the service's reason tell (CodeOf), or of `code`.
  varnolt::Error ToError() const;
  varnolt::Error ToError(ErrorCode code) const {
    return varnolt::Error::WithPayload(error, *this, code);
  }

 private:
  std::string body;
  std::string error;
  std::optional<Failure> model;
  int statusCode = 0;
};

// The kind of failure a reply of `status` (300 or above) is, with the
// service's reason; zero stands for no reply status. A 503 is a service
// fault here: only its Retry-After makes it a rate limit's refusal.
ErrorCode CodeOf(int status, std::string_view reason = {});

// Whether a media type names JSON ("application/json", "Text/JSON",
// "application/vnd.x+json"; not "application/problem+json") or XML. They
// match anywhere in the text, without regard to letter case, exactly as
// "(?i:(?:application|text)/(?:vnd\.[^;]+\+)?json)" and
// "(?i:(?:application|text)/xml)" do.
bool jsonCheck(std::string_view mediaType);
bool xmlCheck(std::string_view mediaType);

// A request body as an endpoint hands it over. The pins endpoints send a
// model record (the Pin of an add request), written as JSON by setBody; the
// other kinds the pipeline takes are made by BodyKinds (extras.hpp).
class PostBody {
 public:
  enum class Kind { Text, Bytes, Stream, Record, Map, List, Scalar };

  // A model record, by reference: it must outlive prepareRequest.
  template <class M>
  requires requires(const M& m) { m.MarshalJSON(); }
  static PostBody Model(const M& model);

  Kind kind() const noexcept { return kind_; }
  // Whether the body is a value written as JSON (or XML), not raw bytes.
  bool IsValue() const noexcept { return static_cast<bool>(json_); }
  Result<std::string> WriteJSON() const { return json_(); }
  // Absent when the value has no XML form.
  std::optional<Result<std::string>> WriteXML() const {
    if (!xml_) return std::nullopt;
    return xml_();
  }
  // Text and Bytes (and TextRef) contents.
  std::string_view data() const noexcept { return ref_ ? std::string_view(*ref_) : data_; }
  Result<std::string> ReadStream() const { return read_(); }

 private:
  friend struct BodyKinds;

  Kind kind_ = Kind::Text;
  std::string data_;
  const std::string* ref_ = nullptr;
  std::function<Result<std::string>()> read_;
  std::function<Result<std::string>()> json_;
  std::function<Result<std::string>()> xml_;
};

template <class M>
requires requires(const M& m) { m.MarshalJSON(); }
PostBody PostBody::Model(const M& model) {
  PostBody b;
  b.kind_ = Kind::Record;
  const M* m = &model;
  b.json_ = [m]() -> Result<std::string> { return m->MarshalJSON(); };
  if constexpr (requires { m->MarshalXML(); }) {
    b.xml_ = [m]() -> Result<std::string> { return m->MarshalXML(); };
  }
  return b;
}

// Header parameters: name to one value.
using HeaderParams = std::map<std::string, std::string>;

// The transport client handle: the shared configuration, and the pins
// service through which every operation is made.
class APIClient : public std::enable_shared_from_this<APIClient> {
  struct Key {};

 public:
  APIClient(Key, std::shared_ptr<Configuration> cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The shared configuration; later changes to it affect later requests.
  const std::shared_ptr<Configuration>& GetConfig() const noexcept { return cfg; }

  // The pins service: `common` seen as the pins service.
  PinsApiService* const PinsApi;

  // Builds the request of an endpoint (see the pipeline's description).
  Result<HttpRequest> prepareRequest(const Context& ctx, std::string path, std::string_view method,
                                     const std::optional<PostBody>& postBody,
                                     HeaderParams& headerParams, const Values& queryParams,
                                     const Values& formParams, std::string_view formFileName,
                                     std::string_view fileName, std::string_view fileBytes) const;

  // Sends the request with the configuration's HTTP client, dumping request
  // and reply to the process log when Debug is on.
  HttpResult callAPI(const HttpRequest& request) const;

  // Reads `b` into `v` by the reply's media type: a text target takes the
  // bytes as they are; XML is tested before JSON; an empty body leaves `v`
  // untouched.
  template <class T>
  Result<void> decode(T& v, std::string_view b, std::string_view contentType) const;

 private:
  friend std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

  std::shared_ptr<Configuration> cfg;
  PinsApiService common;
};

// A new handle over `cfg`; supplies the shared default HTTP client in `cfg`
// itself when it has none.
std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg);

// --- pipeline helpers ----------------------------------------------------------

// An error whose text is `format` filled with `a`.
template <class... A>
varnolt::Error reportError(std::string_view format, const A&... a) {
  return varnolt::Error(Sprintf(format, a...));
}

// The body bytes for `body` under the media type (JSON documents end with
// one line break); "Invalid body type %s\n" when nothing could be written.
// The other kinds and XML are written by setOtherBody (extras.hpp).
Result<std::string> setBody(const PostBody& body, std::string_view contentType);

// The media type for a body of this kind; bytes are sniffed
// (detectContentTypeOfBytes, extras.hpp).
std::string detectContentType(const PostBody& body);
std::string collectionDelimiter(std::string_view collectionFormat);

// The text form of a path or query parameter: lists joined by the format's
// delimiter ("csv" ",", "ssv" " ", "tsv" tab, "pipes" "|", else nothing),
// times in RFC 3339 with whole seconds, anything else its default text form.
template <class T>
std::string parameterToString(const T& obj, std::string_view collectionFormat) {
  if constexpr (std::same_as<T, Time>) {
    return obj.FormatRFC3339();
  } else if constexpr (format_detail::TextLike<T>) {
    return std::string(std::string_view(obj));
  } else if constexpr (format_detail::Sequence<T> && !format_detail::MapLike<T>) {
    std::string text = Sprintf("%v", obj);
    std::string delimiter = collectionDelimiter(collectionFormat);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c == ' ') {
        out.append(delimiter);
      } else {
        out.push_back(c);
      }
    }
    std::size_t begin = out.find_first_not_of("[]");
    if (begin == std::string::npos) return "";
    std::size_t end = out.find_last_not_of("[]");
    return out.substr(begin, end - begin + 1);
  } else {
    return Sprintf("%v", obj);
  }
}

// "" for none; "application/json" when it is among them; else all, joined
// by ",".
std::string selectHeaderAccept(const std::vector<std::string>& accepts);
// "" for none; "application/json" when it is among them; else the first.
std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);
// Whether some entry equals `needle`, both in lower case.
bool contains(const std::vector<std::string>& haystack, std::string_view needle);

template <class T>
Result<void> APIClient::decode(T& v, std::string_view b, std::string_view contentType) const {
  if (b.empty()) return {};
  if constexpr (std::same_as<T, std::string>) {
    v.assign(b);
    return {};
  } else {
    // The usual reply type, which the scans below would find to be JSON.
    if (contentType == "application/json") return v.UnmarshalJSON(b);
    if (xmlCheck(contentType)) {
      if constexpr (requires { v.UnmarshalXML(b); }) {
        return v.UnmarshalXML(b);
      } else {
        return Fail("undefined response type");
      }
    }
    if (jsonCheck(contentType)) return v.UnmarshalJSON(b);
    return Fail("undefined response type");
  }
}

}  // namespace varnolt::openapi

namespace varnolt {
template <>
struct TypeName<openapi::GenericOpenAPIError> {
  static std::string Name() { return "openapi.GenericOpenAPIError"; }
};
}  // namespace varnolt
