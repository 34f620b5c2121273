// The handles of a listing: the streamed one (LsStream, two channels fed by
// a producer thread), the same a page at a time (LsPageStream), what a
// collected listing gives (LsSyncResult), and the listing as a range
// (PinListing, and PinResults with the error in the range). Client
// (client.hpp) starts them.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnolt/base/channel.hpp"
#include "varnolt/base/error.hpp"
#include "varnolt/model.hpp"

namespace varnolt {

class Client;
// The thread that feeds a listing's channels; the handles share it.
struct lsProducer;
// Where a listing's producer leaves its report for the handles.
struct lsReportBox;

// What a listing noticed of the service besides its pins and its error.
struct ListingReport {
  // The service answered the listing with no body at all, which reads as
  // no pins: a caller that acts on every pin of a listing (an export, a
  // removal by filter) may want to say that the service sent nothing.
  bool nothingSent = false;
  // The rules of listing that the service broke without costing a pin, one
  // sentence each in the order noticed: pins listed oldest first or in no
  // order (and how the listing went instead), pages capped below the limit
  // asked, a count above the pins left to list, a time filter ignored that
  // the listing could apply itself.
  std::vector<std::string> warnings;
  // Of those, one says that pins may exist that no page showed (more of
  // one creation time than a page holds, a page taken for the end): a
  // caller that takes the listing for all the service holds should not.
  bool mayMiss = false;
};

// One streamed listing: the producer's two channels. The producer runs on
// its own thread; it closes Results, then Errors, on every way out, and puts
// at most one error. Drain Results before waiting on Errors, or cancel.
// When the last copy of this handle goes away the listing is cancelled and
// its thread joined, so a producer never outlives its caller's interest.
class LsStream {
 public:
  // The channels, borrowed from a handle the caller keeps: they live as long
  // as it does. A temporary handle has none to lend
  // (`client.Ls(ctx).Results()` does not compile, as a reference to it would
  // dangle); keep the handle, or take the shared channel below.
  Channel<PinStatusView>& Results() const& noexcept { return *results_; }
  Channel<PinStatusView>& Results() const&& = delete;
  Channel<Error>& Errors() const& noexcept { return *errors_; }
  Channel<Error>& Errors() const&& = delete;
  // The channels as shared owners, for callers that keep a channel apart
  // from the handle. Dropping every handle still cancels the listing: the
  // channel then closes after at most the views already in it.
  std::shared_ptr<Channel<PinStatusView>> ResultsChannel() const noexcept { return results_; }
  std::shared_ptr<Channel<Error>> ErrorsChannel() const noexcept { return errors_; }
  // Stops the listing; its producer puts the context's error and finishes.
  void Cancel() const;
  // What the listing noticed so far: all of it once Errors is closed.
  ListingReport Report() const;

 private:
  friend class Client;
  std::shared_ptr<Channel<PinStatusView>> results_;
  std::shared_ptr<Channel<Error>> errors_;
  std::shared_ptr<lsProducer> producer_;
  std::shared_ptr<lsReportBox> report_;
};

// The pins of one page of a listing: the new ones it brought, in the
// service's order.
using PinPage = std::vector<PinStatusView>;

// One streamed listing a page at a time: the pins, checks, errors and
// their order are those of LsStream, each page's pins handed over together
// (never an empty page), so that a caller taking many pins pays one
// hand-over a page instead of one a pin. The page channel has capacity 1:
// the producer fetches the next page while the caller takes this one, and
// it asks for the page after a full one while it reads it, with the cursor
// that the page's last result most likely gives (a wrong guess is
// cancelled and costs one request). The
// rest is as for LsStream: drain Pages before waiting on Errors, or cancel;
// dropping the last handle cancels the listing and joins its thread.
class LsPageStream {
 public:
  Channel<PinPage>& Pages() const& noexcept { return *pages_; }
  Channel<PinPage>& Pages() const&& = delete;
  Channel<Error>& Errors() const& noexcept { return *errors_; }
  Channel<Error>& Errors() const&& = delete;
  // Stops the listing; its producer puts the context's error and finishes.
  void Cancel() const;
  // What the listing noticed so far: all of it once Errors is closed.
  ListingReport Report() const;

 private:
  friend class Client;
  std::shared_ptr<Channel<PinPage>> pages_;
  std::shared_ptr<Channel<Error>> errors_;
  std::shared_ptr<lsProducer> producer_;
  std::shared_ptr<lsReportBox> report_;
};

// What LsSync collects: every view received, and the listing's error if it
// failed (after delivering the views before the failure).
struct LsSyncResult {
  std::vector<PinStatusView> pins;
  std::optional<Error> err;
  ListingReport report;
};

// A listing as a C++ range, taken from its producer a page at a time:
//   auto listing = client.List(ctx);
//   for (const auto& pin : listing) { ... }
//   if (listing.Err()) { ... }
// Iterate once. Leaving the loop early and dropping the listing cancels it.
class PinListing {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PinStatusView;
    using difference_type = std::ptrdiff_t;
    using pointer = const PinStatusView*;
    using reference = const PinStatusView&;

    iterator() = default;
    reference operator*() const { return listing_->page_[listing_->at_]; }
    pointer operator->() const { return &listing_->page_[listing_->at_]; }
    iterator& operator++() {
      listing_->Advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return listing_->done_; }

   private:
    friend class PinListing;
    explicit iterator(PinListing* listing) : listing_(listing) {}
    PinListing* listing_ = nullptr;
  };

  iterator begin();
  std::default_sentinel_t end() const noexcept { return {}; }
  // The listing's error, once the loop has ended.
  const std::optional<Error>& Err() const noexcept { return err_; }
  // What the listing noticed, all of it once the loop has ended.
  ListingReport Report() const { return stream_.Report(); }

 private:
  friend class Client;
  explicit PinListing(LsPageStream stream) : stream_(std::move(stream)) {}
  void Advance();

  LsPageStream stream_;
  PinPage page_;
  std::size_t at_ = 0;  // the current pin's place in page_
  std::optional<Error> err_;
  bool started_ = false;
  bool done_ = false;
};

// A listing as a range whose elements are Result<PinStatusView>: its pins,
// then its error, if it failed, as the last element, so that a loop cannot
// miss it:
//   for (const auto& pin : client.ListResults(ctx)) {
//     if (!pin) return Fail(pin.error());
//     ...
//   }
// Iterate once. Leaving the loop early and dropping the range cancels it.
class PinResults {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Result<PinStatusView>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    reference operator*() const { return *results_->current_; }
    pointer operator->() const { return &*results_->current_; }
    iterator& operator++() {
      results_->Advance();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !results_->current_; }

   private:
    friend class PinResults;
    explicit iterator(PinResults* results) : results_(results) {}
    PinResults* results_ = nullptr;
  };

  iterator begin();
  std::default_sentinel_t end() const noexcept { return {}; }
  // What the listing noticed, all of it once the loop has ended.
  ListingReport Report() const { return stream_.Report(); }

 private:
  friend class Client;
  explicit PinResults(LsPageStream stream) : stream_(std::move(stream)) {}
  void Advance();

  LsPageStream stream_;
  PinPage page_;
  std::size_t next_ = 0;  // the place in page_ of the pin after the current one
  std::optional<Result<PinStatusView>> current_;  // empty once the range has ended
  bool started_ = false;
  bool ended_ = false;  // the page channel is closed and its error, if any, taken
};

}  // namespace varnolt
