#include "varnolt/multiaddr/protocol.hpp"

#include <array>
#include <deque>
#include <functional>
#include <unordered_map>

#include "varnolt/base/format.hpp"
#include "varnolt/base/stop.hpp"
#include "varnolt/multiaddr/protocols.hpp"

namespace varnolt::multiaddr {

namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct Registry {
  // A deque keeps records in place as it grows, so lookups can hand out
  // pointers that stay valid for the life of the process.
  std::deque<Protocol> records;
  std::unordered_map<std::string, const Protocol*, NameHash, std::equal_to<>> byName;
  std::unordered_map<std::int64_t, const Protocol*> byCode;
  // Every built-in code is below 512: reading the binary form looks them up
  // without hashing.
  std::array<const Protocol*, 512> smallCodes{};
};

Result<void> addTo(Registry& r, Protocol p) {
  if (r.byName.contains(p.Name)) {
    return Fail(Sprintf("protocol by the name %q already exists", p.Name));
  }
  if (auto it = r.byCode.find(p.Code); it != r.byCode.end()) {
    return Fail(Sprintf("protocol code %d already taken by %q", p.Code, it->second->Name));
  }
  if (p.Size != 0 && !p.Transcoder) {
    return Fail("protocols with arguments must define transcoders");
  }
  if (p.Path && p.Size >= 0) {
    return Fail("path protocols must have variable-length sizes");
  }
  const Protocol& stored = r.records.emplace_back(std::move(p));
  r.byName.emplace(stored.Name, &stored);
  r.byCode.emplace(stored.Code, &stored);
  if (stored.Code >= 0 && stored.Code < static_cast<std::int64_t>(r.smallCodes.size())) {
    r.smallCodes[static_cast<std::size_t>(stored.Code)] = &stored;
  }
  return {};
}

// Filled on first use, which is before any parse or lookup can see it; never
// destroyed, so that values used during process exit still find it.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    for (Protocol& p : builtinProtocols()) {
      if (auto ok = addTo(*reg, std::move(p)); !ok) Stop(ok.error().Text());
    }
    const Protocol* p2p = reg->byCode.at(P_P2P);
    for (const char* alias : {"p2p", "tulm", "kavo"}) reg->byName[alias] = p2p;
    return reg;
  }();
  return *r;
}

}  // namespace

const Error& ErrProtocolNotFound() {
  static const Error err("protocol not found in multiaddr");
  return err;
}

std::vector<Protocol> Protocols() {
  const Registry& r = registry();
  return std::vector<Protocol>(r.records.begin(), r.records.end());
}

Result<void> AddProtocol(Protocol p) { return addTo(registry(), std::move(p)); }

Protocol ProtocolWithName(std::string_view s) {
  const Protocol* p = detail::findProtocolByName(s);
  return p ? *p : detail::emptyProtocol();
}

Protocol ProtocolWithCode(std::int64_t c) {
  const Protocol* p = detail::findProtocolByCode(c);
  return p ? *p : detail::emptyProtocol();
}

namespace detail {

const Protocol& emptyProtocol() {
  static const Protocol empty;
  return empty;
}

const Protocol* findProtocolByName(std::string_view s) {
  const Registry& r = registry();
  auto it = r.byName.find(s);
  return it == r.byName.end() ? nullptr : it->second;
}

const Protocol* findProtocolByCode(std::int64_t c) {
  const Registry& r = registry();
  if (c >= 0 && c < static_cast<std::int64_t>(r.smallCodes.size())) {
    return r.smallCodes[static_cast<std::size_t>(c)];
  }
  auto it = r.byCode.find(c);
  return it == r.byCode.end() ? nullptr : it->second;
}

}  // namespace detail

}  // namespace varnolt::multiaddr
