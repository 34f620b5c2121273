// Linked into every test and benchmark executable (varnolt_test_support):
// before main and before any static initializer of the default priority, so
// before anything in the process can use libcurl or read a setting, the
// process drops the caller's environment but for a short list (Kept below).
// Gone with the rest: the proxy settings (libcurl in process, a bare
// baseline handle above all, would otherwise send its loopback requests and
// their key through the caller's proxy), PS_URL and PS_KEY, every other
// VARNOLT_* variable, and the logging settings (GOLOG_URL would send the
// process's log lines to the caller's collector, GOLOG_FILE write them into
// the caller's file; the logging tests set their own). HOME,
// XDG_CONFIG_HOME and XDG_STATE_HOME become a temporary directory of its
// own, removed at exit, so that no stored service or state is found.
// Children get an environment built from nothing (process.hpp).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// Whether the process keeps `name`: what finds programs and temporary
// files, the locale and time zone, where the programs under test are
// (VARNOLT_BIN), and the test and sanitizer runtimes' own settings. Every
// other variable goes, so that none added later (a proxy, a CA bundle, a
// TLS key log) can point the process elsewhere without a word here.
bool Kept(std::string_view name) {
  for (std::string_view keep :
       {"PATH", "TMPDIR", "LANG", "TZ", "TERM", "VARNOLT_BIN", "LLVM_PROFILE_FILE"}) {
    if (name == keep) return true;
  }
  return name.starts_with("LC_") || name.starts_with("GTEST_") || name.ends_with("SAN_OPTIONS");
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
    if (!Kept(name)) names.emplace_back(name);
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
