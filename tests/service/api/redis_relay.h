// RedisRelay: a TCP relay on a free loopback port in front of a real
// redis-server, able to play a hung Redis. While held, the bytes clients
// send are kept back (and can be inspected) instead of being forwarded, so a
// command stays unanswered as it would on a server that accepts but never
// replies; Release() forwards what was kept and relays normally again.
// Replies are always forwarded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace apitest {

class RedisRelay {
 public:
  explicit RedisRelay(int upstreamPort) : upstreamPort_(upstreamPort) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("RedisRelay: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RedisRelay() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> links;
    {
      std::lock_guard<std::mutex> lock(mu_);
      links.swap(links_);
    }
    for (auto& t : links) t.join();
  }
  RedisRelay(const RedisRelay&) = delete;
  RedisRelay& operator=(const RedisRelay&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }

  // How many kept-back commands are `name` ("HGET"), over all connections.
  int HeldCommands(std::string_view name) {
    std::string needle = "\r\n" + std::string(name) + "\r\n";
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& kept : kept_) {
      for (size_t at = kept->find(needle); at != std::string::npos; at = kept->find(needle, at + 1)) ++n;
    }
    return n;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        if (upstream >= 0) close(upstream);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      kept_.push_back(std::make_shared<std::string>());
      links_.emplace_back([this, client, upstream, kept = kept_.back()] { Link(client, upstream, *kept); });
    }
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Relays one connection until either side closes or the relay stops.
  void Link(int client, int upstream, std::string& kept) {
    char buf[16384];
    while (!stop_) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!held_ && !kept.empty()) {
          std::string out;
          out.swap(kept);
          lock.unlock();
          if (!WriteAll(upstream, out)) break;
        }
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 10) <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::unique_lock<std::mutex> lock(mu_);
        if (held_ || !kept.empty()) {
          kept.append(buf, static_cast<size_t>(n));
          continue;
        }
        lock.unlock();
        if (!WriteAll(upstream, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      if (p[1].revents != 0) {
        ssize_t n = recv(upstream, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(client, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    close(client);
    close(upstream);
  }

  const int upstreamPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  bool held_ = false;                               // guarded by mu_
  std::vector<std::shared_ptr<std::string>> kept_;  // guarded by mu_; one per connection
  std::vector<std::thread> links_;                  // guarded by mu_
};

}  // namespace apitest
