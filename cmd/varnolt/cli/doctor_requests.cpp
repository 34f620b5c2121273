// The doctor's checks of the key and of each kind of request on the run's
// pins: add, status (to the end of pinning), the names and meta the
// answers keep, replace, delete, and the shape of error answers.
#include "cmd/varnolt/cli/doctor_cids.hpp"
#include "cmd/varnolt/cli/doctor_probe.hpp"

namespace varnolt::cli::doctor_detail {

// --- the key ---

bool doctor::checkKey() {
  // The run's own key is tried first and alone: a refusal (401 or 403) or a code of 0 returns
  // false at once. Listings without a key and with a wrong one follow when the right key has
  // brought some other answer. One pin a page is enough, since the verdicts rest on the code and
  // on whether the listing could be read.
  query q;
  q.limit = 1;
  q.status.reset();
  const page right = list(q);
  if (right.code == 401 || right.code == 403) {
    key_refused_ = true;
    emit("key", verdict::fail, Sprintf("the key was refused: %s", pageOutcome(right)),
         "exits with status 4 from every command until the key is right");
    return false;
  }
  if (right.code == 0) {
    emit("connection", verdict::fail, pageOutcome(right),
         "fails every command; --debug shows each exchange");
    return false;
  }
  const page none = list(q, *no_key_);
  const page wrong = list(q, *wrong_key_);
  auto refused = [](const page& p) { return p.code == 401 || p.code == 403; };
  const std::string seen =
      Sprintf("without a key: %s; with a wrong one: %s; with the right one: %s", pageOutcome(none),
              pageOutcome(wrong), pageOutcome(right));
  // The order of the cases matters. A service that ignores keys takes both requests, and testing
  // the missing key first reports the wider fault. With 200 for none and 200 for wrong the first
  // message is given, with 401 and 200 the second, with 400 and 401 the warning.
  if (right.err) {
    emit("key", verdict::fail, seen, "fails every listing");
  } else if (none.code >= 200 && none.code < 300) {
    emit("key", verdict::fail, "took a request without a key: " + seen,
         "sends the key all the same: whoever reaches the service can use it without one");
  } else if (wrong.code >= 200 && wrong.code < 300) {
    emit("key", verdict::fail, "took a wrong key: " + seen,
         "sends the key all the same: the service does not check it");
  } else if (!refused(none) || !refused(wrong)) {
    emit("key", verdict::warn, "refused a missing or wrong key without 401 or 403: " + seen,
         "exits with status 4 for a refused key only on 401 or 403; otherwise with 1");
  } else {
    emit("key", verdict::pass,
         Sprintf("refused without a key (%s) and with a wrong one (%s), taken with the right one",
                 pageOutcome(none), pageOutcome(wrong)));
  }
  return true;
}

// --- add ---

void doctor::addPins() {
  // Pins are added one at a time. An error, or an answer without a request id, ends the loop, as
  // later steps address a pin by that id. Lesser faults, such as another CID or no created time,
  // are gathered while the adding goes on.
  std::vector<std::string> problems;
  std::set<std::string> answers;
  std::size_t added = 0;
  for (int i = 1; i <= kPins && !stopped(); ++i) {
    ourPin p;
    p.index = i;
    p.cid = doctorCid(run_, i);
    p.cid_text = cidText(p.cid);
    p.name = pinName(run_, i);
    openapi::Pin pin(p.cid_text);
    pin.SetName(p.name);
    pin.SetMeta(pinMeta(run_, i));
    // A POST is not idempotent: sent twice it could make two requests for one pin. So it goes out
    // as kind::once, where the GETs and the DELETE use kind::idempotent.
    auto r = send(kind::once, [&] { return api_->PinsApi->PinsPost(ctx_).Pin(pin).Execute(); });
    if (r.error) {
      // The pin may stand all the same: the state file's CIDs find it.
      problems.push_back(Sprintf("pin %d: %s", i, outcome(r)));
      break;
    }
    answers.insert(std::to_string(r.response->StatusCode));
    const PinStatus& ps = r.value;
    if (ps.GetRequestid().empty()) {
      problems.push_back(Sprintf("pin %d: the answer has no request id", i));
      break;
    }
    p.requestid = ps.GetRequestid();
    // Handed over as soon as the id is known, before the rest of the answer is judged, so that no
    // fault found below keeps it from being recorded.
    updateState(p.requestid);
    p.status = ps.GetStatus().Text();
    p.created = ps.GetCreated();
    if (!indexOf(ps) || *indexOf(ps) != i) {
      problems.push_back(
          Sprintf("pin %d: answered for another CID, %s", i, Quote(ps.GetPin().GetCid())));
    }
    if (ps.GetCreated().IsZero()) problems.push_back(Sprintf("pin %d: no created time", i));
    noteKept(ps, p, "the add's answer");
    pins_.push_back(std::move(p));
    ++added;
  }
  std::string codes;
  for (const auto& c : answers) codes.append(codes.empty() ? "" : ", ").append(c);
  std::string statuses;
  std::set<std::string> first;
  for (const auto& p : pins_) first.insert(p.status);
  for (const auto& s : first) statuses.append(statuses.empty() ? "" : ", ").append(s);
  if (!problems.empty()) {
    std::string text = Sprintf("%d of %d added; ", added, kPins);
    for (std::size_t i = 0; i < problems.size(); ++i)
      text.append(i == 0 ? "" : "; ").append(problems[i]);
    emit("add", verdict::fail, text, "fails add, saying what the service answered");
    return;
  }
  if (added < kPins) return;  // stopped
  // The set holds each status code once, so a lone "202" means every add was answered so; a mix of
  // 200 and 202 gives two members and a warning.
  const bool accepted = answers.size() == 1 && *answers.begin() == "202";
  emit("add", accepted ? verdict::pass : verdict::warn,
       Sprintf("%d pins added, answered %s, status %s", added, codes, statuses),
       "takes any 2xx answer that holds the pin's status");
}

// --- status ---

void doctor::checkStatus() {
  // Two stages share one deadline: the last pin added is polled by its request id, with its
  // changes timed, and then listings bring the rest up to date. pins_ must not grow while the
  // reference last is in use.
  if (pins_.empty()) return;
  ourPin& last = pins_.back();
  const auto start = Clock::now();
  const auto until = start + kPinWait;
  std::vector<std::string> steps = {last.status + " (add)"};
  std::string problem;
  int polls = 0;
  // The pause grows by half each time, up to a second: 50 ms, 75, 112.5 and so on, the ninth being
  // the first full second. A quick service is timed finely and a slow one is not flooded.
  Clock::duration pause = milliseconds(50);
  while (!stopped() && last.status != "pinned" && last.status != "failed") {
    if (Clock::now() >= until) break;
    if (!SleepFor(ctx_, pause)) break;
    pause = std::min<Clock::duration>(pause * 3 / 2, std::chrono::seconds(1));
    auto r = send(kind::idempotent,
                  [&] { return api_->PinsApi->PinsRequestidGet(ctx_, last.requestid).Execute(); });
    ++polls;
    if (r.error) {
      problem = "status of a request the add gave: " + outcome(r);
      break;
    }
    if (r.value.GetRequestid() != last.requestid) {
      problem = "answered for another request: " + Quote(r.value.GetRequestid());
      break;
    }
    noteKept(r.value, last, "a status answer");
    const std::string s = r.value.GetStatus().Text();
    // Compared before last.status is overwritten, so steps takes just the changes: three polls in
    // a row that say "pinning" add at most one entry.
    if (s != last.status) steps.push_back(Sprintf("%s at %s", s, took(Clock::now() - start)));
    last.status = s;
  }
  // Fixed before the listings start, so that time spent waiting for the other pins is not counted
  // to this one.
  const Clock::duration last_took = Clock::now() - start;
  // The others by listing, until they have all ended as well.
  std::size_t pending = 0;
  // The deadline is tested after a listing, so one is made even when the polling used up the whole
  // wait, barring a stop or a problem.
  while (problem.empty() && !stopped()) {
    std::string refused;
    auto seen = listOurs(&batch_pages_, &refused);
    // The listing checks say what it answered.
    if (!refused.empty()) break;
    pending = 0;
    for (auto* p : live()) {
      auto it = seen.find(p->index);
      if (it == seen.end()) {
        // A pin the listing does not show counts as pending and keeps its earlier status, so a
        // listing that lags behind gets another round while time is left.
        ++pending;
        continue;
      }
      p->status = it->second.GetStatus().Text();
      p->created = it->second.GetCreated();
      noteKept(it->second, *p, "a listing");
      if (p->status != "pinned" && p->status != "failed") ++pending;
    }
    if (pending == 0 || Clock::now() >= until) break;
    // Emptied only when another round is to follow, so the pages of the round that ends the wait
    // stay in batch_pages_.
    batch_pages_.clear();
    if (!SleepFor(ctx_, milliseconds(500))) break;
  }
  // A stop gives no verdict on an unfinished check, but a problem found before it is still
  // reported.
  if (stopped() && problem.empty()) return;
  std::string chain;
  for (std::size_t i = 0; i < steps.size(); ++i)
    chain.append(i == 0 ? "" : " -> ").append(steps[i]);
  const std::size_t failed = std::count_if(pins_.begin(), pins_.end(),
                                           [](const ourPin& p) { return p.status == "failed"; });
  if (!problem.empty()) {
    emit("status", verdict::fail, problem,
         "fails status and wait, saying what the service answered");
  } else if (last.status != "pinned" && last.status != "failed") {
    emit("status", verdict::warn, Sprintf("%s; still not pinned after %s", chain, took(last_took)),
         "polls in wait and add --wait until pinned or failed, for --timeout (default 300 s)");
  } else if (failed > 0) {
    // Failed pins outrank pending ones: with one failed and two pending, the report names the
    // failure alone.
    emit("status", verdict::warn,
         Sprintf("%s; %d of %d ended failed, though the content is in the CID", chain, failed,
                 pins_.size()),
         "exits with status 1 from wait and add --wait for a pin that ends failed");
  } else if (pending > 0) {
    emit("status", verdict::warn,
         Sprintf("%s; %s not pinned after %s", chain, plural(pending, "pin", "pins"),
                 took(kPinWait)),
         "polls in wait and add --wait until pinned or failed, for --timeout (default 300 s)");
  } else {
    emit("status", verdict::pass,
         Sprintf("%s (%s); all %d pinned", chain, plural(polls, "poll", "polls"), pins_.size()));
  }
}

// Sends nothing: it turns flags and texts gathered from earlier answers into verdicts, so it
// belongs after the adds and the status polls. Without pins there were no answers to judge, and a
// pass would say nothing.
void doctor::checkKept() {
  if (pins_.empty()) return;
  if (names_kept_) {
    emit("names", verdict::pass, "every answer showed the pin's name as sent");
  } else {
    emit("names", verdict::fail, name_lost_,
         "shows no name in ls; import and copy find the pins by CID and report \"there, but "
         "the service keeps no name\" (--add-differing adds them again)");
  }
  if (meta_kept_) {
    emit("meta", verdict::pass, "every answer showed the pin's meta as sent");
  } else {
    emit("meta", verdict::fail, meta_lost_,
         "finds the pins by CID in import and copy and reports them as differing "
         "(--add-differing adds them again)");
  }
}

// --- replace, delete ---

void doctor::checkReplace() {
  // The pin at index 1 is replaced by one for the doctor's CID at index kCids. Name and meta stay
  // those of index 1, so the CID is all that changes.
  ourPin* p = byIndex(1);
  if (p == nullptr) return;
  const int index = kCids;  // the CID kept for it
  const cid::Cid c = doctorCid(run_, index);
  openapi::Pin pin(cidText(c));
  pin.SetName(p->name);
  pin.SetMeta(pinMeta(run_, 1));
  const std::string old = p->requestid;
  auto r = send(kind::once,
                [&] { return api_->PinsApi->PinsRequestidPost(ctx_, old).Pin(pin).Execute(); });
  if (r.error) {
    emit("replace", verdict::fail, "refused: " + outcome(r),
         "fails replace, saying what the service answered");
    return;
  }
  const std::string fresh = r.value.GetRequestid();
  // Recorded before the old request is looked up and before the stop test, since the new request
  // exists whatever those find. An id equal to the old one was already recorded by addPins.
  if (!fresh.empty() && fresh != old) updateState(fresh);
  auto was =
      send(kind::idempotent, [&] { return api_->PinsApi->PinsRequestidGet(ctx_, old).Execute(); });
  if (stopped()) return;
  const bool old_gone = was.response && was.response->StatusCode == 404;
  // An unchanged id has to be caught before the 404 test: a GET of the old id would then find the
  // new request and read as the old one still standing.
  if (fresh.empty()) {
    emit("replace", verdict::fail, "the answer has no request id", "fails replace");
  } else if (fresh == old) {
    emit("replace", verdict::fail, "the new request kept the old request id",
         "prints the request id the service gave");
  } else if (!old_gone) {
    emit("replace", verdict::fail,
         Sprintf("a new request id, but the old one is still there: %s", outcome(was)),
         "leaves the old request to the service (varnolt rm removes it)");
  } else if (doctorIndex(run_, r.value.GetPin().GetCid(), kCids) != index) {
    emit("replace", verdict::fail, "the answer is for another CID",
         "fails replace (\"the service answered for another CID\")");
  } else {
    emit("replace", verdict::pass,
         Sprintf("answered %s with a new request id; the old one gone (%s)",
                 std::to_string(r.response->StatusCode), outcome(was)));
  }
  // Whatever the verdict, pins_ is now brought in line with the service, provided there is a new
  // id to keep.
  if (fresh.empty() || fresh == old) return;
  if (old_gone) {
    p->requestid = fresh;
    p->index = index;
    p->cid = c;
    p->cid_text = cidText(c);
  } else {
    // Both stand: each is removed at the end.
    ourPin extra = *p;
    extra.requestid = fresh;
    extra.index = index;
    extra.cid = c;
    extra.cid_text = cidText(c);
    // push_back may move the vector's storage and leave p dangling, so the copy is taken first and
    // p is not used afterwards.
    pins_.push_back(std::move(extra));
  }
}

void doctor::checkDelete() {
  auto l = live();
  if (l.empty()) return;
  ourPin* p = l.back();
  auto r = send(kind::idempotent,
                [&] { return api_->PinsApi->PinsRequestidDelete(ctx_, p->requestid).Execute(); });
  if (r.error) {
    emit("delete", verdict::fail, "refused: " + outcome(r),
         "fails rm, saying what the service answered");
    return;
  }
  // The delete's own answer is not taken as proof: the request is fetched again, and only a 404
  // sets gone. After an error, a stop or another answer the pin still counts as there.
  auto after = send(kind::idempotent,
                    [&] { return api_->PinsApi->PinsRequestidGet(ctx_, p->requestid).Execute(); });
  if (stopped()) return;
  if (after.response && after.response->StatusCode == 404) {
    p->gone = true;
    emit("delete", verdict::pass,
         Sprintf("answered %d; the request gone after (%s)", r.response->StatusCode,
                 outcome(after)));
  } else {
    emit("delete", verdict::fail,
         Sprintf("answered %d, but the request is still there: %s", r.response->StatusCode,
                 outcome(after)),
         "says removed on the service's word");
  }
}

// --- errors ---

void doctor::checkErrors() {
  // Two requests that ought to be refused test both the status and the body. Another status than
  // the wanted one sets unseen, for a warning; the right status with a body that yields no reason
  // sets bad, for a fail.
  std::vector<std::string> seen;
  bool bad = false, unseen = false;
  auto judgeError = [&](std::string_view what, int want, const auto& r) {
    const int code = r.response ? r.response->StatusCode : 0;
    if (code != want) {
      unseen = true;
      seen.push_back(Sprintf("%s: %s, not %d", what, outcome(r), want));
      return;
    }
    // r.response is set from here on: a code equal to want, 400 or 404, cannot be the 0 that
    // stands for no response.
    const auto f = r.error ? FailureOf(*r.error) : std::nullopt;
    if (!f || f->Reason.empty()) {
      bad = true;
      std::string body = r.response->Body.substr(0, 60);
      seen.push_back(
          Sprintf("%s: %d with a body not of the API's shape: %s", what, code, Quote(body)));
      return;
    }
    seen.push_back(Sprintf("%s: %d, reason %s%s", what, code, Quote(f->Reason),
                           f->HasDetails ? ", details " + Quote(f->Details.substr(0, 60))
                                         : std::string(", no details")));
  };
  query q;
  q.limit = 0;
  q.status.reset();
  auto bad_request = send(kind::idempotent, [&] { return listRequest(q, *api_).Execute(); });
  judgeError("limit=0", 400, bad_request);
  const std::string nowhere = "varnolt-doctor-" + run_ + "-no-such-request";
  auto not_found = send(kind::idempotent,
                        [&] { return api_->PinsApi->PinsRequestidGet(ctx_, nowhere).Execute(); });
  // One stop test serves both requests: nothing has been emitted yet, so a stop leaves no half
  // verdict.
  if (stopped()) return;
  judgeError("an unknown request id", 404, not_found);
  std::string text;
  for (std::size_t i = 0; i < seen.size(); ++i) text.append(i == 0 ? "" : "; ").append(seen[i]);
  // bad outranks unseen, while text holds both findings: a 400 with a strange body and a 500 for
  // the unknown id make a fail that tells of each.
  if (bad) {
    emit("errors", verdict::fail, text,
         "says only the HTTP status (\"remote pinning service returned http error 400\")");
  } else if (unseen) {
    emit("errors", verdict::warn, text, "says what the service answered");
  } else {
    emit("errors", verdict::pass, text);
  }
}
}  // namespace varnolt::cli::doctor_detail
