/*
 * Serves the health and metrics pages and passes the process's observer events on to the state
 * behind them. The listener hands over each request as one complete block of bytes; Router runs it
 * through the HTTP library on an in-memory stream, and the handlers set up in Routes answer from
 * health_ and metrics_. Those two are fed by the observer callbacks and, for Redis, by the pinger
 * thread. Only stopping_ is guarded by mu_, so calls into health_ and metrics_ arrive from several
 * threads without that lock.
 */
#include "service/management/endpoint.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "service/base/address.h"
#include "service/management/listener.h"

namespace svc::management {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";
// What the library's own keep-alive allowed, and what its Keep-Alive header
// announces.
constexpr int kRequestsPerConnection = 5;

// One request's bytes as the stream the library's parser reads, and the
// reply it writes gathered for the listener to send.
class RequestStream final : public httplib::Stream {
 public:
  // Neither argument is copied: the request bytes and the peer must outlive the stream, which
  // Serve ensures by keeping it local to one call.
  RequestStream(std::string_view request, const Peer& peer) : in_(request), peer_(peer) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Hands out the next part of the request and returns 0 once it is used up, which the parser
  // takes as the end of the stream. With 10 bytes left and size 4, successive calls return 4, 4, 2
  // and 0.
  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), size);
    in_.remove_prefix(size);
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.RemoteIp;
    port = peer_.RemotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.LocalIp;
    port = peer_.LocalPort;
  }
  // No socket behind it: the library refuses descriptors above select()'s
  // FD_SETSIZE, which the listener, using poll, has no trouble with.
  socket_t socket() const override { return INVALID_SOCKET; }

  // Moves the gathered bytes out, so call it once, after the request has been processed.
  std::string TakeReply() { return std::move(out_); }

 private:
  std::string_view in_;
  const Peer& peer_;
  std::string out_;
};

}  // namespace

// The library's parser, router and reply writer, fed one whole request at a
// time by the listener instead of by its own threads, which a client that
// trickles its headers can hold for as long as it keeps trickling.
class Router final : public httplib::Server {
 public:
  // Runs one request through the library synchronously on the calling thread. Passing last makes
  // the reply announce that the connection closes. The flag returned beside the reply is true when
  // processing failed or the client asked to close.
  Reply Serve(std::string_view request, const Peer& peer, bool last) {
    RequestStream stream(request, peer);
    bool clientCloses = false;
    const bool ok = process_request(stream, last, clientCloses, nullptr);
    return {stream.TakeReply(), !ok || clientCloses};
  }
};

errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto hp = base::ParseHostPort(addr, {.DefaultHost = "", .MinPort = 0, .BareIPv6 = false});
  if (!hp) return errors::Fail("management address \"" + addr + "\" is not host:port");
  return std::make_pair(std::move(hp->Host), hp->Port);
}

// An empty Addr passes, but New still refuses it. A malformed address returns at once, whereas
// limits out of range are collected and reported together, joined by "; ".
errors::Status Validate(const Options& options) {
  if (!options.Addr.empty()) {
    if (auto hp = SplitHostPort(options.Addr); !hp) return errors::Fail(hp.error());
  }
  std::vector<std::string> problems;
  // Both bounds are inclusive: MaxConnections 0 gives "Management.MaxConnections 0 is below 1",
  // while 1 and 65535 pass.
  auto within = [&](std::string_view key, int64_t value, int64_t least, int64_t most) {
    if (value < least) problems.push_back(fmt::format("Management.{} {} is below {}", key, value, least));
    if (value > most) problems.push_back(fmt::format("Management.{} {} is above {}", key, value, most));
  };
  // The upper bounds only keep the values where they still mean something
  // (an hour's deadline, more connections than ports, a request that would
  // not fit a scrape's answer) and inside the types they are used as.
  within("HeaderTimeout", options.HeaderTimeout.count(), 1, 3600 * 1000);
  within("MaxConnections", options.MaxConnections, 1, 65535);
  within("MaxConnectionsPerClient", options.MaxConnectionsPerClient, 1, 65535);
  // Below 1 KiB an ordinary probe's headers would not fit.
  within("MaxRequestSize", options.MaxRequestSize, 1024, 64 << 20);
  if (problems.empty()) return errors::Ok();
  return errors::Fail(fmt::format("{}", fmt::join(problems, "; ")));
}

Endpoint::Endpoint(Options options)
    : options_(std::move(options)),
      metrics_(options_.JobType, options_.Version),
      health_(options_.Windows),
      router_(std::make_unique<Router>()) {
  // What its replies announce must be what the listener does.
  router_->set_keep_alive_max_count(kRequestsPerConnection);
  // The library takes whole seconds, so 5000 ms becomes 5, and 500 ms, which divides to 0, is
  // raised to 1.
  router_->set_keep_alive_timeout(std::max<time_t>(1, options_.HeaderTimeout.count() / 1000));
  router_->set_payload_max_length(static_cast<size_t>(options_.MaxRequestSize));
}

errors::Result<std::unique_ptr<Endpoint>> Endpoint::New(Options options) {
  // Split before options is moved into the endpoint; host and port are values of their own and
  // stay valid after that.
  auto hostPort = SplitHostPort(options.Addr);
  if (!hostPort) return errors::Fail(hostPort.error());
  if (auto st = Validate(options); !st) return errors::Fail(st.error());
  auto& [host, port] = *hostPort;

  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(options)));
  // Routes must be in place before the listener opens, because its thread may serve a request
  // straight away.
  ep->Routes();
  const Options& o = ep->options_;
  auto listener = Listener::Open({.Host = std::move(host),
                                  .Port = port,
                                  .RequestTimeout = o.HeaderTimeout,
                                  .MaxConnections = static_cast<int>(o.MaxConnections),
                                  .MaxConnectionsPerClient = static_cast<int>(o.MaxConnectionsPerClient),
                                  .MaxRequestBytes = static_cast<size_t>(o.MaxRequestSize),
                                  .MaxRequestsPerConnection = kRequestsPerConnection},
                                 [router = ep->router_.get()](std::string_view request, const Peer& peer, bool last) {
                                   // The raw pointer stays valid because the destructor resets
                                   // listener_ while router_ still exists.
                                   return router->Serve(request, peer, last);
                                 });
  if (!listener) return errors::Fail("management endpoint cannot listen on \"" + o.Addr + "\"");
  ep->listener_ = std::move(*listener);
  // Asked of the listener, since the configured port may be 0 and the real one is known only after
  // binding.
  ep->port_ = ep->listener_->Port();
  ep->pinger_ = std::thread([raw = ep.get()] { raw->PingLoop(); });
  // Installed last, when all the parts are running. On failure ep is destroyed on return, which
  // stops the listener and joins the pinger.
  if (!observe::Install(ep.get())) return errors::Fail("management endpoint: too many observers installed");
  return ep;
}

Endpoint::~Endpoint() {
  observe::Uninstall(this);
  {
    // Set under the mutex so that the pinger cannot check the flag, miss the signal and then sleep
    // out its whole interval.
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  // Stopped here rather than by member destruction, since its handlers use router_, health_ and
  // metrics_.
  listener_.reset();
  if (pinger_.joinable()) pinger_.join();
}

void Endpoint::Routes() {
  auto probe = [this](bool ready) {
    return [this, ready](const httplib::Request&, httplib::Response& res) {
      Health::Report r = ready ? health_.Ready() : health_.Live();
      res.status = r.Up ? 200 : 503;
      res.set_content(r.Json, kJson);
    };
  };
  router_->Get("/health/live", probe(false));
  router_->Get("/health/ready", probe(true));
  router_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    // Health is copied into the metrics at scrape time, so the rendered values match the state at
    // this moment and not at the last event.
    metrics_.SetHealth(health_.Live().Up, health_.Ready().Up);
    res.set_content(metrics_.Render(), kPrometheusText);
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET");
  };
  for (const char* path : {"/health/live", "/health/ready", "/metrics"}) {
    router_->Post(path, notAllowed);
    router_->Put(path, notAllowed);
    router_->Patch(path, notAllowed);
    router_->Delete(path, notAllowed);
    router_->Options(path, notAllowed);
  }
}

// Pings once immediately, then after each pause, until stopping_ is set. The mutex is released
// during the ping, so a slow Redis does not keep the destructor from setting the flag, though its
// join still waits for that ping to return.
void Endpoint::PingLoop() {
  base::MutexLock lock(&mu_);
  while (!stopping_) {
    lock.Unlock();
    // Without a ping function, Redis is reported as not answering.
    const bool ok = options_.PingRedis ? options_.PingRedis() : false;
    health_.RedisAnswered(ok);
    lock.Lock();
    // Counted from the end of the ping: one that takes 2 s with a 10 s interval makes the next
    // start 12 s after it. The deadline is fixed, so an early wake-up resumes the same wait
    // without lengthening it.
    const auto until = std::chrono::steady_clock::now() + options_.PingInterval;
    while (!stopping_ && wake_.WaitUntil(mu_, until)) {
    }
  }
}

// Counts as contact with the gateway whatever count is, so an activation that brought no jobs
// still refreshes health.
void Endpoint::JobsActivated(std::string_view type, int count) {
  health_.GatewayAnswered();
  metrics_.JobsActivated(type, count);
}
void Endpoint::JobHandled(std::string_view type, observe::JobOutcome outcome, Duration took) {
  metrics_.JobHandled(type, outcome, took);
}
void Endpoint::JobsHeld(int queued, int running, int maxJobsActive) {
  metrics_.JobsHeld(queued, running, maxJobsActive);
}
// Touches the metrics only; health is not told of the failure.
void Endpoint::ActivationFailed(int code) { metrics_.ActivationFailed(code); }
void Endpoint::AcknowledgementFailed(std::string_view command, int code) {
  metrics_.AcknowledgementFailed(command, code);
}
void Endpoint::ScriptEvaluated(observe::ScriptResult result, Duration took) { metrics_.ScriptEvaluated(result, took); }
void Endpoint::PlatformRequest(std::string_view service, int status, Duration took) {
  metrics_.PlatformRequest(service, status, took);
}
void Endpoint::LedgerDecided(observe::LedgerOutcome outcome) { metrics_.LedgerDecided(outcome); }
void Endpoint::Heartbeat(observe::Beat who, int slot) { health_.Beat(who, slot); }

}  // namespace svc::management
