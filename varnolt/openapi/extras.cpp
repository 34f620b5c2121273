#include "varnolt/openapi/extras.hpp"

#include <any>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/openapi/configuration.hpp"

namespace varnolt::openapi {

namespace {

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes into the alphabet. A
// remainder of one or two bytes is filled up with zero bits and "=", so the output length is a
// multiple of four. For example "hi" is 0x686900, giving the indexes 26, 6 and 36, hence "aGk=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // other bits of v.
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

// Puts a backslash before each quote or backslash, so that a name can stand inside the quoted
// parameters of a part header without ending them early.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Trailing slashes are dropped first, so "a/b/" gives "b". The loop stops at one character, which
// leaves "///" as "/" and not as an empty path. The result may point into `path` and lives no
// longer than its storage.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- bodies other than a model record --------------------------------------------

PostBody BodyKinds::Text(std::string text) {
  PostBody b;
  b.kind_ = PostBody::Kind::Text;
  b.data_ = std::move(text);
  return b;
}

PostBody BodyKinds::TextRef(const std::string& text) {
  PostBody b;
  b.kind_ = PostBody::Kind::Text;
  // Holds the address alone, which is why the text must outlive the body.
  b.ref_ = &text;
  return b;
}

PostBody BodyKinds::Bytes(std::string bytes) {
  PostBody b;
  b.kind_ = PostBody::Kind::Bytes;
  b.data_ = std::move(bytes);
  return b;
}

PostBody BodyKinds::Stream(std::function<Result<std::string>()> read_all) {
  PostBody b;
  b.kind_ = PostBody::Kind::Stream;
  b.read_ = std::move(read_all);
  return b;
}

PostBody BodyKinds::Map(std::map<std::string, std::string> map) {
  PostBody b;
  b.kind_ = PostBody::Kind::Map;
  // The closure owns the map and writes it afresh at each call, so the body can be written more
  // than once. std::map iterates by key, which makes the output order stable.
  b.json_ = [map = std::move(map)]() -> Result<std::string> {
    std::string out;
    json::AppendStringMap(out, map);
    return out;
  };
  return b;
}

PostBody BodyKinds::List(std::vector<std::string> list) {
  PostBody b;
  b.kind_ = PostBody::Kind::List;
  b.json_ = [list = std::move(list)]() -> Result<std::string> {
    std::string out;
    json::AppendStringList(out, list);
    return out;
  };
  return b;
}

PostBody BodyKinds::Scalar(std::string json_text) {
  PostBody b;
  b.kind_ = PostBody::Kind::Scalar;
  // The text is taken as JSON already; nothing is quoted or escaped here.
  b.json_ = [text = std::move(json_text)]() -> Result<std::string> { return text; };
  return b;
}

Result<std::string> setOtherBody(const PostBody& body, std::string_view contentType) {
  switch (body.kind()) {
    case PostBody::Kind::Stream:
      // The reader's failure goes back to the caller unchanged.
      return body.ReadStream();
    case PostBody::Kind::Bytes:
    case PostBody::Kind::Text:
      return std::string(body.data());
    default:
      // A value not written as JSON (setBody does that): as XML when the
      // media type asks for it and the value has an XML form.
      if (xmlCheck(contentType)) {
        // When the XML form can't be produced, control falls through to the empty text below, and
        // the cause is not reported.
        if (auto r = body.WriteXML()) return std::move(*r);
      }
      return std::string();
  }
}

// Runs from the most specific test to the least: byte-order marks, markup, fixed signatures, RIFF
// containers, and last a scan for binary bytes. The first match wins. Empty data matches none of
// them and ends up as plain text.
std::string detectContentTypeOfBytes(std::string_view data) {
  // The cut applies to all later steps, so a binary byte at offset 512 or beyond does not change
  // the answer.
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
    // At least one byte must follow the tag, otherwise rest[tag.size()] below would read past the
    // end.
    if (rest.size() <= tag.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < tag.size() && match; ++i) {
      char c = rest[i];
      // Just the input is raised to upper case, so the entries of kHtmlTags must be in upper case
      // to match.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == tag[i];
    }
    // The byte after the tag keeps short tags from matching longer ones: for "<body>" the entry
    // "<B" is followed by "o" and fails, and the loop goes on to "<BODY".
    char after = rest[tag.size()];
    if (match && (after == ' ' || after == '>')) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is matched with regard to case.
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  // Signatures that begin with a zero byte carry an explicit length. Built from the literal alone,
  // the view would stop at that zero and be empty, and an empty prefix matches any data.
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
  // In a RIFF container bytes 4 to 7 hold a size that varies, so the format name is compared
  // separately at offset 8. The check for 12 bytes makes both substr calls valid.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  // Text unless a byte that only binary data holds turns up.
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, which lets UTF-8 without a mark count as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// --- forms and files ----------------------------------------------------------------

MultipartWriter::MultipartWriter() {
  std::random_device rd;
  boundary_.reserve(60);
  for (int i = 0; i < 30; ++i)
    ascii::AppendHexByte(boundary_, static_cast<unsigned char>(rd() & 0xff));
}

// The line break before a boundary belongs to the delimiter and not to the part before it, so
// values are appended without one, and the first part needs none. `headers` must end each of its
// lines with "\r\n"; the one added here then makes the blank line that separates headers from
// content.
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
  // The two dashes after the boundary mark the end of the form. With no parts written, first_ is
  // still true and the body is this closing line alone.
  body_.append(first_ ? "--" : "\r\n--").append(boundary_).append("--\r\n");
}

// Loads the whole file into memory before touching the writer, so a failure here leaves no
// half-written part behind.
Result<void> addFile(MultipartWriter& w, std::string_view fieldName, std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Sprintf("read %s: %s", path, std::strerror(errno)));
  w.WriteFile(fieldName, BaseName(path), bytes);
  return {};
}

Result<void> setFormBody(std::optional<std::string>& body, HeaderParams& headerParams,
                         const Values& formParams, std::string_view formFileName,
                         std::string_view fileName, std::string_view fileBytes) {
  // Looked up anew at each call, because the multipart branch changes the header. If a file is
  // given along with a URL-encoded Content-Type, the values go into the multipart form and the
  // test for the URL-encoded form then sees the new type and is skipped.
  auto content_type = [&]() -> std::string_view {
    auto it = headerParams.find("Content-Type");
    return it == headerParams.end() ? std::string_view() : std::string_view(it->second);
  };
  // Both a name and content are needed; a file with empty content counts as not given.
  const bool file = !fileBytes.empty() && !fileName.empty();
  if ((content_type().starts_with("multipart/form-data") && !formParams.empty()) || file) {
    if (body) return Fail("Cannot specify postBody and multipart form at the same time.");
    MultipartWriter w;
    for (const auto& [key, values] : formParams) {
      for (const auto& v : values) {
        if (key.starts_with('@')) {
          // A key such as "@upload" makes each of its values a path to read, and the part is named
          // "upload". Returning here leaves `body` and `headerParams` as they were, since they are
          // set only after Close.
          if (auto r = addFile(w, std::string_view(key).substr(1), v); !r) return Fail(r.error());
        } else {
          w.WriteField(key, v);
        }
      }
    }
    if (file) w.WriteFile(formFileName, BaseName(fileName), fileBytes);
    w.Close();
    headerParams["Content-Type"] = w.ContentType();
    // Must come after Close, so that the closing boundary is counted.
    headerParams["Content-Length"] = std::to_string(w.Body().size());
    body = w.Body();
  }

  if (content_type().starts_with("application/x-www-form-urlencoded") && !formParams.empty()) {
    if (body) {
      return Fail("Cannot specify postBody and x-www-form-urlencoded form at the same time.");
    }
    body = EncodeQuery(formParams);
    headerParams["Content-Length"] = std::to_string(body->size());
  }
  return {};
}

// --- authentication from the context --------------------------------------------------

bool hasContextAuth(const Context& ctx) {
  return ctx.Value(ContextOAuth2) != nullptr || ctx.Value(ContextBasicAuth) != nullptr ||
         ctx.Value(ContextAccessToken) != nullptr;
}

Result<void> applyContextAuth(const Context& ctx, HttpHeader& header) {
  if (const std::any* v = ctx.Value(ContextOAuth2)) {
    // any_cast matches the exact stored type, so the context must hold a shared_ptr<TokenSource>;
    // a shared_ptr to a derived class is ignored. A null pointer is skipped too.
    if (auto* source = std::any_cast<std::shared_ptr<TokenSource>>(v); source && *source) {
      auto token = (*source)->Token();
      // Returns even if basic credentials are present that would have replaced the token.
      if (!token) return Fail(token.error());
      header.Set("Authorization", token->Type() + " " + token->AccessToken);
    }
  }
  if (const std::any* v = ctx.Value(ContextBasicAuth)) {
    if (auto* auth = std::any_cast<BasicAuth>(v)) {
      // Set, not Add, so basic credentials win over a token written just before.
      header.Set("Authorization", "Basic " + Base64(auth->UserName + ":" + auth->Password));
    }
  }
  if (const std::any* v = ctx.Value(ContextAccessToken)) {
    const std::string* token = std::any_cast<std::string>(v);
    // Declared outside the branches because `token` may point to it until the header is written.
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
    // Add keeps a value set by the steps above, so Authorization may then hold two.
    if (token != nullptr) header.Add("Authorization", "Bearer " + *token);
  }
  return {};
}

}  // namespace varnolt::openapi
