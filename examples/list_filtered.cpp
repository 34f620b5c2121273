// Lists the pins whose name holds a word, in any letter case, of the last
// day, as they arrive page after page.
#include <cstdio>
#include <cstdlib>

#include "varnolt/client.hpp"

// Asks the service for pins by name, status and age, and prints the request id, status and name of
// each while it walks the listing. Bad usage exits with 2, a failed listing with 1.
int main(int argc, char** argv) {
  using namespace varnolt;
  if (argc != 2 || std::getenv("PS_URL") == nullptr || std::getenv("PS_KEY") == nullptr) {
    std::fprintf(stderr, "usage: PS_URL=... PS_KEY=... list_filtered WORD\n");
    return 2;
  }
  StartUp();
  const Client client = NewClient(std::getenv("PS_URL"), std::getenv("PS_KEY"));

  // Counts 24 hours back from now, not from midnight.
  const auto day_ago = Time::Now() - std::chrono::hours(24);
  auto listing = client.List(Background(), {
                                               LsOpts.FilterName(argv[1]),
                                               LsOpts.FilterMatch("ipartial"),
                                               LsOpts.FilterStatus({StatusPinned, StatusFailed}),
                                               LsOpts.FilterAfter(day_ago),
                                               LsOpts.Limit(100),
                                           });
  for (const auto& pin : listing) {
    std::printf("%s %s %s\n", pin->GetRequestId().c_str(), pin->GetStatus().Text().c_str(),
                pin->GetPin()->GetName().c_str());
  }
  // The loop itself shows no error, so this check after it tells a listing that broke off from a
  // complete one.
  if (listing.Err()) {
    std::fprintf(stderr, "%s\n", listing.Err()->Text().c_str());
    return 1;
  }
  return 0;
}
