// What a failure says: the client's wording, and the service's own reason
// found along the chain of causes.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "varnolt/client.hpp"
#include "varnolt/openapi/client.hpp"

int main() {
  using namespace varnolt;
  const char* url = std::getenv("PS_URL");
  StartUp();
  const Client client = NewClient(url != nullptr ? url : "http://127.0.0.1:1", "wrong-key");

  auto st = client.GetStatusByID(Background(), "no-such-request");
  if (st) return 0;
  const Error& e = st.error();
  // "reason: \"UNAUTHORIZED\", details: ...: 401 Unauthorized", or "empty
  // response from remote pinning service: ..." when nothing answered.
  std::printf("%s\n", e.Text().c_str());
  if (const auto* api = e.As<openapi::GenericOpenAPIError>(); api != nullptr && api->Model()) {
    std::printf("the service says: %s\n", api->Model()->GetError().GetReason().c_str());
  }
  // What kind of failure it is, whichever text it has; Code() converts to a
  // std::error_code too.
  switch (e.Code()) {
    case ErrorCode::kKeyRefused:
      std::printf("check the key\n");
      break;
    case ErrorCode::kNotFound:
      std::printf("no such pin request\n");
      break;
    case ErrorCode::kRateLimited:
    case ErrorCode::kConnection:
    case ErrorCode::kTimeout:
      std::printf("worth trying again later\n");
      break;
    default:
      std::printf("%s\n", std::error_code(e.Code()).message().c_str());
  }
  // A bad option fails before anything is sent.
  auto cid = cid::Parse("bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy");
  auto added = client.Add(Background(), *cid, {PinOpts.WithName(std::string(300, 'x'))});
  std::printf("%s\n", added.error().Text().c_str());  // name cannot be longer than 255
  return 1;
}
