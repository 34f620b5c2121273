// The environment of the benchmarks. Child processes each get one of their
// own: PATH, a temporary HOME and XDG_CONFIG_HOME, and what the benchmark
// names (the URL and key of the service it started, the service's token),
// never anything else of the caller's environment. An exported PS_URL or
// PS_KEY, a VARNOLT_* variable, a proxy or a ~/.curlrc would otherwise send
// the benchmark's requests, its key and its thousands of pins to a service
// it did not start, or measure someone else's settings. The benchmark
// process itself loses every proxy setting before it starts
// (clean_environment.cpp, linked into each): libcurl in it, a bare baseline
// handle above all, would otherwise send its loopback requests and their
// key through the caller's proxy.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace varnolt::bench {

// Whether `name` is a proxy setting as libcurl reads them: <scheme>_proxy
// (http_proxy, HTTPS_PROXY, ...), all_proxy and no_proxy, in either case.
inline bool IsProxyVariable(std::string_view name) {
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

// Removes every proxy setting from this process's environment. Call it
// before anything in the process uses libcurl (clean_environment.cpp does,
// before main).
inline void ClearProxyEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (IsProxyVariable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

// HOME of every child; XDG_CONFIG_HOME is its "config". Removed when the
// benchmark ends.
inline const std::filesystem::path& ChildHome() {
  struct Dir {
    std::filesystem::path path;
    Dir()
        : path(std::filesystem::temp_directory_path() /
               ("varnolt-bench-home-" + std::to_string(getpid()))) {
      std::filesystem::create_directories(path / "config");
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// The whole environment of a child: PATH, HOME, XDG_CONFIG_HOME and then
// `extra` ("NAME=value").
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin"),
      "HOME=" + ChildHome().string(),
      "XDG_CONFIG_HOME=" + (ChildHome() / "config").string(),
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `args` (args[0] is looked up on PATH when it holds no slash) with
// ChildEnvironment(extra_env). Standard output goes to `stdout_fd` when it is
// given, else to /dev/null; standard error always to /dev/null.
inline pid_t SpawnChild(const std::vector<std::string>& args,
                        const std::vector<std::string>& extra_env, int stdout_fd = -1) {
  std::vector<std::string> env = ChildEnvironment(extra_env);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// The exit status of `pid` once it ends; -1 when a signal ended it.
inline int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `args` to its end; the exit status, -1 when it could not start.
inline int RunChild(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}) {
  try {
    return WaitChild(SpawnChild(args, extra_env));
  } catch (const std::runtime_error&) {
    return -1;
  }
}

// Runs `args` to its end and returns its standard output (empty when it
// could not start).
inline std::string CaptureChild(const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = -1;
  try {
    pid = SpawnChild(args, extra_env, fds[1]);
  } catch (const std::runtime_error&) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  WaitChild(pid);
  return out;
}

}  // namespace varnolt::bench
