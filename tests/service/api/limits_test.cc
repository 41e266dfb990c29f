// What a platform reply may cost the client: a body cut off at the size
// limit without being buffered further, and HTTPS against a platform whose
// certificate comes from a CA of its own.
#include <gmock/gmock.h>
#include <httplib.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "service/api/api_fixture.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"

namespace apitest {
namespace {

using svc::api::Headers;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Returns as soon as the listening thread is up. The 500 polls of 2 ms bound the wait to about a
// second, so a server that never starts fails the test instead of hanging it.
void WaitUntilRunning(httplib::Server& server) {
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(2ms);
  if (!server.is_running()) throw std::runtime_error("the test server did not start");
}

// Serves GET /big: `bytes` of a JSON string, made as they are sent, so the
// server holds none of it.
class BigReplyServer {
 public:
  explicit BigReplyServer(size_t bytes) {
    // The handler outlives the constructor, so it and the inner provider each take `bytes` by
    // value.
    server_.Get("/big", [bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider("application/json", [bytes](size_t offset, httplib::DataSink& sink) {
        static const std::string chunk(1 << 16, 'x');
        if (offset == 0) return sink.write("\"", 1);
        // `offset` counts what was already sent, including the opening quote, hence the `+ 1`. For
        // 1 << 20 bytes, the call at offset 1 has 1048576 left, sixteen full chunks follow, and at
        // offset 1048577 nothing is left, so the closing quote goes out.
        const size_t left = bytes + 1 - offset;
        if (left == 0) {
          sink.write("\"", 1);
          sink.done();
          return true;
        }
        // The last piece is shortened to what is left. Passing on the result of `write` lets a
        // failed write, as when the client has hung up, end the stream early.
        return sink.write(chunk.data(), std::min(left, chunk.size()));
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitUntilRunning(server_);
  }
  ~BigReplyServer() {
    // `listen_after_bind` returns only once the server is stopped, so a join before this would
    // block forever.
    server_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class LimitsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The tests send "p1" as their `x-request-project` header, so its token is stored before any
    // request is made.
    StoreToken("p1", "tok1", UnixNow() + 1000);
  }
};

TEST_F(LimitsTest, AReplyOverTheSizeLimitIsCutOffThere) {
  struct Case {
    // Counts the characters between the quotes; the body on the wire is two bytes longer.
    size_t bodyBytes;
    int64_t limitMb;  // 0: the default (16)
    bool ok;
  };
  // The sizes lie clearly on one side of each limit. 200 MiB is large enough for buffering to show
  // in the memory check, and the 20 MiB body, above the default of 16, gets through because -1
  // lifts the limit.
  const Case cases[] = {
      {1 << 20, 2, true},
      {3 << 20, 2, false},
      {200u << 20, 0, false},
      {20u << 20, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bodyBytes << " bytes, limit " << c.limitMb);
    BigReplyServer big(c.bodyBytes);
    svc::api::Options opts;
    opts.Host = big.host();
    opts.MaxResponseSize = c.limitMb;
    auto client = svc::api::NewClient(redis_, opts);
    Headers h{{"x-request-project", "p1"}};
    std::string out;
    // Taken right before the request, since a peak never falls and only growth beyond it can be
    // measured. The server runs in this same process, so its memory counts too, which is why it
    // must not hold the body.
    const size_t before = testsupport::PeakResidentBytes();
    auto st = client->Get(svc::Context::Background(), client->Address(svc::api::Service::Core, "big"), h, &out);
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      // Equal to the size without quotes, because `out` receives the decoded JSON string and not
      // the raw body.
      EXPECT_EQ(out.size(), c.bodyBytes);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // Converts MiB to the byte count the error message prints: 2 gives 2097152, and 0 stands for
    // 16 and gives 16777216.
    const size_t limit = static_cast<size_t>(c.limitMb == 0 ? 16 : c.limitMb) << 20;
    EXPECT_THAT(st.error().Text(),
                HasSubstr("the reply's body exceeds the limit of " + std::to_string(limit) + " bytes"));
    // Nothing past the limit was kept: the peak grew by far less than the
    // body's size.
    EXPECT_LT(testsupport::PeakResidentBytes() - before, size_t{100} << 20);
  }
}

// A CA, and a certificate for 127.0.0.1 signed by it, made with openssl.
struct PrivatePki {
  testsupport::TempDir dir;
  // Paths of PEM files inside `dir`, not their contents.
  std::string ca, cert, key;

  PrivatePki() {
    ca = dir.Path("ca.pem");
    cert = dir.Path("server.pem");
    key = dir.Path("server.key");
    const std::string d = dir.Path("");
    const std::string script =
        "set -e; cd '" + d +
        "'; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
        ">/dev/null 2>&1; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1; printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; openssl x509 -req -in server.csr -CA "
        "ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

TEST_F(LimitsTest, AnHttpsPlatformOnAPrivateCa) {
  PrivatePki pki;
  httplib::SSLServer server(pki.cert.c_str(), pki.key.c_str());
  server.Get("/core/ok",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\":1}", "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  WaitUntilRunning(server);

  struct Case {
    const char* name;
    std::string caFile;
    // May point into `pki.ca`, which outlives the cases.
    const char* sslCertFile;  // the environment's, or null
    bool ok;
  };
  // The third case names a file that does not exist, so it passes only if `CAFile` wins over the
  // environment. The last one shows that the test CA is not accepted unless configured.
  const Case cases[] = {
      {"API.CAFile", pki.ca, nullptr, true},
      {"SSL_CERT_FILE", "", pki.ca.c_str(), true},
      {"API.CAFile over SSL_CERT_FILE", pki.ca, "/nonexistent.pem", true},
      {"neither: the system's store", "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sslCertFile != nullptr) {
      setenv("SSL_CERT_FILE", c.sslCertFile, 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    svc::api::Options opts;
    opts.Schema = "https";
    opts.Host = "127.0.0.1:" + std::to_string(port);
    opts.CAFile = c.caFile;
    auto client = svc::api::NewClient(redis_, opts);
    // Cleared before the request, so the SSL_CERT_FILE case passes only if `NewClient` itself
    // picks the variable up.
    unsetenv("SSL_CERT_FILE");
    Headers h{{"x-request-project", "p1"}};
    svc::json::Value out;
    auto st = client->Get(svc::Context::Background(), client->Address(svc::api::Service::Core, "core/ok"), h, &out);
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(out["a"], 1.0);
    } else {
      ASSERT_FALSE(st.has_value());
      // Pins the failure to certificate verification, so that a refused connection, for example,
      // would not pass for it.
      EXPECT_THAT(st.error().Text(), HasSubstr("SSL certificate problem"));
    }
  }
  // Stopping makes `listen_after_bind` return, which lets the join finish.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace apitest
