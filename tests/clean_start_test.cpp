// Every test and benchmark process starts clean: nothing in the caller's
// environment can send it, its key or its log to a service the caller uses,
// and no stored service is found in the caller's home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.hpp"

namespace varnolt::testing {
namespace {

TEST(CleanStart, DropsWhatCouldReachTheCallersServices) {
  const std::string probe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "env_probe").string();
  const std::string out = "\n" + OutputOf({probe}, {{"PS_URL", "http://127.0.0.1:9"},
                                                    {"PS_KEY", "the-callers-key"},
                                                    {"VARNOLT_SERVICE", "prod"},
                                                    {"VARNOLT_DEBUG", "1"},
                                                    {"VARNOLT_BIN", "/where/the/programs/are"},
                                                    {"http_proxy", "http://127.0.0.1:9"},
                                                    {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                    {"all_proxy", "http://127.0.0.1:9"},
                                                    {"no_proxy", "*"},
                                                    {"GOLOG_URL", "http://127.0.0.1:9/log"},
                                                    {"GOLOG_FILE", "/tmp/the-callers.log"},
                                                    {"KAVO_LOGGING", "debug"},
                                                    {"SSLKEYLOGFILE", "/tmp/the-callers-tls-keys"},
                                                    {"CURL_CA_BUNDLE", "/tmp/the-callers-ca.pem"},
                                                    {"TMPDIR", "/tmp"},
                                                    {"HOME", "/root"},
                                                    {"XDG_CONFIG_HOME", "/root/.config"},
                                                    {"XDG_STATE_HOME", "/root/.local/state"}});
  for (const char* dropped :
       {"PS_URL\n", "PS_KEY\n", "VARNOLT_SERVICE\n", "VARNOLT_DEBUG\n", "http_proxy\n",
        "HTTPS_PROXY\n", "all_proxy\n", "no_proxy\n", "GOLOG_URL\n", "GOLOG_FILE\n",
        "KAVO_LOGGING\n", "SSLKEYLOGFILE\n", "CURL_CA_BUNDLE\n"}) {
    EXPECT_NE(out.find(std::string("\n") + dropped), std::string::npos) << dropped << out;
  }
  // Where the programs and temporary files are is no service, and stays.
  EXPECT_NE(out.find("\nVARNOLT_BIN=/where/the/programs/are\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTMPDIR=/tmp\n"), std::string::npos) << out;
  // A home of its own, gone with the process.
  const auto at = out.find("\nHOME=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string home = out.substr(at + 6, out.find('\n', at + 1) - at - 6);
  EXPECT_NE(home, "/root");
  EXPECT_NE(home.find("varnolt-test-"), std::string::npos) << home;
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
  EXPECT_NE(out.find("\nXDG_CONFIG_HOME=" + home + "/config\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nXDG_STATE_HOME=" + home + "/state\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace varnolt::testing
