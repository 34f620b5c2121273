#include "cmd/varnolt/cli/doctor_cids.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/multiformats/multibase.hpp"
#include "varnolt/multiformats/multihash.hpp"
#include "varnolt/multiformats/varint.hpp"

namespace varnolt::cli::doctor_detail {

namespace {

// The content of a run's CID `index`: the run id makes it the run's own.
std::string cidContent(std::string_view run, int index) {
  return Sprintf("varnolt-doctor %s %d", run, index);
}

}  // namespace

// A random run id: twelve lower-case hexadecimal digits, so that runs on
// one account never meet.
std::string newRunId() {
  std::uint8_t bytes[6] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return ascii::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool isRunId(std::string_view text) {
  return text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) {
           return ascii::IsDigit(c) || (c >= 'a' && c <= 'f');
         });
}

// A CIDv1 of raw bytes whose multihash is the identity: the content is in
// the CID, so the service has nothing to fetch.
cid::Cid doctorCid(std::string_view run, int index) {
  const std::string content = cidContent(run, index);
  std::string bytes;
  multiformats::AppendUvarint(bytes, 1);
  multiformats::AppendUvarint(bytes, cid::Raw);
  multiformats::AppendUvarint(bytes, multiformats::multihash::kIdentity);
  multiformats::AppendUvarint(bytes, content.size());
  bytes += content;
  auto c = cid::Cast(bytes);
  return c ? *c : cid::Undef;
}

std::string cidText(const cid::Cid& c) {
  static const multiformats::multibase::Encoder base32 = *multiformats::multibase::NewEncoder('b');
  return c.Encode(base32);
}

// The index of the run's CID that `text` names (in any base or version),
// or absent when it names none of them.
std::optional<int> doctorIndex(std::string_view run, std::string_view text, int cids) {
  auto c = cid::Parse(text);
  if (!c || c->Type() != cid::Raw) return std::nullopt;
  const std::string hash = c->Hash();
  auto mh = multiformats::multihash::Decode(hash);
  if (!mh || mh->code != multiformats::multihash::kIdentity) return std::nullopt;
  for (int i = 1; i <= cids; ++i) {
    if (mh->digest == cidContent(run, i)) return i;
  }
  return std::nullopt;
}

std::string pinName(std::string_view run, int index) {
  return Sprintf("%s%s-%d", kNamePrefix, run, index);
}

openapi::StringMap pinMeta(std::string_view run, int index) {
  return {{std::string(kMetaRun), std::string(run)},
          {std::string(kMetaHalf), index % 2 == 0 ? "even" : "odd"}};
}

}  // namespace varnolt::cli::doctor_detail
