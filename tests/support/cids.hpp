// Sample CIDs the command line's tests pin: one of each form.
#pragma once

namespace varnolt::testing {

// A CIDv1 of a dag-pb node (base32).
inline constexpr const char* kCidV1 = "bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy";
// A CIDv0.
inline constexpr const char* kCidV0 = "QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK";
// A CIDv1 of raw bytes.
inline constexpr const char* kRawCid =
    "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";

}  // namespace varnolt::testing
