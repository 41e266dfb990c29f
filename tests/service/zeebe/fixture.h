// Shared pieces of the zeebe tests: a test-gateway child process and a
// capture of the logger's lines.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/logger.h"
#include "service/zeebe/client.h"
#include "test_gateway/gateway_process.h"

namespace svc::zeebe::testing {

inline std::string GatewayBinary() { return TEST_GATEWAY_BIN; }

// Starts a gateway; the test fails at once when it cannot.
#define START_GATEWAY(gw, ...)                                                                        \
  do {                                                                                                \
    std::string err_ = (gw).Start(::svc::zeebe::testing::GatewayBinary() __VA_OPT__(, ) __VA_ARGS__); \
    ASSERT_EQ(err_, "") << "test-gateway did not start";                                              \
  } while (0)

inline std::shared_ptr<ZeebeClient> PlaintextClient(const std::string& address) {
  ClientSettings s;
  s.Address = address;
  s.Plaintext = true;
  s.KeepAlive = std::chrono::milliseconds(45000);
  auto c = NewZeebeClient(s);
  EXPECT_TRUE(c.has_value());
  return c.value_or(nullptr);
}

// Collects the logger's lines while alive (the logger writes to standard
// error again afterwards).
class LogCapture {
 public:
  LogCapture() {
    logger::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetOutputStderr(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that hold every one of the texts.
  int Count(std::initializer_list<std::string_view> texts) const {
    int n = 0;
    for (const auto& line : Lines()) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::string Text() const {
    std::string out;
    for (const auto& line : Lines()) out += line;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace svc::zeebe::testing
