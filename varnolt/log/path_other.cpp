/*
 * Turns a path into a clean absolute one. normalizePath puts the working directory in front of a
 * relative path and hands the result to CleanPath. CleanPath works on the text alone, so symbolic
 * links are not followed.
 */
#include "varnolt/log/internal/path_other.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "varnolt/base/format.hpp"

namespace varnolt::log {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // For "/a//b/./c/../d" the parts grow to a, b, c, the ".." takes c away again, and d gives
  // "/a/b/d".
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> normalizePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a buffer that is too small is worth another try; it doubles from 4096 bytes, and the
    // last try has 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return Fail(Sprintf("getwd: %s", std::strerror(errno)));
    }
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined.push_back('/');
  joined.append(p);
  return CleanPath(joined);
}

}  // namespace varnolt::log
