// Sample CIDs the tests pin: one of each form, and series of distinct ones
// for tests that pin many. Written as text, so that a test needs no CID
// library to use them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varnolt::testing {

// A CIDv1 of a dag-pb node (base32).
inline constexpr const char* kCidV1 = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";
// Another CIDv1 of a dag-pb node, for tests that need two.
inline constexpr const char* kOtherCidV1 =
    "bafybeiayvrj27f65vbecspbnuavehcb3znvnt2strop2rfbczupudoizya";
// A CIDv0.
inline constexpr const char* kCidV0 = "QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK";
// A CIDv1 of raw bytes.
inline constexpr const char* kRawCid =
    "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

// The n-th of 32^4 distinct CIDv1s of raw bytes (base32): kRawCid with n
// in characters 10 to 13, which lie wholly inside the digest.
inline std::string NthCid(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string cid = kRawCid;
  for (int k = 0; k < 4; ++k) {
    cid[10 + k] = kAlphabet[n % 32];
    n /= 32;
  }
  return cid;
}

// The n-th of 58^4 distinct CIDv0s: kCidV0 with n in its last four
// characters, which change no more than the last bytes of the digest.
inline std::string NthCidV0(std::size_t n) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string cid = kCidV0;
  for (std::size_t k = 0; k < 4; ++k) {
    cid[cid.size() - 1 - k] = kAlphabet[n % 58];
    n /= 58;
  }
  return cid;
}

// NthCid(from) to NthCid(from + n - 1).
inline std::vector<std::string> ManyCids(std::size_t n, std::size_t from = 0) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = from; i < from + n; ++i) out.push_back(NthCid(i));
  return out;
}

}  // namespace varnolt::testing
