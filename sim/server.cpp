#include "sim/server.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sim/http.hpp"
#include "sim/service.hpp"
#include "varnolt/base/format.hpp"

namespace varnolt::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 4096;
// After a refusal the rest of what the client sends is read and dropped for
// this long, so the close does not reset the connection before the client
// has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);
// Accepting fails when the process is out of descriptors; the connections
// wait in the listen queue meanwhile.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

using Clock = asio::steady_timer::clock_type;
constexpr Clock::rep kNeverIdle = std::numeric_limits<Clock::rep>::max();

class Session;

// A thread with its own event loop. A connection stays on one worker for
// its whole life, so its handlers never run at once and need no locks.
struct Worker {
  // Touched on this worker's thread only.
  std::list<Session*> sessions;
  // The sessions waiting for a request, idle longest first, linked through
  // the sessions themselves so that turning idle allocates nothing.
  Session* idle_head = nullptr;
  Session* idle_tail = nullptr;
  std::size_t idle_size = 0;
  bool stopping = false;

  // What the acceptor reads, at the connection limit only, to choose where
  // to make room: written by this worker's thread on every change of the
  // idle list, so on a cache line of its own.
  alignas(64) std::atomic<std::size_t> idle_count{0};
  std::atomic<Clock::rep> oldest_idle{kNeverIdle};  // when the head turned idle
  std::atomic<std::size_t> evictions{0};            // asked of it, not yet done

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// Whether `ec` says what was read is not HTTP, rather than that it ended
// early or could not be read.
bool Malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Service& s) : options(o), service(s) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.threads, 1); ++i) {
      workers.push_back(std::make_unique<Worker>());
    }
    acceptor.emplace(workers[0]->io);
    accept_retry.emplace(workers[0]->io);
    HttpResponse busy = Service::Failure(
        503, Sprintf("the service holds its limit of %d connections", options.max_connections));
    busy_reply = Sprintf(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
        "Connection: close\r\n\r\n%s",
        busy.content_type, busy.body.size(), busy.body);
  }

  void Accept();
  bool MakeRoom();

  const ServerOptions options;
  Service& service;
  std::atomic<std::size_t> connections{0};
  // From this many connections on, a connection turning idle gets the
  // shorter idle time.
  const std::size_t near_limit = options.max_connections - options.max_connections / 4;
  std::string busy_reply;
  std::vector<std::unique_ptr<Worker>> workers;
  // On workers[0]; destroyed before the workers' event loops.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::size_t next_worker = 0;  // on workers[0] only
  std::mutex stop_mu;
  bool started = false, stopped = false;
};

namespace {

// One connection: its requests one after another, each read in phases
// with a deadline of its own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, Worker& worker, tcp::socket socket)
      : server_(server),
        worker_(worker),
        socket_(std::move(socket)),
        deadline_(worker.io),
        delay_(worker.io) {
    beast::error_code ec;
    // Answers are written in one go; without this each small exchange can
    // wait for the peer's delayed acknowledgement.
    socket_.set_option(tcp::no_delay(true), ec);
    in_list_ = worker_.sessions.insert(worker_.sessions.end(), this);
  }
  ~Session() {
    LeaveIdle();
    worker_.sessions.erase(in_list_);
    server_.connections.fetch_sub(1);
  }

  // On `w`'s thread, asked by the acceptor at the connection limit: closes
  // the session idle longest, and any other idle past the time it would
  // have had near the limit.
  static void MakeRoom(Worker& w, std::chrono::milliseconds near_limit_idle) {
    w.evictions.fetch_sub(1, std::memory_order_relaxed);
    const Clock::time_point stale = Clock::now() - near_limit_idle;
    if (w.idle_head != nullptr) w.idle_head->Close();
    while (w.idle_head != nullptr && w.idle_head->idle_since_ <= stale) w.idle_head->Close();
  }

  void Start() {
    if (worker_.stopping) return Close();
    NextRequest();
  }

  // On stopping: an idle connection is closed now, a busy one once it has
  // answered.
  void Stop() {
    stopping_ = true;
    if (phase_ == Phase::kIdle) {
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kAnswering, kClosing, kClosed };

  const ServerOptions& options() const { return server_.options; }

  // Bounds the reads and writes from now on to `limit` in all. Past it they
  // are cancelled, not the socket closed, so that a 408 can still go out.
  void Arm(std::chrono::milliseconds limit) { ArmUntil(Clock::now() + limit); }
  void ArmUntil(Clock::time_point deadline) {
    timed_out_ = false;
    deadline_.expires_at(deadline);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A wait that fired just before being set anew is not a time-out.
      if (ec || self->deadline_.expiry() > asio::steady_timer::clock_type::now()) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  bool TimedOut(const beast::error_code& ec) const {
    return timed_out_ && ec == asio::error::operation_aborted;
  }

  // Waits for the first byte of the next request: the head's time starts
  // there, so an idle kept-alive connection is bounded by the idle time
  // only, the shorter one when it turns idle near the connection limit.
  void NextRequest() {
    phase_ = Phase::kIdle;
    if (stopping_) return Close();
    if (buffer_.size() > 0) return ReadHead();  // pipelined
    EnterIdle();
    const bool near_limit =
        server_.connections.load(std::memory_order_relaxed) >= server_.near_limit;
    ArmUntil(idle_since_ +
             (near_limit ? options().near_limit_idle_timeout : options().idle_timeout));
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->LeaveIdle();
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(kMaxBodyBytes);
    Arm(options().head_timeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (TimedOut(ec)) {
      return Refuse(408, Sprintf("the request head must arrive within %d ms of its first byte",
                                 options().head_timeout.count()));
    }
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it has it whole.
      if (parser_->get().target().empty()) return Refuse(414, TargetTooLong());
      return Refuse(431,
                    Sprintf("the request line and headers are limited to %d bytes", kMaxHeadBytes));
    }
    if (ec == http::error::body_limit) return Refuse(413, BodyTooLarge());
    if (ec) return Failed(ec);
    const auto& head = parser_->get();
    if (head.target().size() > kMaxTargetBytes) return Refuse(414, TargetTooLong());
    auto lines = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    if (lines > kMaxHeaderLines) {
      return Refuse(431, Sprintf("at most %d header lines, got %d", kMaxHeaderLines, lines));
    }
    if (parser_->is_done()) return Answer();
    if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      interim_.emplace(http::status::continue_, head.version());
      Arm(options().write_timeout);
      return http::async_write(socket_, *interim_,
                               [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    Arm(options().body_timeout);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (self->TimedOut(ec)) {
                         return self->Refuse(
                             408, Sprintf("the request body must arrive within %d ms of its head",
                                          self->options().body_timeout.count()));
                       }
                       if (ec == http::error::body_limit) return self->Refuse(413, BodyTooLarge());
                       if (ec) return self->Failed(ec);
                       self->Answer();
                     });
  }

  // A read that ended in an error other than a limit.
  void Failed(const beast::error_code& ec) {
    if (Malformed(ec)) return Refuse(400, Sprintf("malformed request: %s", ec.message()));
    Close();
  }

  void Answer() {
    phase_ = Phase::kAnswering;
    deadline_.cancel();
    if (options().latency.count() <= 0) return Reply();
    delay_.expires_after(options().latency);
    delay_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::kAnswering) self->Reply();
    });
  }

  void Reply() {
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    ParseTarget(std::string_view(msg.target().data(), msg.target().size()), req);
    for (const auto& field : msg) req.headers.emplace_back(field.name_string(), field.value());
    req.body = std::move(msg.body());
    HttpResponse out;
    try {
      out = server_.service.Handle(req);
    } catch (const std::exception& e) {
      out = Service::Failure(500, e.what());
    } catch (...) {
      out = Service::Failure(500, "unexpected failure");
    }
    Send(std::move(out), msg.version(), msg.keep_alive() && !stopping_, req.method == "HEAD");
  }

  // Answers a request that is not read to its end, and closes.
  void Refuse(int status, std::string details) {
    Send(Service::Failure(status, std::move(details)), 11, false, false);
  }

  void Send(HttpResponse out, unsigned version, bool keep_alive, bool head_only) {
    phase_ = Phase::kAnswering;
    parser_.reset();
    res_.emplace();
    res_->version(version);
    res_->result(static_cast<unsigned>(out.status));
    if (!out.content_type.empty()) res_->set(http::field::content_type, out.content_type);
    for (const auto& [name, value] : out.headers) res_->insert(name, value);
    res_->body() = std::move(out.body);
    res_->keep_alive(keep_alive);
    res_->prepare_payload();
    if (head_only) res_->body().clear();  // Content-Length stays that of GET
    Arm(options().write_timeout);
    http::async_write(socket_, *res_,
                      [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                        self->res_.reset();
                        if (ec) return self->Close();
                        if (keep_alive) return self->NextRequest();
                        self->Linger();
                      });
  }

  void Linger() {
    phase_ = Phase::kClosing;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    buffer_.shrink_to_fit();
    Arm(kLinger);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  // Appends this session to its worker's idle list.
  void EnterIdle() {
    idle_since_ = Clock::now();
    idle_prev_ = worker_.idle_tail;
    idle_next_ = nullptr;
    (worker_.idle_tail != nullptr ? worker_.idle_tail->idle_next_ : worker_.idle_head) = this;
    worker_.idle_tail = this;
    ++worker_.idle_size;
    in_idle_ = true;
    PublishIdle();
  }
  void LeaveIdle() {
    if (!in_idle_) return;
    (idle_prev_ != nullptr ? idle_prev_->idle_next_ : worker_.idle_head) = idle_next_;
    (idle_next_ != nullptr ? idle_next_->idle_prev_ : worker_.idle_tail) = idle_prev_;
    idle_prev_ = idle_next_ = nullptr;
    --worker_.idle_size;
    in_idle_ = false;
    PublishIdle();
  }
  void PublishIdle() {
    worker_.idle_count.store(worker_.idle_size, std::memory_order_relaxed);
    worker_.oldest_idle.store(worker_.idle_head != nullptr
                                  ? worker_.idle_head->idle_since_.time_since_epoch().count()
                                  : kNeverIdle,
                              std::memory_order_relaxed);
  }

  void Close() {
    LeaveIdle();
    phase_ = Phase::kClosed;
    deadline_.cancel();
    delay_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  static std::string TargetTooLong() {
    return Sprintf("the request target is limited to %d bytes", kMaxTargetBytes);
  }
  static std::string BodyTooLarge() {
    return Sprintf("bodies are limited to %d bytes", kMaxBodyBytes);
  }

  Server::Impl& server_;
  Worker& worker_;
  std::list<Session*>::iterator in_list_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  asio::steady_timer deadline_;
  asio::steady_timer delay_;  // --latency
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> interim_;
  std::optional<http::response<http::string_body>> res_;
  std::array<char, kReadChunk> drain_;
  Phase phase_ = Phase::kIdle;
  bool stopping_ = false;
  bool timed_out_ = false;
  // This session's place in its worker's idle list, while it is in it.
  bool in_idle_ = false;
  Session* idle_prev_ = nullptr;
  Session* idle_next_ = nullptr;
  Clock::time_point idle_since_;
};

}  // namespace

// On workers[0]'s thread. The workers' idle lists are their own, so the
// choice is made from what each publishes: the worker whose head has been
// idle longest, not counting those whose idle sessions are all being closed
// already. Exact within a worker; across workers a head read just before it
// changes may lose its turn to the next oldest.
bool Server::Impl::MakeRoom() {
  Worker* best = nullptr;
  Clock::rep best_since = kNeverIdle;
  for (auto& w : workers) {
    const std::size_t asked = w->evictions.load(std::memory_order_relaxed);
    if (w->idle_count.load(std::memory_order_relaxed) <= asked) continue;
    const Clock::rep since = w->oldest_idle.load(std::memory_order_relaxed);
    if (best == nullptr || since < best_since) {
      best = w.get();
      best_since = since;
    }
  }
  if (best == nullptr) return false;
  best->evictions.fetch_add(1, std::memory_order_relaxed);
  asio::post(best->io,
             [best, near = options.near_limit_idle_timeout] { Session::MakeRoom(*best, near); });
  return true;
}

void Server::Impl::Accept() {
  Worker& to = *workers[next_worker++ % workers.size()];
  acceptor->async_accept(to.io.get_executor(), [this, &to](beast::error_code ec, auto socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      accept_retry->expires_after(kAcceptRetry);
      accept_retry->async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    // At the limit a newcomer is served if an idle connection can make room
    // for it: the count stays one over until that one has closed, or
    // longer if it took a request meanwhile.
    if (connections.fetch_add(1) >= options.max_connections && !MakeRoom()) {
      connections.fetch_sub(1);
      // The answer fits in the socket's buffer; the request is not read.
      beast::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(busy_reply), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    } else {
      asio::post(to.io, [this, &to, s = tcp::socket(std::move(socket))]() mutable {
        std::make_shared<Session>(*this, to, std::move(s))->Start();
      });
    }
    Accept();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port,
                                               ServerOptions options, Service& service) {
  auto impl = std::make_unique<Impl>(options, service);
  tcp::resolver resolver(impl->workers[0]->io);
  beast::error_code ec;
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Fail(Sprintf("cannot listen on %s: %s", host, ec.message()));
  std::string why = "no address";
  for (const auto& entry : found) {
    tcp::acceptor& a = *impl->acceptor;
    tcp::endpoint at = entry.endpoint();
    if (a.open(at.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
        (at.address().is_v6() && a.set_option(asio::ip::v6_only(true), ec)) || a.bind(at, ec) ||
        a.listen(asio::socket_base::max_listen_connections, ec)) {
      why = ec.message();
      beast::error_code ignored;
      a.close(ignored);
      continue;
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  }
  return Fail(Sprintf("cannot listen on %s port %d: %s", host, port, why));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

int Server::port() const { return impl_->acceptor->local_endpoint().port(); }

void Server::Start() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  asio::post(impl_->workers[0]->io, [impl = impl_.get()] { impl->Accept(); });
  for (auto& w : impl_->workers) {
    w->thread = std::thread([io = &w->io] { io->run(); });
  }
}

void Server::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  Impl* impl = impl_.get();
  asio::post(impl->workers[0]->io, [impl] {
    beast::error_code ignored;
    impl->acceptor->close(ignored);
    impl->accept_retry->cancel();
  });
  for (auto& w : impl->workers) {
    asio::post(w->io, [w = w.get()] {
      w->stopping = true;
      for (Session* s : w->sessions) s->Stop();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl->started && impl->connections.load() > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& w : impl->workers) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& w : impl->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace varnolt::sim
