// The doctor's checks of the listing filters beyond the cid filter: the
// name filter in each of its four matches, status (and its default),
// before and after, and meta.
#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/doctor_probe.hpp"
#include "varnolt/base/ascii.hpp"

namespace varnolt::cli::doctor_detail {

void doctor::checkNameFilters() {
  if (live().size() < 2) return;
  struct mode {
    std::string_view match;
    bool fold;     // either letter case
    bool partial;  // the name holds it
  };
  static constexpr mode kModes[] = {{"exact", false, false},
                                    {"iexact", true, false},
                                    {"partial", false, true},
                                    {"ipartial", true, true}};
  // Pin 1's name is part of the names of 10, 11 and 12: exact finds one,
  // partial four.
  const std::string target = pinName(run_, 1);
  const std::string part = target.substr(std::string_view("varnolt-").size());  // "doctor-RUN-1"
  for (const mode& m : kModes) {
    const std::string name = "filter-name-" + std::string(m.match);
    if (!names_kept_) {
      emit(name, verdict::warn, "not checked: the service does not keep names as given",
           "finds nothing with a name filter at such a service");
      continue;
    }
    const std::string text = m.partial ? part : target;
    const std::string other = ascii::ToUpper(text);
    auto matches = [&](std::string_view have, std::string_view want) {
      std::string h(have), w(want);
      if (m.fold) {
        h = ascii::ToLower(h);
        w = ascii::ToLower(w);
      }
      return m.partial ? h.find(w) != std::string::npos : h == w;
    };
    auto expect = [&](std::string_view want) {
      std::set<int> out;
      for (auto* p : live()) {
        if (matches(p->name, want)) out.insert(p->index);
      }
      return out;
    };
    bool bad = false;
    std::string seen;
    // The name as given, and in capitals: only the i modes find it so.
    for (const std::string& want : {text, other}) {
      query q;
      q.name = want;
      q.match = std::string(m.match);
      const page p = list(q);
      if (stopped()) return;
      const std::string said = judge(
          p, expect(want),
          [&](const PinStatus& ps) {
            const std::string& n = ps.GetPin().GetName();
            // A name beyond ASCII is not judged: its letter case is the
            // service's to fold.
            if (m.fold && std::any_of(n.begin(), n.end(), [](char c) {
                  return static_cast<unsigned char>(c) >= 0x80;
                })) {
              return true;
            }
            return matches(n, want);
          },
          q.limit, bad);
      seen.append(seen.empty() ? "" : "; ").append(Sprintf("%s: %s", Quote(want), said));
    }
    if (bad) {
      emit(name, verdict::fail, seen,
           Sprintf("listings fail loudly on a pin outside the name filter; ls --match %s "
                   "lists what the service sends",
                   m.match));
    } else {
      emit(name, verdict::pass, seen);
    }
  }
}

void doctor::checkStatusFilter() {
  auto l = live();
  if (l.empty()) return;
  const bool settled = std::all_of(l.begin(), l.end(), [](const ourPin* p) {
    return p->status == "pinned" || p->status == "failed";
  });
  if (!settled) {
    emit("filter-status", verdict::warn, "not checked: the pins did not all end pinned",
         "fails a listing loudly on a pin outside the status filter");
    return;
  }
  bool bad = false;
  // Statuses none of the pins has, or only the failed ones.
  query q;
  q.status = std::vector<std::string>{"queued", "pinning", "failed"};
  std::set<int> failed;
  for (auto* p : l) {
    if (p->status == "failed") failed.insert(p->index);
  }
  const page p = list(q);
  const std::string said = judge(
      p, failed, [](const PinStatus& ps) { return ps.GetStatus().Text() != "pinned"; }, q.limit,
      bad);
  // No status asked: the API's default is pinned.
  query d;
  d.cids = cidsOf(batchA());
  d.status.reset();
  std::set<int> pinned;
  for (auto* o : batchA()) {
    if (o->status == "pinned") pinned.insert(o->index);
  }
  const page dp = list(d);
  if (stopped()) return;
  const std::string said_default = judge(
      dp, pinned, [](const PinStatus& ps) { return ps.GetStatus().Text() == "pinned"; }, d.limit,
      bad);
  const std::string seen =
      Sprintf("status queued,pinning,failed: %s; no status (pinned): %s", said, said_default);
  if (bad) {
    emit("filter-status", verdict::fail, seen,
         "fails a listing loudly on a pin outside the status filter (\"ignores the status "
         "filter: it listed a pinned pin when queued was asked\")");
  } else {
    emit("filter-status", verdict::pass, seen);
  }
}

void doctor::checkTimeFilters() {
  auto a = batchA();
  if (a.size() < 3) return;
  std::vector<Time> times;
  for (auto* p : a) times.push_back(p->created);
  std::sort(times.begin(), times.end());
  const Time pivot = times[times.size() / 2];
  bool bad = false;
  std::string seen;
  for (bool after : {true, false}) {
    query q;
    q.cids = cidsOf(a);
    (after ? q.after : q.before) = pivot;
    std::set<int> expected;
    for (auto* p : a) {
      if (after ? p->created > pivot : p->created < pivot) expected.insert(p->index);
    }
    const page p = list(q);
    if (stopped()) return;
    const std::string said = judge(
        p, expected,
        [&](const PinStatus& ps) {
          return after ? ps.GetCreated() > pivot : ps.GetCreated() < pivot;
        },
        q.limit, bad);
    seen.append(seen.empty() ? "" : "; ")
        .append(Sprintf("%s %s: %s", after ? "after" : "before", pivot.FormatRFC3339Nano(), said));
  }
  if (bad) {
    emit("filter-time", verdict::fail, seen,
         "asks for one page of 1000 and filters it itself where it notices an ignored time "
         "filter; fails the listing loudly otherwise");
  } else {
    emit("filter-time", verdict::pass, seen);
  }
}

void doctor::checkMetaFilter() {
  auto l = live();
  if (l.size() < 2) return;
  if (!meta_kept_) {
    emit("filter-meta", verdict::warn, "not checked: the service does not keep meta as given",
         "finds nothing with a meta filter at such a service");
    return;
  }
  query q;
  q.meta = openapi::StringMap{{std::string(kMetaRun), run_}, {std::string(kMetaHalf), "even"}};
  std::set<int> expected;
  for (auto* p : l) {
    if (p->index % 2 == 0) expected.insert(p->index);
  }
  const page p = list(q);
  if (stopped()) return;
  bool bad = false;
  const std::string said = judge(
      p, expected,
      [&](const PinStatus& ps) {
        const auto& meta = ps.GetPin().GetMeta();
        if (!meta) return false;
        for (const auto& [k, v] : *q.meta) {
          auto it = meta->find(k);
          if (it == meta->end() || it->second != v) return false;
        }
        return true;
      },
      q.limit, bad);
  const std::string seen = Sprintf("meta %s=%s, %s=even: %s", kMetaRun, run_, kMetaHalf, said);
  if (bad) {
    emit("filter-meta", verdict::fail, seen,
         "fails a listing loudly on a pin outside the meta filter");
  } else {
    emit("filter-meta", verdict::pass, seen);
  }
}
}  // namespace varnolt::cli::doctor_detail
