// The listing and add options: each constructor checks its value when the
// option is applied, so CheckLsOptions and CheckAddOptions can tell a bad
// value before anything is sent.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnolt/base/format.hpp"
#include "varnolt/client.hpp"
#include "varnolt/internal/client.hpp"

namespace varnolt {

// --- listing options ------------------------------------------------------------

namespace {

// Years outside four digits are refused because RFC 3339 text has room for just four: 9999 passes,
// 10000 and -1 do not. Shared by FilterBefore and FilterAfter.
bool writableYear(const Time& t) { return t.Year() >= 0 && t.Year() <= 9999; }

// The size is in bytes, not characters: 255 ASCII letters pass, while 128 two-byte characters make
// 256 bytes and fail. An empty name passes.
Result<void> nameFits(std::string_view name) {
  if (name.size() > maxNameSize) return Fail(Errorf("name cannot be longer than %d", maxNameSize));
  return {};
}

}  // namespace

// The returned option owns the list, and nothing is checked until it is applied.
LsOption pinLsOpts::FilterCids(std::vector<cid::Cid> cids) const {
  return [cids = std::move(cids)](lsSettings& s) -> Result<void> {
    // Duplicates count towards the maximum. An empty list passes, and pageRequest then sends no
    // cid filter.
    if (cids.size() > maxCidFilter) {
      return Fail(Errorf("cannot filter by more than %d cids, got %d", maxCidFilter, cids.size()));
    }
    std::vector<std::string> texts;
    texts.reserve(cids.size());
    for (const auto& c : cids) {
      if (!c.Defined()) return Fail(Error("cannot filter by an undefined cid"));
      texts.push_back(c.String());
    }
    // Assigned only once every cid has passed, so a failure leaves the settings as they were. A
    // later FilterCids replaces this list and does not add to it.
    s.cids = std::move(texts);
    return {};
  };
}

LsOption pinLsOpts::FilterName(std::string name) const {
  return [name = std::move(name)](lsSettings& s) -> Result<void> {
    if (auto ok = nameFits(name); !ok) return ok;
    // Copied, not moved: the captured name is const here, and the same option may be applied
    // again.
    s.name = name;
    return {};
  };
}

LsOption pinLsOpts::FilterStatus(std::vector<Status> statuses) const {
  return [statuses = std::move(statuses)](lsSettings& s) -> Result<void> {
    for (const auto& st : statuses) {
      // An empty String() marks a status as unknown, while Text() still gives the caller's own
      // wording for the error.
      if (st.String().empty()) return Fail(Errorf("invalid status %q", st.Text()));
    }
    s.status = statuses;
    return {};
  };
}

// The pager also takes this time as its upper bound: it drops results created at or after it, and
// its cursor never moves past it.
LsOption pinLsOpts::FilterBefore(Time t) const {
  return [t](lsSettings& s) -> Result<void> {
    if (!writableYear(t)) return Fail(Errorf("before time %v is outside the years 0 to 9999", t));
    s.before = t;
    return {};
  };
}

LsOption pinLsOpts::FilterAfter(Time t) const {
  return [t](lsSettings& s) -> Result<void> {
    if (!writableYear(t)) return Fail(Errorf("after time %v is outside the years 0 to 9999", t));
    s.after = t;
    return {};
  };
}

// This is the size of a page, not a cap on the whole listing. The pager may double it up to
// recordLimit, and Count overrides it with 1.
LsOption pinLsOpts::Limit(std::int32_t limit) const {
  return [limit](lsSettings& s) -> Result<void> {
    if (limit < 1 || limit > recordLimit) {
      return Fail(Errorf("limit must be from 1 to %d, not %d", recordLimit, limit));
    }
    s.limit = limit;
    return {};
  };
}

LsOption pinLsOpts::FilterMeta(StringMap meta) const {
  return [meta = std::move(meta)](lsSettings& s) -> Result<void> {
    // An empty map still counts as set, and pageRequest then sends it; only leaving the option out
    // omits the filter.
    s.meta = meta;
    return {};
  };
}

LsOption pinLsOpts::FilterMatch(std::string match) const {
  return [match = std::move(match)](lsSettings& s) -> Result<void> {
    // The comparison is case-sensitive and refuses the empty text, so the service's default is had
    // only by leaving the option out.
    if (match != "exact" && match != "iexact" && match != "partial" && match != "ipartial") {
      return Fail(Errorf("match must be exact, iexact, partial or ipartial, not %q", match));
    }
    s.match = match;
    return {};
  };
}

// Runs the options through the same applyOptions as a listing does and drops the settings, so the
// error is the one the listing would report.
Result<void> CheckLsOptions(const std::vector<LsOption>& opts) {
  if (auto settings = applyOptions<lsSettings>(opts); !settings) return Fail(settings.error());
  return {};
}

// --- add options ------------------------------------------------------------------

AddOption pinAddOpts::WithName(std::string name) const {
  return [name = std::move(name)](addSettings& s) -> Result<void> {
    if (auto ok = nameFits(name); !ok) return ok;
    s.name = name;
    return {};
  };
}

AddOption pinAddOpts::WithOrigins(
    std::vector<std::shared_ptr<const multiaddr::Multiaddr>> origins) const {
  return [origins = std::move(origins)](addSettings& s) -> Result<void> {
    std::vector<std::string> texts;
    texts.reserve(origins.size());
    for (const auto& o : origins) {
      // Checked before the dereference below; one null entry fails the whole option and leaves
      // s.origins untouched.
      if (o == nullptr) return Fail(Error("origins cannot hold an absent multiaddr"));
      texts.push_back(o->String());
    }
    s.origins = std::move(texts);
    return {};
  };
}

AddOption pinAddOpts::WithMeta(StringMap meta) const {
  return [meta = std::move(meta)](addSettings& s) -> Result<void> {
    s.meta = meta;
    return {};
  };
}

Result<void> CheckAddOptions(const std::vector<AddOption>& opts) {
  if (auto settings = applyOptions<addSettings>(opts); !settings) return Fail(settings.error());
  return {};
}

}  // namespace varnolt
