// Runs varnolt-sim ($VARNOLT_BIN/varnolt-sim) on a free loopback port for a
// test, and stops it with SIGTERM at the end. The service sees none of the
// caller's PS_* or VARNOLT_* variables, and a HOME of its own.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace varnolt::testing {

class SimProcess {
 public:
  // `env` entries ("NAME=value") are added to this process's environment,
  // less what could point the service elsewhere.
  explicit SimProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::string exe = BinDir() + "/varnolt-sim";
    dir_ = std::filesystem::temp_directory_path() /
           ("varnolt-sim-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    // A test killed earlier under a process id used again may have left its
    // port file here; it must not be read as this service's.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string port_file = (dir_ / "port").string();

    std::vector<std::string> argv_s = {exe, "--port-file", port_file};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PS_") || entry.starts_with("VARNOLT_") || entry.starts_with("HOME=") ||
          entry.starts_with("XDG_CONFIG_HOME=")) {
        continue;
      }
      env_s.emplace_back(entry);
    }
    env_s.push_back("HOME=" + dir_.string());
    env_s.push_back("XDG_CONFIG_HOME=" + (dir_ / ".config").string());
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The service must not outlive a test that crashes or is killed: an
    // orphan would keep ctest waiting on the output pipe it inherited.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + exe);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    // A sanitizer build starts slowly; the port file appears once it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      if (in >> port_) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return;  // ended before listening; see ExitStatus()
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("varnolt-sim did not write its port file");
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  ~SimProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The signal (SIGTERM or SIGINT), then the exit status (0 for a clean end).
  int Stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, sig);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return exit_status_;
  }
  int ExitStatus() const { return exit_status_; }

 private:
  // $VARNOLT_BIN, else <build>/bin beside the test's own <build>/tests.
  static std::string BinDir() {
    if (const char* bin = std::getenv("VARNOLT_BIN"); bin && *bin) return bin;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "." : (self.parent_path().parent_path() / "bin").string();
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
};

}  // namespace varnolt::testing
