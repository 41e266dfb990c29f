// platform-stub: a stand-in for the platform's REST services (driver, core
// and the rest) in end-to-end tests and the local run. It records every
// request and answers from a list of rules.
//
//   platform-stub [--port N]     prints "http=PORT" once it listens
//
// Control endpoints (not recorded):
//   GET  /__control/requests   every recorded request, oldest first:
//        [{"method","path","query","headers":{lower-case name: value},"body"}]
//   POST /__control/rules      replaces the rules with a JSON list of
//        {"method": "POST" | "*", "path": exact path or prefix ending in "*",
//         "status": 200, "body": "text", "contentType": "application/json",
//         "delayMs": 0}
//        the first matching rule answers; without a match the answer is
//        200 {"code":0,"message":"ok"}.
//   POST /__control/reset      forgets requests and rules.
// Stops on SIGTERM or SIGINT.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

struct Rule {
  std::string method;
  std::string path;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;

  bool Matches(const httplib::Request& req) const {
    if (method != "*" && method != req.method) return false;
    if (!path.empty() && path.back() == '*') return req.path.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return req.path == path;
  }
};

std::mutex mu;
json recorded = json::array();
std::vector<Rule> rules;
httplib::Server* server = nullptr;

std::string RawTarget(const httplib::Request& req) {
  // cpp-httplib decodes the path; keep the target as it came on the wire.
  return req.target.empty() ? req.path : req.target;
}

void Record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
    headers[name] = v;
  }
  std::string target = RawTarget(req);
  auto q = target.find('?');
  json entry = {{"method", req.method},
                {"path", q == std::string::npos ? target : target.substr(0, q)},
                {"query", q == std::string::npos ? "" : target.substr(q + 1)},
                {"headers", headers},
                {"body", req.body}};
  std::lock_guard<std::mutex> lock(mu);
  recorded.push_back(std::move(entry));
}

void Answer(const httplib::Request& req, httplib::Response& res) {
  Record(req);
  Rule hit;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const Rule& r : rules) {
      if (r.Matches(req)) {
        hit = r;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    res.status = 200;
    res.set_content(R"({"code":0,"message":"ok"})", "application/json");
    return;
  }
  if (hit.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit.delayMs));
  res.status = hit.status;
  if (!hit.body.empty() || hit.status != 204) res.set_content(hit.body, hit.contentType.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::stoi(argv[i + 1]);
  }
  httplib::Server srv;
  server = &srv;
  // Without it a kept-alive reply waits for the client's delayed ACK.
  srv.set_tcp_nodelay(true);
  // A kept-alive connection serves as many requests as a production server
  // lets it (cpp-httplib closes it after five by default).
  srv.set_keep_alive_max_count(1000);
  srv.Get("/__control/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.set_content(recorded.dump(), "application/json");
  });
  srv.Post("/__control/reset", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    recorded = json::array();
    rules.clear();
    res.set_content("{}", "application/json");
  });
  srv.Post("/__control/rules", [](const httplib::Request& req, httplib::Response& res) {
    json list = json::parse(req.body, nullptr, false);
    if (!list.is_array()) {
      res.status = 400;
      res.set_content("rules must be a JSON list", "text/plain");
      return;
    }
    std::vector<Rule> parsed;
    for (const json& j : list) {
      Rule r;
      r.method = j.value("method", "*");
      r.path = j.value("path", "*");
      r.status = j.value("status", 200);
      r.body = j.contains("body") && j["body"].is_string() ? j["body"].get<std::string>()
               : j.contains("body")                        ? j["body"].dump()
                                                           : "";
      r.contentType = j.value("contentType", "application/json");
      r.delayMs = j.value("delayMs", 0);
      parsed.push_back(std::move(r));
    }
    std::lock_guard<std::mutex> lock(mu);
    rules = std::move(parsed);
    res.set_content("{}", "application/json");
  });
  for (const char* pattern : {R"(/(?!__control/).*)"}) {
    srv.Get(pattern, Answer);
    srv.Post(pattern, Answer);
    srv.Put(pattern, Answer);
    srv.Patch(pattern, Answer);
    srv.Delete(pattern, Answer);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic<bool> listened{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    // stop() does nothing to a server that does not listen yet, and the
    // listen that followed would never end: a signal that comes right after
    // start-up waits for the server to run.
    while (!srv.is_running() && !listened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv.stop();
  });

  int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::cerr << "platform-stub: cannot listen on port " << port << "\n";
    // Leaves main's frame, and the waiting stopper with it, as they are.
    std::exit(1);
  }
  std::cout << "http=" << bound << std::endl;
  srv.listen_after_bind();
  listened = true;
  stopper.join();
  return 0;
}
