#include "service/management/endpoint.h"

#include <httplib.h>
#include <sys/socket.h>

#include "service/base/address.h"

namespace svc::management {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

errors::Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  auto hp = base::ParseHostPort(addr, {.DefaultHost = "", .MinPort = 0, .BareIPv6 = false});
  if (!hp) return errors::Fail("management address \"" + addr + "\" is not host:port");
  return std::make_pair(std::move(hp->Host), hp->Port);
}

errors::Status Validate(const Options& options) {
  if (options.Addr.empty()) return errors::Ok();
  if (auto hp = SplitHostPort(options.Addr); !hp) return errors::Fail(hp.error());
  return errors::Ok();
}

Endpoint::Endpoint(Options options)
    : options_(std::move(options)),
      metrics_(options_.JobType, options_.Version),
      health_(options_.Windows),
      server_(std::make_unique<httplib::Server>()) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second process share the port without an error.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

errors::Result<std::unique_ptr<Endpoint>> Endpoint::New(Options options) {
  auto hostPort = SplitHostPort(options.Addr);
  if (!hostPort) return errors::Fail(hostPort.error());
  const auto& [host, port] = *hostPort;

  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(options)));
  ep->Routes();
  if (port == 0) {
    ep->port_ = ep->server_->bind_to_any_port(host);
  } else {
    ep->port_ = ep->server_->bind_to_port(host, port) ? port : -1;
  }
  if (ep->port_ <= 0) {
    return errors::Fail("management endpoint cannot listen on \"" + ep->options_.Addr + "\"");
  }
  ep->serverThread_ = std::thread([raw = ep.get()] { raw->server_->listen_after_bind(); });
  // stop() only reaches a server that is already running: wait for it, so
  // that a destructor right after New cannot leave the thread listening.
  for (int i = 0; i < 5000 && !ep->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ep->pinger_ = std::thread([raw = ep.get()] { raw->PingLoop(); });
  if (!observe::Install(ep.get())) return errors::Fail("management endpoint: too many observers installed");
  return ep;
}

Endpoint::~Endpoint() {
  observe::Uninstall(this);
  {
    base::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  server_->stop();
  if (serverThread_.joinable()) serverThread_.join();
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
  server_->Get("/health/live", probe(false));
  server_->Get("/health/ready", probe(true));
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.Render(), kPrometheusText);
  });
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET");
  };
  for (const char* path : {"/health/live", "/health/ready", "/metrics"}) {
    server_->Post(path, notAllowed);
    server_->Put(path, notAllowed);
    server_->Patch(path, notAllowed);
    server_->Delete(path, notAllowed);
    server_->Options(path, notAllowed);
  }
}

void Endpoint::PingLoop() {
  base::MutexLock lock(&mu_);
  while (!stopping_) {
    lock.Unlock();
    const bool ok = options_.PingRedis ? options_.PingRedis() : false;
    health_.RedisAnswered(ok);
    lock.Lock();
    const auto until = std::chrono::steady_clock::now() + options_.PingInterval;
    while (!stopping_ && wake_.WaitUntil(mu_, until)) {
    }
  }
}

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
