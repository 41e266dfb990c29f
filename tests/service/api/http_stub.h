// HttpStub: an in-process HTTP server on a free loopback port that records
// every request (method, raw path, raw query, headers, body) and answers
// with the reply set by the test (default: 200, application/json, "{}").
// Recording is thread-safe, so concurrent clients may share one stub.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace apitest {

struct Recorded {
  std::string method;
  std::string path;                            // raw, as sent
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // as sent, minus the server's own entries
  std::string body;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

class HttpStub {
 public:
  // keepAlive false closes every connection after its reply, so that a
  // stopping stub never waits for idle clients; true keeps connections open
  // (idle ones for one second).
  explicit HttpStub(bool keepAlive = false) {
    server_.set_tcp_nodelay(true);
    if (keepAlive) {
      server_.set_keep_alive_timeout(1);
    } else {
      server_.set_keep_alive_max_count(1);
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("HttpStub: cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!server_.is_running()) throw std::runtime_error("HttpStub: server did not start");
  }
  ~HttpStub() {
    server_.stop();
    thread_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetReply(Reply r) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(r);
  }
  std::vector<Recorded> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  Recorded Last() {
    std::lock_guard<std::mutex> lock(mu_);
    if (requests_.empty()) throw std::runtime_error("HttpStub: no request received");
    return requests_.back();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers[k] = v;
    }
    r.body = req.body;
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(r));
      reply = reply_;
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType.c_str());
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Reply reply_;
  std::vector<Recorded> requests_;
};

}  // namespace apitest
