/*
 * Opens the places log entries go to and joins them into one output with a common lock. Open
 * passes each path to OpenOne, which picks a standard stream, a plain file or a file: URL, and
 * gathers the failures into one error. The streams and files write through WriteAll; LockedOutputs
 * hands each entry to its outputs in turn. The standard streams are shared by the whole process
 * and stay open, while a file is closed when its last owner goes.
 */
#include "varnolt/log/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/url.hpp"

namespace varnolt::log {

void AppendError(std::optional<Error>& combined, const Error& next) {
  if (!combined) {
    combined = next;
  } else {
    combined = Error(combined->Text() + "; " + next.Text());
  }
}

Result<void> ToResult(std::optional<Error> combined) {
  if (combined) return Fail(std::move(*combined));
  return {};
}

namespace {

// The reason of a failed system call in the lower-case form the messages use.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  // "No such file" becomes "no such file"; a text that starts with two capitals is kept as it is.
  if (!text.empty() && ascii::IsUpper(text[0]) && (text.size() < 2 || !ascii::IsUpper(text[1]))) {
    text[0] = ascii::ToLower(text[0]);
  }
  return text;
}

// Loops until all bytes are written; on an error the first part of the entry may already be out.
Result<void> WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sprintf("write %s: %s", name, Reason(errno)));
    }
    // A short write: of 100 bytes with 60 taken, the last 40 go into the next call.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A descriptor the process owns anyway: written to, never closed.
class StreamOutput final : public WriteSyncer {
 public:
  StreamOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Several cores (an old and a new primary core) may share the stream; the
  // stream's own lock keeps their entries whole even across short writes.
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return WriteAll(fd_, data, name_);
  }
  // Terminals and pipes cannot be synced, and the writes are unbuffered.
  Result<void> Sync() override { return {}; }

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
};

// Owns its descriptor, hence no copying: a second copy would close the same number again. It has
// no lock of its own and relies on LockedOutputs around it.
class FileOutput final : public WriteSyncer {
 public:
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileOutput() override { ::close(fd_); }
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  Result<void> Write(std::string_view data) override { return WriteAll(fd_, data, path_); }
  Result<void> Sync() override {
    // fsync gives EINVAL for files that cannot be synced, such as a pipe opened by its path; that
    // is no failure here.
    if (::fsync(fd_) != 0 && errno != EINVAL) {
      return Fail(Sprintf("sync %s: %s", path_, Reason(errno)));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class DiscardOutput final : public WriteSyncer {
 public:
  Result<void> Write(std::string_view) override { return {}; }
  Result<void> Sync() override { return {}; }
};

class LockedOutputs final : public WriteSyncer {
 public:
  explicit LockedOutputs(std::vector<std::shared_ptr<WriteSyncer>> outputs)
      : outputs_(std::move(outputs)) {}

  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (outputs_.size() == 1) return outputs_[0]->Write(data);
    std::optional<Error> combined;
    for (auto& out : outputs_) {
      // A failing output does not keep the entry from the ones after it; the errors are collected.
      if (auto r = out->Write(data); !r) AppendError(combined, r.error());
    }
    return ToResult(std::move(combined));
  }

  Result<void> Sync() override {
    std::lock_guard lock(mu_);
    std::optional<Error> combined;
    for (auto& out : outputs_) {
      if (auto r = out->Sync(); !r) AppendError(combined, r.error());
    }
    return ToResult(std::move(combined));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<WriteSyncer>> outputs_;
};

Result<std::shared_ptr<WriteSyncer>> OpenFile(const std::string& path) {
  // O_APPEND puts each write at the file's current end, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, Reason(errno)));
  return std::make_shared<FileOutput>(fd, path);
}

// A file: URL: no user, port, query or fragment; the host empty or
// "localhost".
Result<std::shared_ptr<WriteSyncer>> OpenFileURL(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  std::string_view fragment, query, authority;
  bool has_fragment = false;
  // The fragment is cut off first, because a "?" after "#" belongs to it and not to a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Sprintf("user and password not allowed with file URLs: got %v", url));
  }
  if (has_fragment && !fragment.empty()) {
    return Fail(Sprintf("fragments not allowed with file URLs: got %v", url));
  }
  if (!query.empty()) {
    return Fail(Sprintf("query parameters not allowed with file URLs: got %v", url));
  }
  std::string_view host = authority;
  // In brackets stands an IPv6 address, whose colons must not be read as the start of a port.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    std::string_view after = close == std::string_view::npos ? "" : host.substr(close + 1);
    if (after.starts_with(':') && after.size() > 1) {
      return Fail(Sprintf("ports not allowed with file URLs: got %v", url));
    }
    host = host.substr(1, close == std::string_view::npos ? host.npos : close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // "localhost:" passes with the empty port removed; "localhost:80" is refused.
    if (colon + 1 < host.size()) {
      return Fail(Sprintf("ports not allowed with file URLs: got %v", url));
    }
    host = host.substr(0, colon);
  }
  if (!host.empty() && host != "localhost") {
    return Fail(Sprintf("file URLs must leave host empty or use localhost: got %v", url));
  }
  // Decoded only after the splitting, so "%23" in the path becomes a "#" in the file name instead
  // of starting a fragment.
  auto path = PathUnescape(rest);
  if (!path) return Fail(Sprintf("parse %q: %v", url, path.error()));
  return OpenFile(*path);
}

Result<std::shared_ptr<WriteSyncer>> OpenOne(const std::string& path) {
  // Only these exact words mean the streams; SetupLogging makes file names absolute first, so a
  // file called "stderr" is still reachable there.
  if (path == "stderr") return StandardError();
  if (path == "stdout") return StandardOutput();
  // The scheme counts in lower case.
  const std::string scheme = ascii::ToLower(URLScheme(path));
  if (scheme.empty()) return OpenFile(path);
  if (scheme != "file") return Fail(Sprintf("no sink found for scheme %q", scheme));
  return OpenFileURL(path);
}

}  // namespace

std::shared_ptr<WriteSyncer> StandardError() {
  // A single object per process, so all cores that write to the stream share its lock.
  static const auto out = std::make_shared<StreamOutput>(STDERR_FILENO, "/dev/stderr");
  return out;
}

std::shared_ptr<WriteSyncer> StandardOutput() {
  static const auto out = std::make_shared<StreamOutput>(STDOUT_FILENO, "/dev/stdout");
  return out;
}

std::shared_ptr<WriteSyncer> Discard() {
  static const auto out = std::make_shared<DiscardOutput>();
  return out;
}

std::shared_ptr<WriteSyncer> Lock(std::span<const std::shared_ptr<WriteSyncer>> outputs) {
  return std::make_shared<LockedOutputs>(
      std::vector<std::shared_ptr<WriteSyncer>>(outputs.begin(), outputs.end()));
}

Result<std::shared_ptr<WriteSyncer>> Open(std::span<const std::string> paths) {
  if (paths.empty()) return Discard();
  std::vector<std::shared_ptr<WriteSyncer>> opened;
  std::optional<Error> combined;
  for (const auto& path : paths) {
    // Goes on after a failure, so that the error names each path that could not be opened.
    auto out = OpenOne(path);
    if (!out) {
      AppendError(combined, Errorf("couldn't open sink %q: %v", path, out.error()));
    } else {
      opened.push_back(std::move(*out));
    }
  }
  // Dropping `opened` closes the files that did open.
  if (combined) return Fail(std::move(*combined));
  // Even a single output is wrapped, since FileOutput needs the lock.
  return Lock(opened);
}

}  // namespace varnolt::log
