// Runs test-gateway as a child process for tests and benchmarks, and talks
// to its control port. Start() fails (returns an error text) when the
// gateway does not come up; the destructor stops it with SIGTERM.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Launches the gateway binary with its standard output on a pipe, reads the two port numbers it
// prints there, and then drives it over HTTP on the second one. Start must succeed before the
// control calls or Address() mean anything, since both use the ports it parsed. The control
// methods go through Call, which turns a refused or failed request into an exception, while Start
// reports its failures as text. Eventually and FreePort need no running gateway.
extern char** environ;

namespace testgw {

// Owns at most one child: pid_ above zero means there is one to signal and reap. Copying is off
// because two owners would both signal and wait for the same pid.
class GatewayProcess {
 public:
  GatewayProcess() = default;
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;
  ~GatewayProcess() { Stop(); }

  // Starts the binary with the given extra arguments; grpcPort/httpPort 0
  // pick free ports. Returns an empty text on success, else what failed.
  std::string Start(const std::string& binary, int grpcPort = 0, int httpPort = 0,
                    const std::vector<std::string>& extra = {}) {
    // Ends a child left from an earlier Start, whose pid would otherwise be overwritten and never
    // reaped.
    Stop();
    std::vector<std::string> args = {binary, "--grpc-port", std::to_string(grpcPort), "--http-port",
                                     std::to_string(httpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or grow between here and
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // With O_CLOEXEC the child keeps only the copy that dup2 puts on descriptor 1; both original
    // ends close on exec.
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end, or read would never report end of file when the child
    // dies early.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return "cannot start " + binary;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      // The short poll lets the loop look at the deadline every 100 ms even when the child prints
      // nothing.
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
    }
    close(out[0]);
    // Both numbers must parse: "grpc=5001 http=5002" yields 2 and is accepted, while an empty or
    // cut-off line leads to Stop and an error that quotes what arrived.
    if (std::sscanf(line.c_str(), "grpc=%d http=%d", &grpcPort_, &httpPort_) != 2) {
      Stop();
      return "test-gateway did not report its ports (got \"" + line + "\")";
    }
    return "";
  }

  void Stop() {
    // Makes a second Stop harmless, and keeps kill from getting -1, which would signal every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has ended, so its ports are released and no zombie stays behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int GrpcPort() const { return grpcPort_; }
  int HttpPort() const { return httpPort_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(grpcPort_); }

  // Control port calls; they throw std::runtime_error on failure.
  int64_t Enqueue(const nlohmann::json& order) { return Call("POST", "/jobs", order.dump())["key"].get<int64_t>(); }
  std::vector<int64_t> EnqueueMany(nlohmann::json order, int count) {
    // order was taken by value, so the added count does not reach the caller's object.
    order["count"] = count;
    return Call("POST", "/jobs", order.dump())["keys"].get<std::vector<int64_t>>();
  }
  nlohmann::json Job(int64_t key) { return Call("GET", "/jobs/" + std::to_string(key)); }
  nlohmann::json Jobs() { return Call("GET", "/jobs"); }
  nlohmann::json Activations() { return Call("GET", "/activations"); }
  nlohmann::json Streams() { return Call("GET", "/streams"); }
  void Reset() { Call("POST", "/reset", "{}"); }
  void FailActivations(const nlohmann::json& fault) { Call("POST", "/faults/activations", fault.dump()); }
  void FailCommands(const nlohmann::json& fault) { Call("POST", "/faults/commands", fault.dump()); }
  void BreakStreams(const nlohmann::json& fault) { Call("POST", "/faults/streams", fault.dump()); }

  // Polls cond every 20 ms for up to `limit`; true when it held.
  template <class F>
  static bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so cond runs at least once even with a limit of zero.
    return cond();
  }

 private:
  // Opens a new client for each call, so a restart on other ports needs no reconnecting. The body
  // is ignored for GET, and any status but 200 throws with the response text.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", httpPort_);
    c.set_read_timeout(10, 0);
    auto res = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body, "application/json");
    if (!res || res->status != 200) {
      throw std::runtime_error(method + " " + path + " failed" + (res ? ": " + res->body : ""));
    }
    return nlohmann::json::parse(res->body);
  }

  pid_t pid_ = -1;
  int grpcPort_ = 0;
  int httpPort_ = 0;
};

// A port that was free a moment ago (for a gateway started later).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads it back. If either call fails the result is 0.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace testgw
