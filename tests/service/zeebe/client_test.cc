// NewZeebe and the client's transport: the environment over the options,
// start-up errors, TLS with a CA made here, OAuth against a token stand-in,
// closing, and the activation call's errors and cancelling.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "fixture.h"
#include "service/logger/logger.h"
#include "service/zeebe/zeebe.h"

namespace svc::zeebe {
namespace {

using testgw::GatewayProcess;
using namespace std::chrono_literals;

// Every test runs in its own process (CTest), so the environment it sets
// does not leak into another.
void ClearZeebeEnv() {
  // Tests set only the variables they need, so one inherited from the shell that started the run
  // would otherwise override the settings they pass.
  for (const char* v : {"ZEEBE_ADDRESS", "ZEEBE_HOST", "ZEEBE_PORT", "ZEEBE_INSECURE_CONNECTION",
                        "ZEEBE_CA_CERTIFICATE_PATH", "ZEEBE_KEEP_ALIVE", "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET",
                        "ZEEBE_AUTHORIZATION_SERVER_URL", "ZEEBE_TOKEN_AUDIENCE"}) {
    unsetenv(v);
  }
}

// A call that reaches the gateway ends in NotFound; one that cannot reach
// it (or is refused before it) ends otherwise.
std::string ProbeCode(ZeebeClient& c) {
  // Job key 1 is never activated by the callers, so a gateway that is reached answers NotFound.
  // The 5 s deadline bounds the probe when nothing answers.
  auto r = c.CompleteJob(Context::Background().WithTimeout(5s), 1, "");
  if (r) return "OK";
  const std::string& t = r.error().Text();
  auto at = t.find("code = ");
  // Text without a code comes back whole, so a failed comparison prints the real error.
  if (at == std::string::npos) return t;
  // Skips the 7 characters of "code = " and takes the word up to the next space. In "rpc error:
  // code = Internal desc = ..." the marker is at 11, the word starts at 18 and the space is at 26,
  // which gives 8 characters. With no further space the count is huge and substr stops at the end
  // of the text.
  return t.substr(at + 7, t.find(' ', at + 7) - at - 7);
}

TEST(NewZeebe, EnvironmentAddressWinsOverTheSection) {
  ClearZeebeEnv();
  GatewayProcess gw;
  START_GATEWAY(gw);
  int64_t key = gw.Enqueue({{"type", "cmd"}});
  setenv("ZEEBE_ADDRESS", gw.Address().c_str(), 1);
  // The section names a different address from the gateway's, so the job below can complete only
  // if the environment's address is the one dialled.
  auto made = NewZeebe({"127.0.0.1:1", true});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto client = *made;
  EXPECT_EQ(client->Settings().Address, gw.Address());
  auto w = OpenWorker(client, "cmd", [](JobClient& c, const ActivatedJob& job) {
    EXPECT_TRUE(c.CompleteJob(job.Key, "{}").has_value());
  });
  EXPECT_TRUE(GatewayProcess::Eventually([&] { return gw.Job(key)["state"] == "completed"; }));
  w->Close();
}

TEST(NewZeebe, DoesNotWaitForTheGateway) {
  ClearZeebeEnv();
  // Nothing is started on this port. Creation must still succeed, and the missing gateway shows up
  // only in the first call.
  auto made = NewZeebe({"127.0.0.1:" + std::to_string(testgw::FreePort()), true});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(ProbeCode(**made), "Unavailable");
}

TEST(NewZeebe, BadSettingsFailWithTheClientError) {
  // Each case pairs the variables to set with the cause the error must contain. The CA case also
  // turns the insecure flag off, because the section below asks for plaintext and the environment
  // has to override that before a CA matters.
  const std::vector<std::pair<std::vector<std::pair<const char*, const char*>>, std::string>> cases = {
      {{{"ZEEBE_KEEP_ALIVE", "soon"}}, "invalid ZEEBE_KEEP_ALIVE value soon"},
      {{{"ZEEBE_INSECURE_CONNECTION", "false"}, {"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
       "cannot read CA certificate file /nonexistent/ca.pem"},
      {{{"ZEEBE_CLIENT_SECRET", "secret-value"}}, "ZEEBE_CLIENT_ID is not set"},
  };
  for (const auto& [env, cause] : cases) {
    // Clearing inside the loop keeps one case's variables from causing the next case's error.
    ClearZeebeEnv();
    for (const auto& [k, v] : env) setenv(k, v, 1);
    auto made = NewZeebe({"127.0.0.1:26500", true});
    ASSERT_FALSE(made.has_value()) << cause;
    const std::string& text = made.error().Text();
    // rfind with position 0 can match only at the start, so this checks the prefix without
    // searching the rest of the text.
    EXPECT_EQ(text.rfind("创建流程引擎客户端错误: ", 0), 0u) << text;
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    // Matters for the case that sets a client secret without an id: the message may name the
    // missing variable but must not echo the secret.
    EXPECT_EQ(made.error().Text().find("secret-value"), std::string::npos);
  }
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds a pointer to this object and may run on whichever thread logs, hence the
    // lock around the append.
    logger::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the logger is switched away from the callback while
  // mu_ and lines_ still exist.
  ~LogCapture() { logger::SetOutputStderr(); }
  std::vector<std::string> Lines() {
    // The copy is made under the lock, so callers can walk the result while other threads go on
    // logging.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(NewZeebe, ClosesOnceWhetherClosedByHandOrDestroyed) {
  ClearZeebeEnv();
  // Declared outside both blocks so that it also catches lines logged by the clients' destructors.
  LogCapture log;
  {
    auto made = NewZeebe({"127.0.0.1:1", true});
    ASSERT_TRUE(made.has_value());
    // A second owner of the same client. Both go at the end of the block, so the destructor runs
    // before the log is checked.
    auto client = *made;
    EXPECT_TRUE(client->Close().has_value());
    auto again = client->Close();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "client connection is already closed");
    EXPECT_FALSE(client->CompleteJob(1, "").has_value());
  }  // destroyed after Close: nothing left to close, nothing to log
  {
    auto made = NewZeebe({"127.0.0.1:1", true});
    ASSERT_TRUE(made.has_value());
  }  // destroyed open: it closes itself, and that cannot fail
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

class TempDir {
 public:
  TempDir() {
    // The process id keeps tests that run in parallel processes out of each other's folder.
    path_ = std::filesystem::path(::testing::TempDir()) / ("zeebe-" + std::to_string(getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Returns an empty string on success and the script on failure, so comparing with "" prints the
  // command that failed. The parentheses make the redirection cover every command of an && chain.
  std::string Run(const std::string& script) const {
    std::string cmd = "cd '" + path_.string() + "' && (" + script + ") >openssl.log 2>&1";
    return std::system(cmd.c_str()) == 0 ? "" : "failed: " + script;
  }

 private:
  std::filesystem::path path_;
};

TEST(Transport, TlsVerifiesTheGatewayAgainstTheGivenCa) {
  TempDir dir;
  // Makes a CA, then a server key and request, then signs the request with the CA. The
  // subjectAltName entries cover both the name and the loopback IP, since a client checks the host
  // it dials against them.
  ASSERT_EQ(dir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign && "
                    "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && "
                    "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
                    "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                    "-days 2 -extfile ext.cnf"),
            "");
  GatewayProcess gw;
  // The commas inside the braces split the macro's arguments, but __VA_ARGS__ joins them again, so
  // the list reaches Start whole.
  START_GATEWAY(gw, 0, 0, {"--tls-cert", dir / "server.pem", "--tls-key", dir / "server.key"});

  struct Case {
    const char* name;
    bool plaintext;
    std::string ca;
    std::string want;
  };
  // NotFound can come only from the gateway itself, so it proves the handshake passed. Unavailable
  // means the call never got that far.
  const Case cases[] = {
      {"our CA", false, dir / "ca.pem", "NotFound"},
      {"system roots do not know our CA", false, "", "Unavailable"},
      {"plaintext to a TLS port", true, "", "Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings s;
    s.Address = gw.Address();
    s.Plaintext = c.plaintext;
    s.CaCertificatePath = c.ca;
    s.KeepAlive = 45s;
    auto client = NewZeebeClient(s);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ(ProbeCode(**client), c.want);
  }

  // And the whole path through NewZeebe and a worker over TLS.
  ClearZeebeEnv();
  setenv("ZEEBE_CA_CERTIFICATE_PATH", (dir / "ca.pem").c_str(), 1);
  int64_t key = gw.Enqueue({{"type", "cmd"}});
  // ZEEBE_ADDRESS is cleared here, so the section's address is used, and its false keeps the
  // connection on TLS with the CA from the environment.
  auto made = NewZeebe({gw.Address(), false});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto w = OpenWorker(*made, "cmd", [](JobClient& c, const ActivatedJob& job) {
    EXPECT_TRUE(c.CompleteJob(job.Key, "{}").has_value());
  });
  EXPECT_TRUE(GatewayProcess::Eventually([&] { return gw.Job(key)["state"] == "completed"; }));
  w->Close();
}

// A client-credentials token endpoint: issues "tok-<n>" to the right
// credentials and records every request body.
class TokenServer {
 public:
  TokenServer() {
    http_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Recorded before the credentials are checked, so refused requests count too.
      bodies_.push_back(req.body);
      if (req.get_param_value("client_secret") != "s3cret-value") {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      // The number is the count of requests so far, this one included: the first token is tok-1,
      // and a second fetch would give tok-2.
      res.set_content(
          R"({"access_token":"tok-)" + std::to_string(bodies_.size()) + R"(","expires_in":3600,"token_type":"Bearer"})",
          "application/json");
    });
    // Binding happens before the thread starts, so port_ is already set when Url() is first
    // called.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~TokenServer() {
    // stop() makes listen_after_bind return. Without it the join would wait forever, and
    // destroying a thread that is still joinable ends the process.
    http_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(Transport, OAuthTokenIsFetchedOnceAndSentWithEveryCall) {
  TokenServer auth;
  GatewayProcess gw;
  // The gateway accepts only the first token issued, so a client that fetched a new one for a
  // later call would be refused.
  START_GATEWAY(gw, 0, 0, {"--require-authorization", "Bearer tok-1"});
  auto keys = gw.EnqueueMany({{"type", "cmd"}}, 3);

  ClearZeebeEnv();
  setenv("ZEEBE_ADDRESS", gw.Address().c_str(), 1);
  // Overrides the false passed to NewZeebe below; this gateway is started without a certificate.
  setenv("ZEEBE_INSECURE_CONNECTION", "true", 1);
  setenv("ZEEBE_CLIENT_ID", "worker-id", 1);
  setenv("ZEEBE_CLIENT_SECRET", "s3cret-value", 1);
  setenv("ZEEBE_AUTHORIZATION_SERVER_URL", auth.Url().c_str(), 1);
  setenv("ZEEBE_TOKEN_AUDIENCE", "gateway-api", 1);
  auto made = NewZeebe({"127.0.0.1:1", false});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(auth.Bodies().empty()) << "no token before the first call";

  auto w = OpenWorker(*made, "cmd", [](JobClient& c, const ActivatedJob& job) {
    EXPECT_TRUE(c.CompleteJob(job.Key, "{}").has_value());
  });
  EXPECT_TRUE(GatewayProcess::Eventually([&] {
    for (int64_t k : keys) {
      if (gw.Job(k)["state"] != "completed") return false;
    }
    return true;
  }));
  w->Close();

  auto bodies = auth.Bodies();
  // One fetch has to serve the activations and all three completions.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "grant_type=client_credentials&client_id=worker-id&client_secret=s3cret-value&audience=gateway-api");
  for (const auto& a : gw.Activations()) EXPECT_EQ(a["authorization"], "Bearer tok-1");
}

TEST(Transport, RejectedCredentialsFailTheCallWithoutShowingTheSecret) {
  TokenServer auth;
  OAuthSettings o{"worker-id", "wrong-secret", auth.Url(), "gateway-api"};
  ClientSettings s;
  // No gateway is started, so the 401 in the error can come only from the token endpoint.
  s.Address = "127.0.0.1:" + std::to_string(testgw::FreePort());
  s.Plaintext = true;
  s.KeepAlive = 45s;
  s.OAuth = o;
  auto client = NewZeebeClient(s);
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->CompleteJob(1, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("HTTP status 401"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("wrong-secret"), std::string::npos);
}

// The worker tells failures apart by their gRPC code (exhausted resources
// go unreported), so every way an activation call can fail names one.
TEST(Activation, ErrorsCarryTheirGrpcCode) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  // The -1 turns long polling off, so a call with no job to hand out would be answered at once
  // instead of waiting.
  const ActivateRequest req{{"t", "probe", 60000, {}}, 32, -1, 20s};
  // An ASSERT that fails in here leaves only the lambda; the checks after it still run.
  auto check = [&](const char* name, ZeebeClient& client, ActivationCall& call, int code, const std::string& text) {
    SCOPED_TRACE(name);
    auto r = client.ActivateJobs(req, call, [](ActivatedJob) {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Code(), code);
    EXPECT_EQ(r.error().Text(), text);
  };

  auto client = testing::PlaintextClient(gw.Address());
  ActivationCall cancelled;
  // Cancelling before the call starts must be remembered by the handle, as there is no running
  // call to stop yet.
  cancelled.Cancel();
  check("cancelled before it started", *client, cancelled, 1, "activation cancelled");
  gw.FailActivations({{"code", 13}});
  ActivationCall call;
  check("the gateway's status", *client, call, 13, "rpc error: code = Internal desc = injected fault");
  auto completed = client->CompleteJob(1, "{}");
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().Code(), 5);  // NOT_FOUND

  ASSERT_TRUE(client->Close().has_value());
  // Reuses the handle of the failed call: it was never cancelled, so the error must be the closed
  // client's and not a cancellation.
  check("closed client", *client, call, 14, "client connection is closed");
}

// A call whose job consumer throws leaves its handle behind; cancelling
// that handle later must not reach into whatever now sits where the dead
// call's context was (here, most likely, the next call's context).
TEST(Activation, CancellingAFinishedCallLeavesLaterCallsAlone) {
  GatewayProcess gw;
  START_GATEWAY(gw);
  // Gives the first call a job at once, so its consumer runs and throws. The job then stays
  // activated for 60 s and is not offered to the later call.
  gw.Enqueue({{"type", "t"}});
  auto client = testing::PlaintextClient(gw.Address());
  ActivationCall finished;
  EXPECT_THROW((void)client->ActivateJobs({{"t", "probe", 60000, {}}, 32, 5000, 20s}, finished,
                                          [](ActivatedJob) { throw std::runtime_error("consumer failed"); }),
               std::runtime_error);

  ActivationCall later;
  auto cancelling = std::async(std::launch::async, [&] {
    // The first call is already recorded as one activation, so a count of two means the later call
    // has reached the gateway and is waiting when the old handle is cancelled.
    EXPECT_TRUE(GatewayProcess::Eventually([&] { return gw.Activations().size() == 2; }));
    finished.Cancel();
  });
  // Nothing to activate: the long poll runs out and the call ends normally.
  auto r = client->ActivateJobs({{"t", "probe", 60000, {}}, 32, 3000, 20s}, later, [](ActivatedJob) {});
  // Waits for the cancelling thread, so the old handle is certainly cancelled before it is used
  // again below.
  cancelling.get();
  EXPECT_TRUE(r.has_value()) << r.error().Text();

  // The cancellation stays with the handle even though its call had already ended, so a new call
  // through it is refused.
  auto again = client->ActivateJobs({{"t", "probe", 60000, {}}, 32, 3000, 20s}, finished, [](ActivatedJob) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), 1);  // CANCELLED
}

}  // namespace
}  // namespace svc::zeebe
