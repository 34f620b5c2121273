// Helpers of the client's end-to-end tests: a child process with its output
// in files, and a varnolt-sim with a token of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim_process.hpp"

extern char** environ;

namespace varnolt::testing {

inline std::string BinDir() {
  const char* bin = std::getenv("VARNOLT_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("VARNOLT_BIN is not set");
  return bin;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory of its own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnolt-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Environment edits for a child: set (name, value) or, with no value, unset.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
};

// A child process whose standard output and error go to files. It gets a
// clean environment: a plain PATH, a HOME and XDG_CONFIG_HOME of its own
// beside its output files, the sanitizers' settings, and `env`; nothing else
// of the caller's reaches it (no PS_URL, PS_KEY, VARNOLT_*, proxies).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<EnvEdit>& env,
        const std::filesystem::path& out, const std::filesystem::path& err)
      : out_(out), err_(err) {
    const std::filesystem::path home = out.parent_path() / "home";
    std::filesystem::create_directories(home / "config");
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.substr(0, entry.find('=')).ends_with("SAN_OPTIONS")) envs.emplace_back(entry);
    }
    for (const auto& edit : env) {
      std::erase_if(envs,
                    [&](const std::string& entry) { return entry.starts_with(edit.name + "="); });
      if (edit.value) envs.push_back(edit.name + "=" + *edit.value);
    }
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or -1 when it did not end within `limit` (it is then
  // killed) and 128 + n when a signal n ended it.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

inline std::string RandomToken() {
  std::random_device rd;
  std::string token;
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(digits[rd() % 16]);
  return token;
}

// varnolt-sim on a free loopback port with a fresh token (given through the
// environment), stopped at the end.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args = {})
      : token_(RandomToken()), process_(std::move(args), {"VARNOLT_SIM_TOKEN=" + token_}) {
    if (!process_.running()) throw std::runtime_error("varnolt-sim did not start");
  }
  std::string Url() const { return process_.url(); }
  const std::string& Token() const { return token_; }

 private:
  std::string token_;
  SimProcess process_;
};

}  // namespace varnolt::testing
