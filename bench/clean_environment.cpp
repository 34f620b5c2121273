// Linked into every benchmark: the process drops the caller's proxy
// settings before main and before any static initializer of the default
// priority, so before anything in it can use libcurl. libcurl in it, a bare
// baseline handle above all, would otherwise send its loopback requests and
// their key through the caller's proxy. (Its children get a clean
// environment of their own: tests/support/process.hpp.)
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Whether `name` is a proxy setting as libcurl reads them: <scheme>_proxy
// (http_proxy, HTTPS_PROXY, ...), all_proxy and no_proxy, in either case.
bool IsProxyVariable(std::string_view name) {
  constexpr std::string_view kSuffix = "_proxy";
  if (name.size() <= kSuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

[[gnu::constructor(101)]] void ClearProxiesAtStart() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (IsProxyVariable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace
