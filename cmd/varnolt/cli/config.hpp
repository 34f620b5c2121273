// Named services (a URL and its API key) kept in the user's config file,
// ${XDG_CONFIG_HOME:-$HOME/.config}/varnolt/config.toml, and which one is
// the default:
//
//   default = "prod"
//
//   [services.prod]
//   url = "https://pins.example.net/api"
//   key = "..."
//
// The file holds keys, so only its owner may read it: it is written with
// mode 0600 in a directory of mode 0700, and a file that group or others
// can read, or one in a directory that they can change, is refused. No
// error of this file's code carries a key, nor a URL's password.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnolt/base/error.hpp"

namespace varnolt::cli {

struct ServiceEntry {
  std::string name;
  std::string url;
  std::string key;
};

class ServiceConfig {
 public:
  // The file's services; none when the file does not exist. An error for a
  // file that cannot be read or is no regular file, is larger than 1 MiB,
  // passes the bounds on its keys (1 KiB, 32 dotted parts) or nesting (32
  // deep; these before it is parsed), is not TOML of the form above, holds
  // a name or key that Add would refuse, or that group or others can read
  // or sits in a directory that they can change (the error says how to fix
  // the mode).
  static Result<ServiceConfig> Load(const std::filesystem::path& path);
  // Writes the whole file anew: a temporary file beside it, flushed to
  // disk, renamed over it; the directories are made (mode 0700) if missing.
  Result<void> Save(const std::filesystem::path& path) const;
  // Changes the file so that changes made at the same time by other
  // processes all land: under an advisory lock on PATH.lock (made with
  // mode 0600), the file is loaded again, `change` applied to it and the
  // result saved. An error from `change` leaves the file as it was.
  static Result<void> Update(const std::filesystem::path& path,
                             const std::function<Result<void>(ServiceConfig&)>& change);

  // The service of that name, or nullptr.
  const ServiceEntry* Lookup(std::string_view name) const;
  // The default service's name; empty for none.
  const std::string& Default() const { return default_; }
  // The services in name order.
  const std::vector<ServiceEntry>& Services() const { return services_; }

  // Adds the service, or replaces the URL and key of the one of that name.
  // The first service becomes the default. Refuses a bad name (see
  // CheckServiceName), a URL that CheckServiceURL refuses (and keeps the
  // one it gives), and an empty key or one with control characters.
  Result<void> Add(ServiceEntry entry);
  // Removes the service (and the default mark if it was the default);
  // false when there is none of that name.
  bool Remove(std::string_view name);
  // Makes the named service the default; an error when there is none.
  Result<void> SetDefault(std::string_view name);

 private:
  std::vector<ServiceEntry> services_;
  std::string default_;
};

// ${XDG_CONFIG_HOME:-$HOME/.config}/varnolt/config.toml; an error when
// neither variable is set.
Result<std::filesystem::path> ConfigPath();

// A service name is 1 to 64 letters, digits, "-", "_" and ".", so that it
// can stand in shell completion, file names and messages unquoted.
Result<void> CheckServiceName(std::string_view name);

// The service URL as requests are made from it, or why it cannot be one;
// every command's URL (--url, PS_URL, copy's --to-url), service add's and
// the file's go through it. It must be printable ASCII, http:// or
// https:// with a host (a scheme mistyped or left out gets the form to
// give), with no query or fragment; trailing "/" are dropped, since every
// request's path starts with one. The message shows the URL with its
// password masked.
Result<std::string> CheckServiceURL(std::string_view url);

// The service of that name (its URL and key) in the user's config file; an
// error when the file cannot be loaded or has no such service.
Result<ServiceEntry> LookupService(const std::string& name);

// The config file's default service; none when there is no file or no
// default.
Result<std::optional<ServiceEntry>> DefaultService();

}  // namespace varnolt::cli
