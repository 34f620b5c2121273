// cid_check: checks content identifiers and, with PS_URL and PS_KEY set,
// reports how many pins the service holds.
//   cid_check bafy... Qm...
#include <cstdio>
#include <cstdlib>

#include "varnolt/cid/cid.hpp"
#include "varnolt/client.hpp"

// Decodes the arguments in turn and prints the version and codec of each, then counts the
// service's pins if both variables are set. A bad argument is reported on standard error and makes
// the exit status 1, but the ones after it are still checked.
int main(int argc, char** argv) {
  varnolt::StartUp();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto c = varnolt::cid::Decode(argv[i]);
    if (!c) {
      std::fprintf(stderr, "%s: %s\n", argv[i], c.error().Text().c_str());
      status = 1;
      continue;
    }
    std::printf("%s version %llu codec %s\n", c->String().c_str(),
                static_cast<unsigned long long>(c->Version()),
                varnolt::cid::CodecToStr().at(c->Type()).c_str());
  }

  const char* url = std::getenv("PS_URL");
  const char* key = std::getenv("PS_KEY");
  // With either variable unset the listing is skipped without an error; set but empty counts as
  // set.
  if (url != nullptr && key != nullptr) {
    const varnolt::Client client = varnolt::NewClient(url, key);
    auto listing = client.LsSync(varnolt::Background());
    if (listing.err) {
      std::fprintf(stderr, "%s\n", listing.err->Text().c_str());
      return 1;
    }
    std::printf("%zu pins pinned\n", listing.pins.size());
  }
  return status;
}
