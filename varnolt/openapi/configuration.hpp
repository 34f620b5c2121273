// The transport's settings (Configuration): the servers a request may go
// to, default headers, the User-Agent, the debug switch and the shared HTTP
// client; and the typed context keys through which a caller steers server
// selection and authentication for one call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/context.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/openapi/http.hpp"

namespace varnolt::openapi {

// A key for values carried by a Context. It matches only a contextKey with
// the same text: a plain text key with the same letters does not.
class contextKey {
 public:
  constexpr explicit contextKey(std::string_view name) : name_(name) {}
  // "auth " and the key's text: ContextOAuth2 prints as "auth token".
  std::string String() const { return "auth " + std::string(name_); }
  constexpr bool operator==(const contextKey&) const = default;

 private:
  std::string_view name_;
};

// A std::shared_ptr<TokenSource>: OAuth 2.0 access tokens for the request.
inline constexpr contextKey ContextOAuth2{"token"};
// A BasicAuth: HTTP basic authentication.
inline constexpr contextKey ContextBasicAuth{"basic"};
// A std::string: one more "Authorization: Bearer <token>".
inline constexpr contextKey ContextAccessToken{"accesstoken"};
// An int (or std::int64_t): index into the server list.
inline constexpr contextKey ContextServerIndex{"serverIndex"};
// A std::map<std::string, int>: operation name to server index.
inline constexpr contextKey ContextOperationServerIndices{"serverOperationIndices"};
// A std::map<std::string, std::string>: placeholder name to value.
inline constexpr contextKey ContextServerVariables{"serverVariables"};
// A std::map<std::string, std::map<std::string, std::string>>: operation
// name to (placeholder name to value).
inline constexpr contextKey ContextOperationServerVariables{"serverOperationVariables"};

// User name and password for HTTP basic authentication.
struct BasicAuth {
  std::string UserName;  // "userName", left out when empty
  std::string Password;  // "password", left out when empty

  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

// An OAuth 2.0 access token as a token source hands it out.
struct OAuth2Token {
  std::string AccessToken;
  // "Bearer" when empty or "bearer" in any case; "mac" and "basic" are
  // written "MAC" and "Basic"; anything else as it is.
  std::string TokenType;
  // The word that goes before the token in the Authorization header.
  std::string Type() const;
};

// The caller's source of access tokens (refreshing them as it sees fit).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current token; an error ends the request before anything is sent.
  [[nodiscard]] virtual Result<OAuth2Token> Token() = 0;
};

// One placeholder of a server URL.
struct ServerVariable {
  std::string Description;
  std::string DefaultValue;
  // When not empty, the only values a caller may give.
  std::vector<std::string> EnumValues;
};

// One server: the base URL that operation paths are appended to, with
// optional "{name}" placeholders.
struct ServerConfiguration {
  std::string URL;
  std::string Description;
  std::map<std::string, ServerVariable> Variables;
};

// The servers of a Configuration, indexed from 0.
class ServerConfigurations : public std::vector<ServerConfiguration> {
 public:
  using std::vector<ServerConfiguration>::vector;

  // The URL of server `index` with its placeholders filled: the caller's
  // value when given (checked against the variable's EnumValues), else the
  // variable's default.
  [[nodiscard]] Result<std::string> URL(
      std::int64_t index, const std::optional<std::map<std::string, std::string>>& variables) const;
  // The same, appended to `out`.
  [[nodiscard]] Result<void> AppendURL(
      std::string& out, std::int64_t index,
      const std::optional<std::map<std::string, std::string>>& variables) const;
};

struct Configuration {
  std::string Host;                                  // "host"
  std::string Scheme;                                // "scheme"
  std::map<std::string, std::string> DefaultHeader;  // "defaultHeader"
  std::string UserAgent;                             // "userAgent"
  bool Debug = false;                                // "debug"
  ServerConfigurations Servers;
  std::map<std::string, ServerConfigurations> OperationServers;
  std::shared_ptr<HttpClient> HTTPClient;

  // Stores `value` under exactly `key`, replacing an earlier value.
  void AddDefaultHeader(std::string key, std::string value);

  // The base URL for the operation `endpoint` ("PinsApiService.PinsGet"),
  // steered by the context's server index and variables.
  [[nodiscard]] Result<std::string> ServerURLWithContext(const Context& ctx,
                                                         std::string_view endpoint) const;
  // The same, appended to `out`.
  [[nodiscard]] Result<void> AppendServerURL(std::string& out, const Context& ctx,
                                             std::string_view endpoint) const;

  // The JSON form of the fields that have JSON names, empty ones left out.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

// The defaults: no headers, the generated User-Agent, one placeholder
// server, no HTTP client (NewAPIClient supplies the shared one).
std::shared_ptr<Configuration> NewConfiguration();

}  // namespace varnolt::openapi

namespace varnolt {
template <>
struct TypeName<openapi::BasicAuth> {
  static std::string Name() { return "openapi.BasicAuth"; }
};
template <>
struct TypeName<std::shared_ptr<openapi::TokenSource>> {
  static std::string Name() { return "openapi.TokenSource"; }
};
template <>
struct TypeName<openapi::contextKey> {
  static std::string Name() { return "openapi.contextKey"; }
};
}  // namespace varnolt
