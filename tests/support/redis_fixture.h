// Test peers: real redis-server processes on free loopback ports, each in its
// own temporary directory, and a three-master cluster made of them.
//
// Header-only, no test framework needed (benchmarks use it too). Anything
// that cannot be started throws std::runtime_error, which fails the test
// that asked for it. Servers are stopped and their directories removed when
// the objects are destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace svc::test {

struct ProcessResult {
  int status = -1;     // exit code, -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// Runs a program (looked up in PATH) to completion.
inline ProcessResult RunProcess(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ProcessResult res;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    res.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

// Opens a socket on 127.0.0.1:port and applies `op` (bind or connect);
// true when it succeeded.
template <class Op>
bool OnLoopback(int port, Op op) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = op(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline bool LoopbackPortFree(int port) { return OnLoopback(port, ::bind); }
inline bool CanConnect(int port) { return OnLoopback(port, ::connect); }

// A port that is free together with port + 10000 (a cluster node's bus),
// picked at random below the usual ephemeral range.
inline int FreePort() {
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> dist(20000, 31999);
  for (int i = 0; i < 1000; ++i) {
    int p = dist(rng);
    if (LoopbackPortFree(p) && LoopbackPortFree(p + 10000)) return p;
  }
  throw std::runtime_error("no free loopback port");
}

class RedisServer {
 public:
  struct Options {
    std::string password;            // requirepass
    bool cluster = false;            // cluster-enabled
    int nodeTimeoutMs = 5000;        // cluster-node-timeout
    std::vector<std::string> extra;  // further "--name value" arguments
  };

  // Starts a server on a free port; retries on other ports when the chosen
  // one was taken in the meantime.
  static std::unique_ptr<RedisServer> Start() { return Start(Options()); }
  static std::unique_ptr<RedisServer> Start(Options opts) {
    std::unique_ptr<RedisServer> s(new RedisServer(std::move(opts)));
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = FreePort();
      if (s->Launch(last)) return s;
    }
    throw std::runtime_error("redis-server did not start: " + last);
  }

  ~RedisServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }
  // The password redis-cli (and a relaunch) uses from now on, after the
  // server's own was changed.
  void SetPassword(std::string password) { opts_.password = std::move(password); }

  // Terminates the server (its data is not kept).
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  // Ends the server at once with SIGKILL, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Starts the server again on the same port and directory.
  void Restart() {
    Stop();
    Relaunch();
  }

  // Starts a stopped or killed server again on the same port and directory.
  void Relaunch() {
    std::string why;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (Launch(why)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("redis-server did not restart: " + why);
  }

  // Runs redis-cli against this server; returns its output without the
  // trailing newline. Throws when redis-cli fails.
  std::string Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (!opts_.password.empty()) {
      argv.insert(argv.end(), {"-a", opts_.password, "--no-auth-warning"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv);
    if (r.status != 0) throw std::runtime_error("redis-cli failed: " + r.output);
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
    return r.output;
  }

  // A field of INFO ("connected_clients", "errorstat_MOVED", ...), empty
  // when absent.
  std::string Info(const std::string& section, const std::string& field) const {
    std::istringstream in(Cli({"INFO", section}));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    }
    return {};
  }

 private:
  explicit RedisServer(Options opts) : opts_(std::move(opts)) {
    char tmpl[] = "/tmp/redis-fixture-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }

  bool Launch(std::string& why) {
    std::vector<std::string> argv{"redis-server",
                                  "--port",
                                  std::to_string(port_),
                                  "--bind",
                                  "127.0.0.1",
                                  "--dir",
                                  dir_,
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--daemonize",
                                  "no",
                                  "--logfile",
                                  dir_ + "/redis.log",
                                  "--protected-mode",
                                  "no"};
    if (!opts_.password.empty()) argv.insert(argv.end(), {"--requirepass", opts_.password});
    if (opts_.cluster) {
      argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", dir_ + "/nodes.conf",
                               "--cluster-node-timeout", std::to_string(opts_.nodeTimeoutMs)});
    }
    argv.insert(argv.end(), opts_.extra.begin(), opts_.extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "redis-server", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      why = "cannot run redis-server";
      return false;
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        why = "exited early on port " + std::to_string(port_) + ", see " + dir_ + "/redis.log";
        return false;
      }
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop();
    why = "no answer on port " + std::to_string(port_);
    return false;
  }

  Options opts_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Three (or more) masters, all slots assigned in ranges in node order,
// optionally one replica per master (the nodes after the masters),
// cluster_state:ok on every node and every replica in sync when Start
// returns.
class RedisCluster {
 public:
  struct Options {
    int masters = 3;
    bool replicas = false;
    int nodeTimeoutMs = 5000;  // cluster-node-timeout: how soon a replica takes over
  };

  static std::unique_ptr<RedisCluster> Start() { return Start(Options()); }
  static std::unique_ptr<RedisCluster> Start(Options opts) {
    std::unique_ptr<RedisCluster> c(new RedisCluster);
    RedisServer::Options o;
    o.cluster = true;
    o.nodeTimeoutMs = opts.nodeTimeoutMs;
    int count = opts.replicas ? 2 * opts.masters : opts.masters;
    for (int i = 0; i < count; ++i) c->nodes.push_back(RedisServer::Start(o));
    std::vector<std::string> argv{"redis-cli", "--cluster", "create"};
    for (const auto& n : c->nodes) argv.push_back(n->addr());
    argv.insert(argv.end(), {"--cluster-replicas", opts.replicas ? "1" : "0", "--cluster-yes"});
    auto r = RunProcess(argv);
    if (r.status != 0) throw std::runtime_error("cluster create failed: " + r.output);
    c->WaitOk();
    if (opts.replicas) c->WaitReplicated();
    return c;
  }

  std::vector<std::unique_ptr<RedisServer>> nodes;

  std::vector<std::string> Addrs() const {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->addr());
    return out;
  }

  std::string NodeId(size_t i) const { return nodes.at(i)->Cli({"CLUSTER", "MYID"}); }

  // Index of the node that serves `slot`, as the first running node sees
  // it; -1 if none.
  int OwnerOf(int slot) const {
    std::istringstream in(Running().Cli({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::vector<std::string> w;
      for (std::string x; f >> x;) w.push_back(x);
      if (w.size() < 9 || w[2].find("master") == std::string::npos) continue;
      for (size_t k = 8; k < w.size(); ++k) {
        if (w[k].starts_with("[")) continue;  // migrating/importing marks
        auto dash = w[k].find('-');
        int from = std::stoi(w[k].substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(w[k].substr(dash + 1));
        if (slot >= from && slot <= to) {
          std::string port = w[1].substr(w[1].find(':') + 1);
          port = port.substr(0, port.find('@'));
          for (size_t i = 0; i < nodes.size(); ++i) {
            if (std::to_string(nodes[i]->port()) == port) return static_cast<int>(i);
          }
        }
      }
    }
    return -1;
  }

  // Waits until every node reports cluster_state:ok and knows every node.
  void WaitOk() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool ok = true;
      for (const auto& n : nodes) {
        if (!n->running()) continue;
        std::string info = n->Cli({"CLUSTER", "INFO"});
        if (info.find("cluster_state:ok") == std::string::npos ||
            info.find("cluster_known_nodes:" + std::to_string(nodes.size())) == std::string::npos) {
          ok = false;
          break;
        }
      }
      if (ok) return;
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("cluster did not become ok");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until every running master has its replicas online and level with
  // its replication offset, so that what was written so far survives a
  // failover.
  void WaitReplicated() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool level = true;
      for (const auto& n : nodes) {
        if (!n->running() || n->Info("replication", "role") != "master") continue;
        std::string offset = n->Info("replication", "master_repl_offset");
        std::string replica = n->Info("replication", "slave0");  // "ip=...,state=online,offset=N,lag=0"
        if (replica.find("state=online") == std::string::npos ||
            replica.find(",offset=" + offset + ",") == std::string::npos) {
          level = false;
          break;
        }
      }
      if (level) return;
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("replicas did not catch up");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  RedisCluster() = default;

  const RedisServer& Running() const {
    for (const auto& n : nodes) {
      if (n->running()) return *n;
    }
    throw std::runtime_error("no cluster node is running");
  }
};

}  // namespace svc::test
