/*
 * Works out the base URL for one call from the settings and the call's Context, and writes the
 * settings as JSON. AppendServerURL picks the server list, asks the context helpers for an index
 * and for placeholder values, and hands both to ServerConfigurations::AppendURL, which fills the
 * placeholders. Values set for one operation come before values set for the whole call, and server
 * defaults fill what is left. A context value of the wrong type is an error, never a silent
 * fallback. The output string is appended to only after everything has succeeded.
 */
#include "varnolt/openapi/configuration.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/internal/json.hpp"

namespace varnolt::openapi {

namespace {

using StringMap = std::map<std::string, std::string>;
using OperationVariables = std::map<std::string, StringMap>;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: {a} replaced by {a}{a} gives just that. An empty `from` would match at every
// position and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The first of `Ts` that `value` holds, named by TypeName.
template <class... Ts>
bool NameAmong(const std::any& value, std::string& out) {
  // The fold stops at the first match and leaves `out` untouched when there is none. The
  // comparison is for the exact type, without conversions.
  return ((value.type() == typeid(Ts) ? (out = TypeName<Ts>::Name(), true) : false) || ...);
}

// An integer of any of the signed types a caller may have stored.
std::optional<std::int64_t> AsIndex(const std::any& v) {
  // std::any_cast needs the exact type, and long and long long are distinct even at equal width,
  // so each is tried. Unsigned values are not accepted.
  if (auto* i = std::any_cast<int>(&v)) return *i;
  if (auto* l = std::any_cast<long>(&v)) return *l;
  if (auto* ll = std::any_cast<long long>(&v)) return *ll;
  return std::nullopt;
}

// The two optionals keep two cases apart: an empty outer one means `v` is not a map with this Int,
// an empty inner one means the map has no entry for the endpoint.
template <class Int>
std::optional<std::optional<std::int64_t>> LookUpIndex(const std::any& v,
                                                       std::string_view endpoint) {
  auto* map = std::any_cast<std::map<std::string, Int>>(&v);
  if (map == nullptr) return std::nullopt;
  auto it = map->find(std::string(endpoint));
  if (it == map->end()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(it->second);
}

// A value stored under a key; an empty std::any counts as none.
const std::any* Lookup(const Context& ctx, const contextKey& key) {
  const std::any* v = ctx.Value(key);
  return v != nullptr && v->has_value() ? v : nullptr;
}

// The type name of a context value as the messages print it ("string",
// "map[string]int", "openapi.BasicAuth").
std::string contextValueTypeName(const std::any& value) {
  if (!value.has_value()) return "<nil>";
  std::string name;
  if (NameAmong<bool, std::string, std::string_view, const char*, char*, int, unsigned, long,
                unsigned long, long long, unsigned long long, short, unsigned short, signed char,
                unsigned char, char, float, double, std::vector<std::string>, std::vector<int>,
                std::vector<std::int64_t>, std::map<std::string, int>,
                std::map<std::string, std::int64_t>, std::map<std::string, long long>, StringMap,
                OperationVariables, std::map<std::string, std::map<std::string, int>>,
                std::map<std::string, std::any>, BasicAuth, std::shared_ptr<TokenSource>,
                contextKey, Error>(value, name)) {
    return name;
  }
  // Types the table does not know print as the compiler names them.
  int status = 0;
  // The demangled name is allocated with malloc and belongs to the caller, so it is copied before
  // being freed. When demangling fails, the raw type name is returned instead.
  char* demangled = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    name = demangled;
    std::free(demangled);
    return name;
  }
  return value.type().name();
}

// Server selection from the context.
Result<std::int64_t> getServerIndex(const Context& ctx) {
  const std::any* v = Lookup(ctx, ContextServerIndex);
  // No index in the context means the first server.
  if (v == nullptr) return 0;
  if (auto index = AsIndex(*v)) return *index;
  return Fail(Sprintf("Invalid type %s should be int", contextValueTypeName(*v)));
}

// An entry for the endpoint beats ContextServerIndex. With the index 2 there and a map holding
// only PinsApiService.PinsGet at 1, that operation gets 1 and the others get 2.
Result<std::int64_t> getServerOperationIndex(const Context& ctx, std::string_view endpoint) {
  if (const std::any* v = Lookup(ctx, ContextOperationServerIndices)) {
    auto found = LookUpIndex<int>(*v, endpoint);
    // The next map type is tried only when the last one did not match; a matching map without the
    // endpoint ends the search and falls through to getServerIndex.
    if (!found) found = LookUpIndex<long>(*v, endpoint);
    if (!found) found = LookUpIndex<long long>(*v, endpoint);
    if (!found) {
      return Fail(Sprintf("Invalid type %s should be map[string]int", contextValueTypeName(*v)));
    }
    if (*found) return **found;
  }
  return getServerIndex(ctx);
}

Result<std::optional<std::map<std::string, std::string>>> getServerVariables(const Context& ctx) {
  const std::any* v = Lookup(ctx, ContextServerVariables);
  // Success with an empty optional: the caller gave no values, so the defaults apply.
  if (v == nullptr) return std::optional<StringMap>();
  if (auto* map = std::any_cast<StringMap>(v)) return std::optional<StringMap>(*map);
  return Fail(
      Sprintf("ctx value of ContextServerVariables has invalid type %s should be "
              "map[string]string",
              contextValueTypeName(*v)));
}

Result<std::optional<std::map<std::string, std::string>>> getServerOperationVariables(
    const Context& ctx, std::string_view endpoint) {
  if (const std::any* v = Lookup(ctx, ContextOperationServerVariables)) {
    auto* map = std::any_cast<OperationVariables>(v);
    if (map == nullptr) {
      return Fail(
          Sprintf("ctx value of ContextOperationServerVariables has invalid type %s "
                  "should be map[string]map[string]string",
                  contextValueTypeName(*v)));
    }
    // The operation's map is used alone, not merged with ContextServerVariables: a placeholder it
    // omits gets the server's default, even if the general map names it.
    if (auto it = map->find(std::string(endpoint)); it != map->end()) {
      return std::optional<StringMap>(it->second);
    }
  }
  return getServerVariables(ctx);
}

}  // namespace

Result<std::string> BasicAuth::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!UserName.empty()) w.Key("userName").String(UserName);
  if (!Password.empty()) w.Key("password").String(Password);
  w.EndObject();
  return out;
}

// An empty TokenType matches none of the words and reaches the last line. Unknown words keep their
// letter case.
std::string OAuth2Token::Type() const {
  auto equal_fold = [&](std::string_view word) { return ascii::EqualFold(TokenType, word); };
  if (equal_fold("bearer")) return "Bearer";
  if (equal_fold("mac")) return "MAC";
  if (equal_fold("basic")) return "Basic";
  if (!TokenType.empty()) return TokenType;
  return "Bearer";
}

Result<std::string> ServerConfigurations::URL(
    std::int64_t index, const std::optional<std::map<std::string, std::string>>& variables) const {
  std::string url;
  if (auto ok = AppendURL(url, index, variables); !ok) return Fail(ok.error());
  return url;
}

Result<void> ServerConfigurations::AppendURL(
    std::string& out, std::int64_t index,
    const std::optional<std::map<std::string, std::string>>& variables) const {
  // The count is made signed so that a negative index compares correctly and an empty list reports
  // -1 as its last index: index 0 then gives "Index 0 out of range -1".
  const auto count = static_cast<std::int64_t>(size());
  if (index < 0 || index >= count) {
    return Fail(Sprintf("Index %v out of range %v", index, count - 1));
  }
  const ServerConfiguration& server = (*this)[static_cast<std::size_t>(index)];
  // Without declared variables the URL is taken as it stands, braces included, and the caller's
  // values are ignored.
  if (server.Variables.empty()) {
    out.append(server.URL);
    return {};
  }
  // Filling a copy leaves `out` unchanged when a value is refused, and keeps text already in `out`
  // from being searched for placeholders.
  std::string url = server.URL;
  for (const auto& [name, variable] : server.Variables) {
    const std::string placeholder = "{" + name + "}";
    const std::string* given = nullptr;
    if (variables) {
      if (auto it = variables->find(name); it != variables->end()) given = &it->second;
    }
    if (given != nullptr) {
      // An empty EnumValues allows any value. The check covers values from the caller; the default
      // is used without it.
      if (!variable.EnumValues.empty()) {
        bool allowed = false;
        for (const auto& v : variable.EnumValues) allowed = allowed || v == *given;
        if (!allowed) {
          return Fail(Sprintf("The variable %s in the server URL has invalid value %v. Must be %v",
                              name, *given, variable.EnumValues));
        }
      }
      ReplaceAll(url, placeholder, *given);
    } else {
      ReplaceAll(url, placeholder, variable.DefaultValue);
    }
  }
  out.append(url);
  return {};
}

void Configuration::AddDefaultHeader(std::string key, std::string value) {
  DefaultHeader[std::move(key)] = std::move(value);
}

Result<std::string> Configuration::ServerURLWithContext(const Context& ctx,
                                                        std::string_view endpoint) const {
  std::string url;
  if (auto ok = AppendServerURL(url, ctx, endpoint); !ok) return Fail(ok.error());
  return url;
}

// A list in OperationServers replaces Servers for that endpoint, and the index counts within the
// list chosen. With ContextServerIndex 1 and a single server listed for the operation, the call
// fails although Servers may hold two.
Result<void> Configuration::AppendServerURL(std::string& out, const Context& ctx,
                                            std::string_view endpoint) const {
  const ServerConfigurations* servers = &Servers;
  if (!OperationServers.empty()) {
    if (auto it = OperationServers.find(std::string(endpoint)); it != OperationServers.end()) {
      servers = &it->second;
    }
  }
  auto index = getServerOperationIndex(ctx, endpoint);
  if (!index) return Fail(index.error());
  auto variables = getServerOperationVariables(ctx, endpoint);
  if (!variables) return Fail(variables.error());
  return servers->AppendURL(out, *index, *variables);
}

// Servers, OperationServers and HTTPClient are not written, and Debug appears only when true.
Result<std::string> Configuration::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!Host.empty()) w.Key("host").String(Host);
  if (!Scheme.empty()) w.Key("scheme").String(Scheme);
  if (!DefaultHeader.empty()) {
    w.Key("defaultHeader");
    // The header map is built as finished JSON in its own string, then inserted as the value of
    // the key just written.
    std::string map;
    json::AppendStringMap(map, DefaultHeader);
    w.Raw(map);
  }
  if (!UserAgent.empty()) w.Key("userAgent").String(UserAgent);
  if (Debug) w.Key("debug").Bool(true);
  w.EndObject();
  return out;
}

// Each call returns a fresh object, so changing one configuration does not affect another. With
// the single server set here, 0 is the only valid index until the lists are changed.
std::shared_ptr<Configuration> NewConfiguration() {
  auto cfg = std::make_shared<Configuration>();
  cfg->UserAgent = "varnolt-openapi-codegen/1.0.0/cpp";
  cfg->Servers = ServerConfigurations{
      ServerConfiguration{.URL = "https://pinning-service.example.com",
                          .Description = "No description provided",
                          .Variables = {}},
  };
  return cfg;
}

}  // namespace varnolt::openapi
