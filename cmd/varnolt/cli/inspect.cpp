// cid and maddr: checks of content identifiers and multiaddresses that need
// no service.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "cmd/varnolt/cli/command.hpp"
#include "cmd/varnolt/cli/common.hpp"
#include "varnolt/base/ascii.hpp"
#include "varnolt/base/format.hpp"
#include "varnolt/base/json.hpp"
#include "varnolt/cid/cid.hpp"
#include "varnolt/multiaddr/multiaddr.hpp"
#include "varnolt/multiaddr/util.hpp"
#include "varnolt/multiformats/multihash.hpp"

namespace varnolt::cli {

namespace {

namespace mh = multiformats::multihash;

// Names of the hash functions people meet in content identifiers.
std::string hashName(std::uint64_t code) {
  // Single codes are matched in the switch and the two BLAKE2 ranges are computed after it; a code
  // in neither gives "unknown", not an error.
  switch (code) {
    case 0x00:
      return "identity";
    case 0x11:
      return "sha1";
    case 0x12:
      return "sha2-256";
    case 0x13:
      return "sha2-512";
    case 0x14:
      return "sha3-512";
    case 0x15:
      return "sha3-384";
    case 0x16:
      return "sha3-256";
    case 0x17:
      return "sha3-224";
    case 0x18:
      return "shake-128";
    case 0x19:
      return "shake-256";
    case 0x1a:
      return "keccak-224";
    case 0x1b:
      return "keccak-256";
    case 0x1c:
      return "keccak-384";
    case 0x1d:
      return "keccak-512";
    case 0x1e:
      return "blake3";
    case 0x20:
      return "sha2-384";
    case 0x22:
      return "murmur3-x64-64";
    case 0x23:
      return "murmur3-32";
    case 0x56:
      return "dbl-sha2-256";
    case 0xd4:
      return "md4";
    case 0xd5:
      return "md5";
    case 0x1012:
      return "sha2-256-trunc254-padded";
    case 0x1013:
      return "sha2-224";
    case 0x1014:
      return "sha2-512-224";
    case 0x1015:
      return "sha2-512-256";
    default:
      break;
  }
  // The distance from the base is the digest length in bytes: 0xb220 gives 0x20 * 8 = 256, so
  // blake2b-256, and 0xb260 in the next range gives blake2s-256.
  if (code >= 0xb201 && code <= 0xb240) return Sprintf("blake2b-%d", (code - 0xb200) * 8);
  if (code >= 0xb241 && code <= 0xb260) return Sprintf("blake2s-%d", (code - 0xb240) * 8);
  return "unknown";
}

// Hexadecimal digits, optionally after "0x" and with blanks or colons
// between bytes.
Result<std::string> fromHex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::string out;
  // high holds the first digit of a byte until the second comes, and is -1 between bytes: "7f"
  // sets it to 7, then pushes 7 << 4 | 15 = 0x7f. Empty text gives an empty string, not an error.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      // A separator inside a byte ends the loop with high still set, so "7 f" meets the odd-digits
      // error below and is not read as 7f.
      if (high >= 0) break;
      continue;
    }
    const int v = ascii::HexValue(c);
    if (v < 0) return Fail(Errorf("%q is not hexadecimal", text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Fail(Errorf("%q has an odd number of hexadecimal digits", text));
  return out;
}

// An input that does not check: a JSON object for scripts, a line on
// standard error for people.
void reportInvalid(std::string_view what, std::string_view input, const Error& e) {
  if (JsonErrors()) {
    ErrAbout(what, input, e.Text());
  } else {
    Err(Sprintf("%s %q: %s", what, input, e.Text()));
  }
}

// The parts of one CID that both output forms of RunCid print, worked out once by facts.
struct cidFacts {
  cid::Cid c;
  std::string codec;
  std::uint64_t hash_code = 0;
  std::size_t digest_length = 0;
  std::string v0;  // empty when there is no version-0 form
};

Result<cidFacts> facts(std::string_view text) {
  // Text that does not parse is the one error here; a codec missing from the table just becomes
  // "unknown", so the CID's other parts can still be shown.
  auto c = cid::Parse(text);
  if (!c) return Fail(c.error());
  cidFacts f{.c = *c, .codec = {}, .hash_code = 0, .digest_length = 0, .v0 = {}};
  const auto& names = cid::CodecToStr();
  auto name = names.find(c->Type());
  f.codec = name != names.end() ? name->second : "unknown";
  const std::string hash = c->Hash();
  if (auto m = mh::Decode(hash)) {
    f.hash_code = m->code;
    f.digest_length = m->digest.size();
  }
  // A version-0 CID is a bare sha2-256 multihash of dag-pb content. So a version-1 CID has such a
  // form only with that codec, that hash and all 32 digest bytes, and parsing its multihash alone
  // gives it. A CID of raw blocks leaves v0 empty.
  if (c->Version() == 0) {
    f.v0 = c->String();
  } else if (c->Type() == cid::DagProtobuf && f.hash_code == mh::kSha2_256 &&
             f.digest_length == 32) {
    if (auto v0 = cid::Parse(cid::Multihash{hash})) f.v0 = v0->String();
  }
  return f;
}

}  // namespace

int RunCid(const Global& g, const std::vector<std::string>& texts) {
  // Each text is checked on its own: a bad one is reported and turns status to kExitFailed for
  // good, while the rest are still shown.
  int status = kExitOK;
  bool first = true;
  for (const auto& text : texts) {
    auto f = facts(text);
    if (!f) {
      status = kExitFailed;
      reportInvalid("cid", text, f.error());
      continue;
    }
    if (g.json) {
      std::string line;
      json::Writer w(line);
      w.BeginObject()
          .Key("input")
          .String(text)
          .Key("cid")
          .String(f->c.String())
          .Key("version")
          .Int(static_cast<std::int64_t>(f->c.Version()))
          .Key("codec")
          .String(f->codec)
          .Key("codec_code")
          .Int(static_cast<std::int64_t>(f->c.Type()))
          .Key("multihash")
          .String(hashName(f->hash_code))
          .Key("multihash_code")
          .Int(static_cast<std::int64_t>(f->hash_code))
          .Key("digest_length")
          .Int(static_cast<std::int64_t>(f->digest_length))
          .Key("cid_v0");
      // A missing version-0 form is null for scripts, where the text output says "none".
      if (f->v0.empty()) {
        w.Null();
      } else {
        w.String(f->v0);
      }
      w.EndObject();
      Out(line);
      continue;
    }
    // A blank line parts the blocks. first changes when a block is printed, not when an input is
    // read, so a bad first argument causes no leading blank line.
    if (!first) Out("");
    first = false;
    Out(Sprintf("canonical  %s", f->c.String()));
    Out(Sprintf("version    %d", f->c.Version()));
    Out(Sprintf("codec      %s (0x%x)", f->codec, f->c.Type()));
    Out(Sprintf("multihash  %s (0x%x), %d-byte digest", hashName(f->hash_code), f->hash_code,
                f->digest_length));
    Out(Sprintf("cidv0      %s", f->v0.empty() ? std::string("none") : f->v0));
  }
  return status;
}

int RunMaddr(const Global& g, const std::vector<std::string>& texts, bool hex) {
  int status = kExitOK;
  bool first = true;
  for (const auto& text : texts) {
    Result<std::shared_ptr<const multiaddr::Multiaddr>> m = Fail("");
    if (hex) {
      auto bytes = fromHex(text);
      m = bytes ? multiaddr::NewMultiaddrBytes(*bytes)
                : Result<std::shared_ptr<const multiaddr::Multiaddr>>(Fail(bytes.error()));
    } else {
      m = multiaddr::NewMultiaddr(text);
    }
    if (!m) {
      status = kExitFailed;
      reportInvalid("maddr", text, m.error());
      continue;
    }
    const multiaddr::Multiaddr& a = **m;
    if (g.json) {
      std::string line;
      json::Writer w(line);
      w.BeginObject()
          .Key("input")
          .String(text)
          .Key("multiaddr")
          .String(a.String())
          .Key("bytes")
          .String(ascii::HexEncode(a.Bytes()))
          .Key("components")
          .BeginArray();
      // The callback writes into the array opened above, one object a component in the address's
      // order, and returns true to go on to the next.
      multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
        w.BeginObject()
            .Key("protocol")
            .String(c.protocol().Name)
            .Key("code")
            .Int(c.protocol().Code)
            .Key("value")
            .String(c.Value())
            .EndObject();
        return true;
      });
      w.EndArray().EndObject();
      Out(line);
      continue;
    }
    if (!first) Out("");
    first = false;
    Out(Sprintf("multiaddr   %s", a.String()));
    Out(Sprintf("bytes       %s", ascii::HexEncode(a.Bytes())));
    // The heading stands before the first component only; later lines get twelve blanks, its own
    // width, so the names line up.
    const char* label = "components  ";
    multiaddr::ForEach(a, [&](const multiaddr::Component& c) {
      std::string name = c.protocol().Name;
      // Padding to ten lines up the values: "ip4" gets seven blanks. A longer name is not cut and
      // pushes its value to the right.
      if (name.size() < 10) name.append(10 - name.size(), ' ');
      const std::string value = c.Value();
      // A component without a value prints its unpadded name, which leaves no blanks at the end of
      // the line.
      Out(value.empty() ? Sprintf("%s%s", label, c.protocol().Name)
                        : Sprintf("%s%s %s", label, name, value));
      label = "            ";
      return true;
    });
  }
  return status;
}

void AddInspectCommands(Commands& r) {
  // Each Add ties an argument type to two callbacks: the first binds the command's options to it,
  // the second works on the filled arguments and returns the exit status.
  r.Add<std::vector<std::string>>(
      CommandHelp("cid", "Check content identifiers and show their parts")
          .Examples(R"(Examples:
  varnolt cid bafybeiejgrxo4p4uofgfzvlg5twrg5w7tfwpf7aciiswfacfbdpevg2xfy
  varnolt --json cid QmZcxoqA1eocrb2beJGCimmDwLRGHmqs5VnrAKyRWb2zPK)")
          .Offline(),
      [](CLI::App& cmd, std::vector<std::string>& texts) {
        Shown(cmd.add_option("CID", texts, "CIDs")->required(), "CID...");
      },
      [](const Global& g, std::vector<std::string>& texts) { return RunCid(g, texts); });

  struct maddrArgs {
    std::vector<std::string> texts;
    bool hex = false;
  };
  r.Add<maddrArgs>(
      CommandHelp("maddr", "Check multiaddresses and show their components")
          .Examples(R"(Examples:
  varnolt maddr /ip4/10.0.0.1/tcp/4001
  varnolt maddr --hex 047f000001060fa1)")
          .Offline(),
      [](CLI::App& cmd, maddrArgs& a) {
        Shown(cmd.add_option("MULTIADDR", a.texts, "Multiaddresses (text, or bytes with --hex)")
                  ->required(),
              "MULTIADDR...");
        // One flag for the whole call: every argument is then read as hexadecimal, so text and
        // binary forms cannot be mixed.
        cmd.add_flag("--hex", a.hex, "The arguments are the binary form in hexadecimal");
      },
      [](const Global& g, maddrArgs& a) { return RunMaddr(g, a.texts, a.hex); });
}

}  // namespace varnolt::cli
