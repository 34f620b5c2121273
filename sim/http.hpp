// The sim's own form of one HTTP exchange, passed between the server
// (sim/server.cpp) and the service logic (sim/service.cpp), so the service
// depends on no server library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/request.hpp"

namespace varnolt::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;    // as sent, escapes and all, without the query
  QueryParams params;  // decoded, "+" read as a blank
  HeaderList headers;  // in the order sent
  std::string body;

  // The first value of header `name`, in any letter case; "" when absent.
  std::string_view Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty when there is no body
  std::string body;
  HeaderList headers;  // beyond Content-Type, Content-Length and Connection
};

// Fills `req.path` and `req.params` from a request target "/path?k=v&k2".
// The path is left escaped: it is split into segments before they are
// unescaped, so that an escaped "/" stays inside its segment. In the query
// a bad %-escape is kept as it stands; a parameter without "=" has the
// value "".
void ParseTarget(std::string_view target, HttpRequest& req);

}  // namespace varnolt::sim
