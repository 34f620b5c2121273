// Child processes of the end-to-end tests: the varnolt program run to its
// end with its output in files, and varnolt-sim on a free loopback port for
// the length of a test. Every child gets a clean environment: a plain PATH,
// a HOME and XDG_CONFIG_HOME of its own, and what the test names; nothing
// of the caller's reaches it (no PS_URL, PS_KEY, VARNOLT_*, proxies).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace varnolt::testing {

// $VARNOLT_BIN (ctest sets it), else <build>/bin beside the test's own
// <build>/tests.
inline std::string BinDir() {
  if (const char* bin = std::getenv("VARNOLT_BIN"); bin != nullptr && *bin != '\0') return bin;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "." : (self.parent_path().parent_path() / "bin").string();
}

// Environment edits for a child: set (name, value) or, with no value, unset.
struct EnvEdit {
  std::string name;
  std::optional<std::string> value;
};

// The whole environment of a child whose HOME is `home`: see the top.
inline std::vector<std::string> CleanEnvironment(const std::filesystem::path& home,
                                                 const std::vector<EnvEdit>& edits) {
  std::filesystem::create_directories(home / "config");
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string()};
  for (const auto& edit : edits) {
    std::erase_if(envs,
                  [&](const std::string& entry) { return entry.starts_with(edit.name + "="); });
    if (edit.value) envs.push_back(edit.name + "=" + *edit.value);
  }
  return envs;
}

// Where a child's standard output goes instead of its file: a descriptor
// of the test's (/dev/full, a pipe whose reader has closed), and whether
// the child starts with SIGPIPE ignored, as some parents leave it. Every
// other child starts with SIGPIPE at its default, whatever the test's own.
// `err_fd`, when given, takes its standard error instead of its file.
struct ChildOutput {
  int fd = -1;
  bool ignore_sigpipe = false;
  int err_fd = -1;
};

// A child process whose standard output and error go to files; its HOME is
// beside them. A program named without a slash is looked up on PATH.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<EnvEdit>& env,
        const std::filesystem::path& out, const std::filesystem::path& err,
        const ChildOutput& output = {})
      : out_(out), err_(err) {
    std::vector<std::string> envs = CleanEnvironment(out.parent_path() / "home", env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output.fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (output.err_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output.err_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    // A child keeps a disposition of SIG_IGN across exec, and posix_spawn
    // can only reset one to the default: to ignore SIGPIPE in the child,
    // the test ignores it while it starts the child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    if (output.ignore_sigpipe) {
      sigaction(SIGPIPE, &ignore, &before);
    } else {
      posix_spawnattr_setsigdefault(&attr, &pipe_signal);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    const bool on_path = argv[0].find('/') == std::string::npos;
    int rc = (on_path ? posix_spawnp : posix_spawn)(&pid_, cargv[0], &actions, &attr, cargv.data(),
                                                    cenv.data());
    if (output.ignore_sigpipe) sigaction(SIGPIPE, &before, nullptr);
    posix_spawnattr_destroy(&attr);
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
  // The exit status once it ends, however long that takes (128 + n when a
  // signal n ended it): for a caller that times the child, which a wait in
  // steps would blur.
  int Join() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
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

// A directory for the children of this process that need no other, removed
// at its end.
inline const std::filesystem::path& ChildrenDir() {
  static const TempDir dir;
  return dir.Path();
}

// Runs `argv` to its end with its standard output and error discarded, its
// HOME in `dir`: the exit status, or -1 when it cannot start.
inline int RunToEnd(const std::vector<std::string>& argv, const std::vector<EnvEdit>& env = {},
                    const std::filesystem::path& dir = ChildrenDir()) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return -1;
  int status = -1;
  try {
    Child child(argv, env, dir / "out", dir / "err", ChildOutput{.fd = null, .err_fd = null});
    ::close(null);
    status = child.Join();
  } catch (const std::runtime_error&) {
    ::close(null);
  }
  return status;
}

// Runs `argv` to its end as RunToEnd does and gives its standard output
// (empty when it cannot start).
inline std::string OutputOf(const std::vector<std::string>& argv,
                            const std::vector<EnvEdit>& env = {},
                            const std::filesystem::path& dir = ChildrenDir()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::optional<Child> child;
  try {
    child.emplace(argv, env, dir / "out", dir / "err", ChildOutput{.fd = ends[1], .err_fd = null});
  } catch (const std::runtime_error&) {
  }
  ::close(ends[1]);
  if (null >= 0) ::close(null);
  std::string out;
  char buf[4096];
  for (ssize_t n; child && (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(ends[0]);
  if (child) child->Join();
  return out;
}

struct CliRun {
  int status;  // -1 when it did not end within its limit
  std::string out;
  std::string err;
};

// Runs $VARNOLT_BIN/varnolt with `args` and only the environment of `env`.
inline CliRun Varnolt(const std::vector<std::string>& args, const std::vector<EnvEdit>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  TempDir dir;
  std::vector<std::string> argv = {BinDir() + "/varnolt"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, dir.Path() / "out", dir.Path() / "err");
  const int status = child.Wait(limit);
  return CliRun{status, child.Out(), child.Err()};
}

// A standard output whose every write fails: a full disk (/dev/full,
// ENOSPC), or a pipe whose reader has closed (EPIPE, SIGPIPE ignored in the
// child so that the write fails instead of ending it).
enum class Unwritable { kFullDisk, kClosedPipe };

// Varnolt with its standard output `out`; CliRun::out stays empty.
inline CliRun VarnoltInto(Unwritable out, const std::vector<std::string>& args,
                          const std::vector<EnvEdit>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fd = -1;
  if (out == Unwritable::kFullDisk) {
    fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
    ::close(ends[0]);
    fd = ends[1];
  }
  if (fd < 0) throw std::runtime_error("cannot open an unwritable output");
  TempDir dir;
  std::vector<std::string> argv = {BinDir() + "/varnolt"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, env, dir.Path() / "out", dir.Path() / "err",
              ChildOutput{.fd = fd, .ignore_sigpipe = out == Unwritable::kClosedPipe});
  ::close(fd);
  const int status = child.Wait(limit);
  return CliRun{status, child.Out(), child.Err()};
}

inline std::string RandomToken() {
  std::random_device rd;
  std::string token;
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(digits[rd() % 16]);
  return token;
}

// varnolt-sim on a free loopback port, stopped with SIGTERM at the end. Its
// standard error is the test's, so that a sanitizer's report shows, and an
// exit status other than 0 at that stop (a report at shutdown, a crash
// during the test) fails the test.
class SimProcess {
 public:
  // `env` entries ("NAME=value") are added to the clean environment.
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
    std::vector<EnvEdit> edits;
    for (const auto& e : env) {
      const std::size_t eq = e.find('=');
      edits.push_back({e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1)});
    }
    std::vector<std::string> env_s = CleanEnvironment(dir_ / "home", edits);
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
    // A test that stopped it, or saw it end early, has checked its status.
    if (pid_ > 0) {
      const int status = Stop();
      if (status != 0) {
        ADD_FAILURE() << "varnolt-sim ended with status " << status
                      << " when stopped at the end of the test";
      }
    }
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
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exit_status_ = -1;
};

// A SimProcess with a fresh token, given through the environment.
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

// A varnolt-sim for one test, and the varnolt program pointed at it.
class SimService {
 public:
  explicit SimService(std::vector<std::string> args = {}) : sim_(std::move(args)) {}
  std::vector<EnvEdit> Env() const { return {{"PS_URL", sim_.Url()}, {"PS_KEY", sim_.Token()}}; }
  CliRun operator()(const std::vector<std::string>& args) const { return Varnolt(args, Env()); }
  const std::string& Token() const { return sim_.Token(); }
  std::string Url() const { return sim_.Url(); }

 private:
  Sim sim_;
};

}  // namespace varnolt::testing
