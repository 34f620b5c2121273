#include "varnolt/openapi/client.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "varnolt/base/json.hpp"
#include "varnolt/base/process_log.hpp"

namespace varnolt::openapi {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `at` starts with `word` (lower case), in any case.
bool HasWordAt(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Where "application/" or "text/" ends when one starts at `at`, else npos.
std::size_t AfterMediaPrefix(std::string_view text, std::size_t at) {
  if (HasWordAt(text, at, "application/")) return at + 12;
  if (HasWordAt(text, at, "text/")) return at + 5;
  return std::string_view::npos;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// Credentials never reach the log: the scheme word stays, the rest goes.
std::string Mask(std::string_view value) {
  auto space = value.find(' ');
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

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- media types ----------------------------------------------------------------

bool jsonCheck(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (char c = Lower(t[i]); c != 'a' && c != 't') continue;
    std::size_t j = AfterMediaPrefix(t, i);
    if (j == std::string_view::npos) continue;
    if (HasWordAt(t, j, "json")) return true;
    if (HasWordAt(t, j, "vnd.")) {
      // "vnd." then one or more bytes other than ";" then "+json".
      std::size_t from = j + 4;
      std::size_t semi = t.find(';', from);
      std::string_view span = t.substr(from, semi == std::string_view::npos ? t.npos : semi - from);
      for (std::size_t k = 1; k + 5 <= span.size(); ++k) {
        if (span[k] == '+' && HasWordAt(span, k, "+json")) return true;
      }
    }
  }
  return false;
}

bool xmlCheck(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (char c = Lower(t[i]); c != 'a' && c != 't') continue;
    std::size_t j = AfterMediaPrefix(t, i);
    if (j != std::string_view::npos && HasWordAt(t, j, "xml")) return true;
  }
  return false;
}

// --- bodies ----------------------------------------------------------------------

PostBody PostBody::Text(std::string text) {
  PostBody b;
  b.kind_ = Kind::Text;
  b.data_ = std::move(text);
  return b;
}

PostBody PostBody::TextRef(const std::string& text) {
  PostBody b;
  b.kind_ = Kind::Text;
  b.ref_ = &text;
  return b;
}

PostBody PostBody::Bytes(std::string bytes) {
  PostBody b;
  b.kind_ = Kind::Bytes;
  b.data_ = std::move(bytes);
  return b;
}

PostBody PostBody::Stream(std::function<Result<std::string>()> read_all) {
  PostBody b;
  b.kind_ = Kind::Stream;
  b.read_ = std::move(read_all);
  return b;
}

PostBody PostBody::Map(std::map<std::string, std::string> map) {
  PostBody b;
  b.kind_ = Kind::Map;
  b.json_ = [map = std::move(map)]() -> Result<std::string> {
    std::string out;
    base::json::AppendStringMap(out, map);
    return out;
  };
  return b;
}

PostBody PostBody::List(std::vector<std::string> list) {
  PostBody b;
  b.kind_ = Kind::List;
  b.json_ = [list = std::move(list)]() -> Result<std::string> {
    std::string out;
    base::json::AppendStringList(out, list);
    return out;
  };
  return b;
}

PostBody PostBody::Scalar(std::string json_text) {
  PostBody b;
  b.kind_ = Kind::Scalar;
  b.json_ = [text = std::move(json_text)]() -> Result<std::string> { return text; };
  return b;
}

Result<std::string> setBody(const PostBody& body, std::string_view contentType) {
  std::string buf;
  switch (body.kind()) {
    case PostBody::Kind::Stream: {
      auto r = body.ReadStream();
      if (!r) return Fail(r.error());
      buf = std::move(*r);
      break;
    }
    case PostBody::Kind::Bytes:
    case PostBody::Kind::Text:
      buf.assign(body.data());
      break;
    default:
      if (jsonCheck(contentType)) {
        auto r = body.WriteJSON();
        if (!r) return Fail(r.error());
        // The model writers escape "<", ">" and "&" already; one line break
        // ends the document.
        buf = std::move(*r);
        buf.push_back('\n');
      } else if (xmlCheck(contentType)) {
        if (auto r = body.WriteXML()) {
          if (!*r) return Fail(r->error());
          buf = std::move(**r);
        }
      }
      break;
  }
  if (buf.empty()) return Fail(Sprintf("Invalid body type %s\n", contentType));
  return buf;
}

std::string detectContentType(const PostBody& body) {
  switch (body.kind()) {
    case PostBody::Kind::Record:
    case PostBody::Kind::Map:
    case PostBody::Kind::List:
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

std::string detectContentTypeOfBytes(std::string_view data) {
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  // Byte-order marks first, as the sniffing algorithm does.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Markup: leading white space skipped, tags matched without regard to case
  // and followed by a space or ">".
  std::size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  std::string_view rest = data.substr(ws);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (rest.size() <= tag.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < tag.size() && match; ++i) {
      char c = rest[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == tag[i];
    }
    char after = rest[tag.size()];
    if (match && (after == ' ' || after == '>')) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"OggS\x00", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& s : kSignatures) {
    if (data.starts_with(s.magic)) return std::string(s.type);
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  // Text unless a byte that only binary data holds turns up.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// --- multipart forms ----------------------------------------------------------------

MultipartWriter::MultipartWriter() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  boundary_.reserve(60);
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    boundary_.push_back(kHex[v >> 4]);
    boundary_.push_back(kHex[v & 15]);
  }
}

void MultipartWriter::BeginPart(std::string_view headers) {
  body_.append(first_ ? "--" : "\r\n--").append(boundary_).append("\r\n");
  first_ = false;
  body_.append(headers).append("\r\n");
}

void MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  BeginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n");
  body_.append(value);
}

void MultipartWriter::WriteFile(std::string_view fieldName, std::string_view fileName,
                                std::string_view bytes) {
  BeginPart("Content-Disposition: form-data; name=\"" + EscapeQuotes(fieldName) +
            "\"; filename=\"" + EscapeQuotes(fileName) +
            "\"\r\nContent-Type: application/octet-stream\r\n");
  body_.append(bytes);
}

void MultipartWriter::Close() {
  body_.append(first_ ? "--" : "\r\n--").append(boundary_).append("--\r\n");
}

Result<void> addFile(MultipartWriter& w, std::string_view fieldName, std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Sprintf("read %s: %s", path, std::strerror(errno)));
  w.WriteFile(fieldName, BaseName(path), bytes);
  return {};
}

// --- small helpers ----------------------------------------------------------------

std::string collectionDelimiter(std::string_view collectionFormat) {
  if (collectionFormat == "csv") return ",";
  if (collectionFormat == "ssv") return " ";
  if (collectionFormat == "tsv") return "\t";
  if (collectionFormat == "pipes") return "|";
  return "";
}

bool contains(const std::vector<std::string>& haystack, std::string_view needle) {
  for (const auto& a : haystack) {
    if (a.size() != needle.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i) same = Lower(a[i]) == Lower(needle[i]);
    if (same) return true;
  }
  return false;
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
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
  return contentTypes.front();
}

// --- the client ---------------------------------------------------------------------

APIClient::APIClient(Key, std::shared_ptr<Configuration> config)
    : PinsApi(&common), cfg(std::move(config)) {
  common.client = this;
}

std::shared_ptr<APIClient> NewAPIClient(std::shared_ptr<Configuration> cfg) {
  if (!cfg->HTTPClient) cfg->HTTPClient = DefaultHttpClient();
  return std::make_shared<APIClient>(APIClient::Key{}, std::move(cfg));
}

Result<HttpRequest> APIClient::prepareRequest(
    const Context& ctx, std::string_view path, std::string_view method,
    const std::optional<PostBody>& postBody, HeaderParams& headerParams, const Values& queryParams,
    const Values& formParams, std::string_view formFileName, std::string_view fileName,
    std::string_view fileBytes) const {
  auto header_param = [&](const char* name) -> std::string_view {
    auto it = headerParams.find(name);
    return it == headerParams.end() ? std::string_view() : std::string_view(it->second);
  };

  std::optional<std::string> body;
  if (postBody) {
    std::string contentType(header_param("Content-Type"));
    if (contentType.empty()) {
      contentType = detectContentType(*postBody);
      headerParams["Content-Type"] = contentType;
    }
    auto b = setBody(*postBody, contentType);
    if (!b) return Fail(b.error());
    body = std::move(*b);
  }

  if ((header_param("Content-Type").starts_with("multipart/form-data") && !formParams.empty()) ||
      (!fileBytes.empty() && !fileName.empty())) {
    if (body) return Fail("Cannot specify postBody and multipart form at the same time.");
    MultipartWriter w;
    for (const auto& [key, values] : formParams) {
      for (const auto& v : values) {
        if (key.starts_with('@')) {
          if (auto r = addFile(w, std::string_view(key).substr(1), v); !r) return Fail(r.error());
        } else {
          w.WriteField(key, v);
        }
      }
    }
    if (!fileBytes.empty() && !fileName.empty()) {
      w.WriteFile(formFileName, BaseName(fileName), fileBytes);
    }
    w.Close();
    headerParams["Content-Type"] = w.ContentType();
    headerParams["Content-Length"] = std::to_string(w.Body().size());
    body = w.Body();
  }

  if (header_param("Content-Type").starts_with("application/x-www-form-urlencoded") &&
      !formParams.empty()) {
    if (body)
      return Fail("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    body = EncodeQuery(formParams);
    headerParams["Content-Length"] = std::to_string(body->size());
  }

  HttpRequest req;
  if (cfg->Host.empty() && cfg->Scheme.empty() && queryParams.empty() && IsPlainURL(path)) {
    // Parsing and writing it again would give the same text.
    req.URL = std::string(path);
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
        list.insert(list.end(), values.begin(), values.end());
      }
      url->RawQuery = EncodeQuery(query);
    }
    req.URL = url->String();
  }

  if (!ValidMethod(method)) return Fail(Sprintf("invalid method %q", method));
  req.Method = std::string(method);
  req.Body = std::move(body);

  for (const auto& [name, value] : headerParams) req.Header.Set(name, value);
  req.Header.Add("User-Agent", cfg->UserAgent);

  req.Ctx = ctx;
  if (const std::any* v = ctx.Value(ContextOAuth2)) {
    if (auto* source = std::any_cast<std::shared_ptr<TokenSource>>(v); source && *source) {
      auto token = (*source)->Token();
      if (!token) return Fail(token.error());
      req.Header.Set("Authorization", token->Type() + " " + token->AccessToken);
    }
  }
  if (const std::any* v = ctx.Value(ContextBasicAuth)) {
    if (auto* auth = std::any_cast<BasicAuth>(v)) {
      req.Header.Set("Authorization", "Basic " + Base64(auth->UserName + ":" + auth->Password));
    }
  }
  if (const std::any* v = ctx.Value(ContextAccessToken)) {
    const std::string* token = std::any_cast<std::string>(v);
    std::string from_view;
    if (token == nullptr) {
      if (auto* sv = std::any_cast<std::string_view>(v)) {
        from_view = *sv;
        token = &from_view;
      } else if (auto* cs = std::any_cast<const char*>(v); cs && *cs) {
        from_view = *cs;
        token = &from_view;
      }
    }
    if (token != nullptr) req.Header.Add("Authorization", "Bearer " + *token);
  }

  for (const auto& [name, value] : cfg->DefaultHeader) req.Header.Add(name, value);
  return req;
}

HttpResult APIClient::callAPI(const HttpRequest& request) const {
  if (cfg->Debug) {
    HttpRequest shown = request;
    MaskCredentials(shown.Header);
    auto dump = DumpRequestOut(shown);
    if (!dump) return HttpResult{std::nullopt, dump.error()};
    ProcessLog(Sprintf("\n%s\n", *dump));
  }
  const std::shared_ptr<HttpClient>& http = cfg->HTTPClient ? cfg->HTTPClient : DefaultHttpClient();
  HttpResult result = http->Do(request);
  if (result.error) return result;
  if (cfg->Debug && result.response) {
    HttpResponse shown = *result.response;
    MaskCredentials(shown.Header);
    auto dump = DumpResponse(shown);
    if (!dump) return HttpResult{std::move(result.response), dump.error()};
    ProcessLog(Sprintf("\n%s\n", *dump));
  }
  return result;
}

}  // namespace varnolt::openapi
