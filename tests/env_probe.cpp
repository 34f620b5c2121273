// Prints, a line each, what the process sees of the variables a caller's
// environment could point a test at, once the clean start
// (tests/support/clean_environment.cpp) has run: NAME=VALUE, or NAME
// alone when unset. CleanStart.DropsWhatCouldReachTheCallersServices runs
// it with a hostile environment.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main() {
  for (const char* name :
       {"PS_URL", "PS_KEY", "VARNOLT_SERVICE", "VARNOLT_DEBUG", "VARNOLT_BIN", "http_proxy",
        "HTTPS_PROXY", "all_proxy", "no_proxy", "GOLOG_URL", "GOLOG_FILE", "KAVO_LOGGING",
        "SSLKEYLOGFILE", "CURL_CA_BUNDLE", "TMPDIR", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
      std::printf("%s\n", name);
    } else {
      std::printf("%s=%s\n", name, v);
    }
  }
  return 0;
}
