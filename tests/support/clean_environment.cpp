// Linked into every test and benchmark executable (varnolt_test_support):
// before main and before any static initializer of the default priority, so
// before anything in the process can use libcurl or read a setting, it
// drops what the caller's environment would point it at: the proxy
// settings (libcurl in process, a bare baseline handle above all, would
// otherwise send its loopback requests and their key through the caller's
// proxy), the service and key of PS_URL and PS_KEY, every VARNOLT_*
// variable but VARNOLT_BIN (where the programs are, not a service), and the
// logging settings (GOLOG_URL would send the process's log lines to the
// caller's collector, GOLOG_FILE write them into the caller's file; the
// logging tests set their own). HOME, XDG_CONFIG_HOME and XDG_STATE_HOME
// become a temporary directory of its own, removed at exit, so that no
// stored service or state is found. Children get a clean environment of
// their own, built from nothing (process.hpp).
#include <cstdlib>
#include <filesystem>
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

// Whether `name` could send the process, or its log, to a service the
// caller uses.
bool IsServiceVariable(std::string_view name) {
  return name == "PS_URL" || name == "PS_KEY" ||
         (name.starts_with("VARNOLT_") && name != "VARNOLT_BIN") || name.starts_with("GOLOG_") ||
         name.starts_with("KAVO_LOGGING");
}

std::string& homeDir() {
  static std::string dir;
  return dir;
}

void removeHome() {
  std::error_code ec;
  if (!homeDir().empty()) std::filesystem::remove_all(homeDir(), ec);
}

[[gnu::constructor(101)]] void CleanEnvironmentAtStart() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (IsProxyVariable(name) || IsServiceVariable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());

  std::string dir = (std::filesystem::temp_directory_path() / "varnolt-test-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  homeDir() = dir;
  std::atexit(removeHome);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
}

}  // namespace
