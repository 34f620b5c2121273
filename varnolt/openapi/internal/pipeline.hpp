// The request pipeline of the transport, which the endpoints and the
// client layer build on and no caller of the library sees: building a
// request from an endpoint's pieces (prepareRequest), sending it with debug
// dumps to the process log (callAPI), decoding reply bodies (decode), and
// the helpers of each step. What the pipeline takes but no pins endpoint
// sends (other body kinds, forms and files, authentication from the
// context) is in extras.hpp beside this.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/time.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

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

// Builds the request of an endpoint over the client's configuration.
Result<HttpRequest> prepareRequest(const APIClient& client, const Context& ctx, std::string path,
                                   std::string_view method, const std::optional<PostBody>& postBody,
                                   HeaderParams& headerParams, const Values& queryParams,
                                   const Values& formParams, std::string_view formFileName,
                                   std::string_view fileName, std::string_view fileBytes);

// Sends the request with the configuration's HTTP client, dumping request
// and reply to the process log when Debug is on.
HttpResult callAPI(const APIClient& client, const HttpRequest& request);

// Reads `b` into `v` by the reply's media type: a text target takes the
// bytes as they are; XML is tested before JSON; an empty body leaves `v`
// untouched.
template <class T>
Result<void> decode(T& v, std::string_view b, std::string_view contentType);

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
Result<void> decode(T& v, std::string_view b, std::string_view contentType) {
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
