// The doctor's removals: the pins of earlier runs that ended before they
// could remove theirs (found by their state files), and at the end every
// pin of this run, with whatever else holds one of its CIDs.
#include <unistd.h>

#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/doctor_probe.hpp"

namespace varnolt::cli::doctor_detail {

// --- earlier runs ---

void doctor::cleanEarlierRuns(const std::filesystem::path& dir) {
  auto runs = earlierRuns(dir);
  if (runs.empty()) return;
  const std::string here = RedactURL(url_);
  std::vector<std::string> done, elsewhere, failed;
  for (auto& r : runs) {
    if (r.record.url != here) {
      elsewhere.push_back(Sprintf("run %s at %s (%s)", r.record.run, r.record.url,
                                  plural(r.record.ids.size(), "pin", "pins")));
      continue;
    }
    std::size_t removed = 0;
    std::string why;
    bool all = true;
    std::set<std::string> tried;
    for (const auto& id : r.record.ids) {
      tried.insert(id);
      if (removeRequest(id, &why)) {
        ++removed;
      } else {
        all = false;
      }
    }
    // An add whose answer the kill cut off left a pin no file names: the
    // run's CIDs find it.
    const int cids = std::clamp(r.record.cids, 0, kCids);
    for (int at = 1; at <= cids && all; at += 10) {
      query q;
      for (int i = at; i < at + 10 && i <= cids; ++i)
        q.cids.push_back(cidText(doctorCid(r.record.run, i)));
      const page p = list(q);
      if (p.err) {
        all = false;
        why = pageOutcome(p);
        break;
      }
      for (const auto& ps : p.results) {
        if (!doctorIndex(r.record.run, ps.GetPin().GetCid(), cids)) continue;
        if (!tried.insert(ps.GetRequestid()).second) continue;
        if (removeRequest(ps.GetRequestid(), &why)) {
          ++removed;
        } else {
          all = false;
        }
      }
    }
    if (all) {
      ::unlink(r.path.c_str());
      done.push_back(Sprintf("run %s of %s: %s", r.record.run, r.record.started,
                             plural(removed, "request removed", "requests removed")));
    } else {
      failed.push_back(Sprintf("run %s: %s (its state file %s stays for the next run)",
                               r.record.run, why, r.path.string()));
    }
  }
  std::string seen;
  auto add = [&](std::string_view head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    if (!seen.empty()) seen += "; ";
    seen.append(head);
    for (std::size_t i = 0; i < items.size(); ++i) seen.append(i == 0 ? "" : ", ").append(items[i]);
  };
  add("cleaned up after earlier runs that ended before removing their pins: ", done);
  add("could not clean up: ", failed);
  add("left for a run against their service: ", elsewhere);
  emit("earlier-runs", failed.empty() ? verdict::pass : verdict::warn, seen,
       "keeps their state files, and the next varnolt doctor tries again");
}

// --- cleaning up ---

void doctor::cleanUp() {
  cleaning_ = true;
  std::size_t removed = 0;
  std::vector<std::string> left;
  std::set<std::string> done;
  for (const auto& p : pins_) {
    if (p.gone) done.insert(p.requestid);
  }
  for (auto* p : live()) {
    std::string why;
    if (removeRequest(p->requestid, &why)) {
      p->gone = true;
      done.insert(p->requestid);
      ++removed;
    } else {
      left.push_back(Sprintf("%s (%s)", p->requestid, why));
    }
  }
  // Whatever else holds one of the run's CIDs: a request an answer never
  // named (an add whose answer was lost), a replace that kept the old one.
  std::vector<std::string> remaining;
  for (int at = 1; at <= kCids && left.empty(); at += 10) {
    query q;
    for (int i = at; i < at + 10 && i <= kCids; ++i) q.cids.push_back(cidText(doctorCid(run_, i)));
    const page p = list(q);
    if (p.err) {
      left.push_back("the listing to check: " + pageOutcome(p));
      break;
    }
    for (const auto& ps : p.results) {
      if (!indexOf(ps) || !done.insert(ps.GetRequestid()).second) continue;
      std::string why;
      if (removeRequest(ps.GetRequestid(), &why)) {
        ++removed;
      } else {
        remaining.push_back(Sprintf("%s (%s)", ps.GetRequestid(), why));
      }
    }
  }
  left.insert(left.end(), remaining.begin(), remaining.end());
  if (left.empty()) {
    state_.Remove();
    emit("cleanup", verdict::pass,
         Sprintf("removed its %s; none of its CIDs is pinned any more",
                 plural(removed, "pin request", "pin requests")));
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < left.size(); ++i) text.append(i == 0 ? "" : ", ").append(left[i]);
  emit("cleanup", verdict::fail,
       Sprintf("could not remove %s: %s; the state file %s keeps them for the next run",
               plural(left.size(), "pin request", "pin requests"), text, state_.Path().string()),
       "removes them in the next varnolt doctor, from its state file");
  state_.Close();
}
}  // namespace varnolt::cli::doctor_detail
