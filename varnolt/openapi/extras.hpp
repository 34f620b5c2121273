// The general parts of the request pipeline that none of the four pins
// endpoints reaches, kept because the pipeline takes them all: request
// bodies other than a model record (texts, bytes, streams, maps, lists,
// scalars) with the sniffing of a media type for bytes, XML request bodies,
// multipart and URL-encoded forms with file parameters, and the
// authentication values a context may carry (an OAuth 2.0 token source,
// basic credentials, an access token). client.cpp calls in here at the
// steps of prepareRequest and setBody they belong to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/openapi/client.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

// The kinds of PostBody besides a model record.
struct BodyKinds {
  static PostBody Text(std::string text);
  // A text the caller keeps alive until the request is built.
  static PostBody TextRef(const std::string& text);
  static PostBody Bytes(std::string bytes);
  // Read to its end when the request is built.
  static PostBody Stream(std::function<Result<std::string>()> read_all);
  static PostBody Map(std::map<std::string, std::string> map);
  static PostBody List(std::vector<std::string> list);
  static PostBody Scalar(std::string json_text);
};

// setBody for what is not written as JSON: a stream read to its end, bytes
// and texts as they are, a model as XML under an XML media type; else
// nothing (the empty text).
Result<std::string> setOtherBody(const PostBody& body, std::string_view contentType);

// The media type of raw bytes (at most the first 512 are looked at).
std::string detectContentTypeOfBytes(std::string_view data);

// A multipart/form-data body under construction.
class MultipartWriter {
 public:
  // With a fresh random boundary.
  MultipartWriter();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  void WriteField(std::string_view name, std::string_view value);
  // A file part with the given field and file names.
  void WriteFile(std::string_view fieldName, std::string_view fileName, std::string_view bytes);
  // Writes the closing boundary; the body is complete afterwards.
  void Close();

  const std::string& Body() const noexcept { return body_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void BeginPart(std::string_view headers);

  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

// Attaches the file at `path` as part `fieldName`, named by the path's last
// element.
Result<void> addFile(MultipartWriter& w, std::string_view fieldName, std::string_view path);

// The form steps of prepareRequest, after the body of `postBody` (if any)
// is in `body`: a multipart form when the Content-Type asks for one and
// there are form values, or when a file is given; then a URL-encoded form
// when the Content-Type asks for that and there are form values. Either
// sets Content-Type and Content-Length in `headerParams` as the form needs;
// each fails when `body` is set already.
Result<void> setFormBody(std::optional<std::string>& body, HeaderParams& headerParams,
                         const Values& formParams, std::string_view formFileName,
                         std::string_view fileName, std::string_view fileBytes);

// The authentication values of `ctx`, in this order: a token source under
// ContextOAuth2 (its failure is returned) and a BasicAuth under
// ContextBasicAuth each replace Authorization; a text under
// ContextAccessToken adds one more value. Values of other types are ignored.
Result<void> applyContextAuth(const Context& ctx, HttpHeader& header);
// Whether the Context carries anything applyContextAuth would apply.
bool hasContextAuth(const Context& ctx);

}  // namespace varnolt::openapi
