// Shared pieces of the zeebe tests: a test-gateway child process and a
// capture of standard error (where the worker reports failed activations).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

// Redirects standard error into a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    path_ = ::testing::TempDir() + "stderr-" + std::to_string(getpid()) + ".txt";
    saved_ = dup(2);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace svc::zeebe::testing
