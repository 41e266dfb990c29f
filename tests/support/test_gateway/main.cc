// test-gateway: a stand-in for the workflow engine's gateway, for tests,
// benchmarks and the local run. It speaks the gateway protocol over gRPC on
// loopback (ActivateJobs with long polling, StreamActivatedJobs, CompleteJob,
// FailJob, ThrowError, UpdateJobRetries, Topology; semantics in job_store.h)
// and offers an HTTP/JSON control port.
//
// Usage: test-gateway [--host 127.0.0.1] [--grpc-port 0] [--http-port 0]
//                     [--tls-cert FILE --tls-key FILE]
// Port 0 picks a free port. Once both ports listen, one line is printed on
// standard output: "grpc=PORT http=PORT". SIGTERM or SIGINT stops it (exit
// status 0).
//
// Control port:
//   POST /jobs          enqueue a job. Body: {"type": "...", "bpmnProcessId",
//                       "elementId", "customHeaders": object or raw text,
//                       "variables": object or raw text, "retries": 3,
//                       "tenantId", "processDefinitionVersion",
//                       "customHeadersBase64", "variablesBase64": the raw
//                       bytes in base64 (taking precedence; for text that
//                       is not UTF-8), "count": N (enqueue N alike)}; only
//                       type is required. Reply {"key": K} ({"keys": [...]}
//                       with count).
//   GET  /jobs/{key}    {"key", "type", "state" (activatable, activated,
//                       completed, incident, error_thrown), "retries",
//                       "bpmnProcessId", "elementId", "customHeaders",
//                       "variables" (bytes that are not UTF-8 shown as
//                       U+FFFD), "worker", "activations": [{"worker",
//                       "request" (index into /activations) or "stream" (id
//                       in /streams), "deadline"}],
//                       "completion": null or {"variables": text as
//                       received}, "failures": [{"retries", "errorMessage",
//                       "retryBackOff"}], "thrownErrors": [...],
//                       "activatedAt" (latest activation), "completedAt":
//                       null or ms since the epoch, fractional}; 404 when
//                       unknown.
//   GET  /jobs          every job, as above, in key order.
//   GET  /activations   every ActivateJobs request as received: [{"type",
//                       "worker", "timeout", "maxJobsToActivate",
//                       "fetchVariable", "requestTimeout", "tenantIds",
//                       "authorization" (the call's metadata, "" if none)}].
//   GET  /streams       every StreamActivatedJobs call, oldest first: [{"id",
//                       "type", "worker", "timeout", "fetchVariable",
//                       "tenantIds", "authorization", "open": false once it
//                       has ended}]. The jobs that become activatable while
//                       streams of their type are open are pushed to those
//                       streams (round robin), one message each, one write
//                       at a time, and not to long polls: while every such
//                       stream is busy writing they wait, and they go to
//                       polling once none is open. Jobs activatable before
//                       a stream opened are left to polling. A job whose
//                       write fails is activatable again at once.
//   POST /faults/activations
//                       make the next "count" (default 1) ActivateJobs calls
//                       fail with gRPC status "code" (default 14,
//                       UNAVAILABLE) and "message"; with "afterBatch": true
//                       the call first waits for and sends its jobs as
//                       usual, then fails (a stream broken mid-way); with
//                       "type", only calls for that job type count.
//   POST /faults/commands
//                       make the next "count" (default 1) calls of "command"
//                       ("complete" or "fail") fail with gRPC status "code"
//                       (default 14, UNAVAILABLE) and "message", leaving the
//                       job as it is.
//   POST /faults/streams
//                       end every open stream (of "type" only, if given)
//                       with gRPC status "code" (default 14, UNAVAILABLE)
//                       and "message"; the jobs it was pushed stay
//                       activated. A stream blocked in a write (its client
//                       not reading) ends once that write returns.
//   POST /reset         forget every job, request, closed stream and
//                       pending fault.
//   GET  /health        "ok".
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "job_store.h"
#include "service/zeebe/gateway.grpc.pb.h"

namespace pb = gateway_protocol;
using testgw::Clock;
using testgw::json;

namespace {

// The long poll's default when a request names none, and how often a
// waiting poll re-checks for timed-out jobs and cancelled calls.
constexpr std::chrono::milliseconds kDefaultLongPoll{10000};
constexpr std::chrono::milliseconds kRecheck{50};

// The store's answer as the gateway gives it; a refusal always names its code.
grpc::Status ToStatus(const svc::errors::Status& s) {
  if (s) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(s.error().Code().value_or(grpc::StatusCode::UNKNOWN)),
                      s.error().Text());
}

grpc::Status FaultStatus(const testgw::ActivationFault& f) {
  return grpc::Status(static_cast<grpc::StatusCode>(f.Code), f.Message);
}

grpc::Status CommandStatus(const testgw::CommandFault& f) {
  return grpc::Status(static_cast<grpc::StatusCode>(f.Code), f.Message);
}

void FillJob(const testgw::Job& j, pb::ActivatedJob* a) {
  a->set_key(j.Key);
  a->set_type(j.Type);
  a->set_processinstancekey(j.ProcessInstanceKey);
  a->set_bpmnprocessid(j.BpmnProcessId);
  a->set_processdefinitionversion(j.ProcessDefinitionVersion);
  a->set_processdefinitionkey(j.ProcessDefinitionKey);
  a->set_elementid(j.ElementId);
  a->set_elementinstancekey(j.ElementInstanceKey);
  a->set_customheaders(j.CustomHeaders);
  a->set_worker(j.Worker);
  a->set_retries(j.Retries);
  a->set_deadline(j.DeadlineEpochMs);
  a->set_variables(j.Variables);
  a->set_tenantid(j.TenantId);
}

std::string Metadata(grpc::ServerContext* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

class GatewayService final : public pb::Gateway::Service {
 public:
  // With an authorization, every call must carry exactly that metadata.
  GatewayService(testgw::JobStore& store, std::string authorization)
      : store_(store), authorization_(std::move(authorization)) {}

  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const pb::ActivateJobsRequest* req,
                            grpc::ServerWriter<pb::ActivateJobsResponse>* writer) override {
    json recorded = {
        {"type", req->type()},
        {"worker", req->worker()},
        {"timeout", req->timeout()},
        {"maxJobsToActivate", req->maxjobstoactivate()},
        {"fetchVariable", std::vector<std::string>(req->fetchvariable().begin(), req->fetchvariable().end())},
        {"requestTimeout", req->requesttimeout()},
        {"tenantIds", std::vector<std::string>(req->tenantids().begin(), req->tenantids().end())},
        {"authorization", Metadata(ctx, "authorization")}};
    size_t index = store_.RecordActivation(std::move(recorded));
    if (req->type().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected type to be non-empty"};
    if (req->maxjobstoactivate() < 1) {
      return {grpc::StatusCode::INVALID_ARGUMENT,
              "Expected to activate at least 1 job, but requested " + std::to_string(req->maxjobstoactivate())};
    }
    if (req->timeout() < 1) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected timeout to be greater than zero"};
    if (!authorization_.empty() && Metadata(ctx, "authorization") != authorization_) {
      return {grpc::StatusCode::UNAUTHENTICATED, "missing or wrong authorization"};
    }
    auto fault = store_.TakeActivationFault(req->type());
    if (fault && !fault->AfterBatch) return FaultStatus(*fault);
    const grpc::Status done = fault ? FaultStatus(*fault) : grpc::Status::OK;

    auto longPoll = req->requesttimeout() == 0 ? Clock::duration(kDefaultLongPoll)
                                               : Clock::duration(std::chrono::milliseconds(req->requesttimeout()));
    auto until = Clock::now() + longPoll;
    while (true) {
      // A call the client has cancelled gets no jobs: they would wait for
      // their timeout.
      if (ctx->IsCancelled()) return done;
      auto jobs = store_.Activate(req->type(), req->worker(), req->timeout(), req->maxjobstoactivate(), index);
      if (!jobs.empty()) {
        pb::ActivateJobsResponse resp;
        for (const auto& j : jobs) FillJob(j, resp.add_jobs());
        // Jobs written to a caller that has gone stay activated and come
        // back after their timeout, as with a real gateway.
        writer->Write(resp);
        return done;
      }
      if (req->requesttimeout() < 0 || Clock::now() >= until || ctx->IsCancelled() || store_.ShuttingDown()) {
        return done;
      }
      store_.Wait(std::min<Clock::duration>(kRecheck, until - Clock::now()));
    }
  }

  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx, const pb::StreamActivatedJobsRequest* req,
                                   grpc::ServerWriter<pb::ActivatedJob>* writer) override {
    const std::string authorization = Metadata(ctx, "authorization");
    json recorded = {
        {"type", req->type()},
        {"worker", req->worker()},
        {"timeout", req->timeout()},
        {"fetchVariable", std::vector<std::string>(req->fetchvariable().begin(), req->fetchvariable().end())},
        {"tenantIds", std::vector<std::string>(req->tenantids().begin(), req->tenantids().end())},
        {"authorization", authorization}};
    if (req->type().empty() || req->timeout() < 1 || (!authorization_.empty() && authorization != authorization_)) {
      // Refused calls are recorded too, as closed streams.
      store_.CloseStream(store_.OpenStream(std::move(recorded), req->type(), req->worker(), req->timeout()));
      if (req->type().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected type to be non-empty"};
      if (req->timeout() < 1) return {grpc::StatusCode::INVALID_ARGUMENT, "Expected timeout to be greater than zero"};
      return {grpc::StatusCode::UNAUTHENTICATED, "missing or wrong authorization"};
    }
    const int64_t stream = store_.OpenStream(std::move(recorded), req->type(), req->worker(), req->timeout());
    while (true) {
      if (ctx->IsCancelled()) {
        store_.CloseStream(stream);
        return grpc::Status::CANCELLED;
      }
      testgw::StreamStep step = store_.NextPush(stream, kRecheck);
      if (step.End) {
        store_.CloseStream(stream);
        return grpc::Status(static_cast<grpc::StatusCode>(step.End->Code), step.End->Message);
      }
      if (!step.Push) continue;
      pb::ActivatedJob job;
      FillJob(*step.Push, &job);
      // Blocks while the client does not read (flow control); until it
      // returns, the store gives this stream nothing more.
      if (!writer->Write(job)) {
        store_.CloseStream(stream);
        return grpc::Status::CANCELLED;
      }
      store_.Pushed(stream);
    }
  }

  grpc::Status CompleteJob(grpc::ServerContext* ctx, const pb::CompleteJobRequest* req,
                           pb::CompleteJobResponse*) override {
    if (auto allowed = Check(ctx); !allowed.ok()) return allowed;
    if (auto fault = store_.TakeCommandFault("complete")) return CommandStatus(*fault);
    return ToStatus(store_.Complete(req->jobkey(), req->variables()));
  }

  grpc::Status FailJob(grpc::ServerContext* ctx, const pb::FailJobRequest* req, pb::FailJobResponse*) override {
    if (auto allowed = Check(ctx); !allowed.ok()) return allowed;
    if (auto fault = store_.TakeCommandFault("fail")) return CommandStatus(*fault);
    return ToStatus(
        store_.Fail(req->jobkey(), req->retries(), req->errormessage(), req->retrybackoff(), req->variables()));
  }

  grpc::Status ThrowError(grpc::ServerContext* ctx, const pb::ThrowErrorRequest* req,
                          pb::ThrowErrorResponse*) override {
    if (auto allowed = Check(ctx); !allowed.ok()) return allowed;
    return ToStatus(store_.ThrowError(req->jobkey(), req->errorcode(), req->errormessage()));
  }

  grpc::Status UpdateJobRetries(grpc::ServerContext* ctx, const pb::UpdateJobRetriesRequest* req,
                                pb::UpdateJobRetriesResponse*) override {
    if (auto allowed = Check(ctx); !allowed.ok()) return allowed;
    return ToStatus(store_.UpdateRetries(req->jobkey(), req->retries()));
  }

  grpc::Status Topology(grpc::ServerContext* ctx, const pb::TopologyRequest*, pb::TopologyResponse* resp) override {
    if (auto allowed = Check(ctx); !allowed.ok()) return allowed;
    resp->set_clustersize(1);
    resp->set_partitionscount(1);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("test-gateway");
    auto* b = resp->add_brokers();
    b->set_nodeid(0);
    b->set_host("127.0.0.1");
    b->set_port(0);
    b->set_version("test-gateway");
    auto* p = b->add_partitions();
    p->set_partitionid(1);
    p->set_role(pb::Partition::LEADER);
    p->set_health(pb::Partition::HEALTHY);
    return grpc::Status::OK;
  }

 private:
  grpc::Status Check(grpc::ServerContext* ctx) const {
    if (!authorization_.empty() && Metadata(ctx, "authorization") != authorization_) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong authorization");
    }
    return grpc::Status::OK;
  }

  testgw::JobStore& store_;
  const std::string authorization_;
};

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // A job's text may hold bytes that are not UTF-8; shown lossily.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void AddControlRoutes(httplib::Server& http, testgw::JobStore& store) {
  http.Post("/jobs", [&](const httplib::Request& req, httplib::Response& res) {
    json order = json::parse(req.body, nullptr, false);
    if (order.is_discarded()) return Reply(res, 400, {{"error", "body is not JSON"}});
    int64_t count = 1;
    if (order.is_object() && order.contains("count")) {
      if (!order["count"].is_number_integer() || order["count"].get<int64_t>() < 1) {
        return Reply(res, 400, {{"error", "count must be a positive whole number"}});
      }
      count = order["count"].get<int64_t>();
    }
    json keys = json::array();
    for (int64_t i = 0; i < count; ++i) {
      auto key = store.Enqueue(order);
      if (!key) return Reply(res, 400, {{"error", key.error().Text()}});
      keys.push_back(*key);
    }
    if (order.contains("count")) return Reply(res, 200, {{"keys", keys}});
    Reply(res, 200, {{"key", keys[0]}});
  });
  http.Get(R"(/jobs/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto job = store.JobJson(std::stoll(req.matches[1]));
    if (!job) return Reply(res, 404, {{"error", "no such job"}});
    Reply(res, 200, *job);
  });
  http.Get("/jobs", [&](const httplib::Request&, httplib::Response& res) { Reply(res, 200, store.AllJobs()); });
  http.Get("/activations",
           [&](const httplib::Request&, httplib::Response& res) { Reply(res, 200, store.Activations()); });
  http.Post("/faults/activations", [&](const httplib::Request& req, httplib::Response& res) {
    json order = json::parse(req.body, nullptr, false);
    if (!order.is_object()) return Reply(res, 400, {{"error", "body must be a JSON object"}});
    testgw::ActivationFault f;
    int count = 1;
    try {
      f.Code = order.value("code", f.Code);
      f.Message = order.value("message", f.Message);
      f.AfterBatch = order.value("afterBatch", false);
      f.Type = order.value("type", "");
      count = order.value("count", 1);
    } catch (const json::exception& e) {
      return Reply(res, 400, {{"error", e.what()}});
    }
    if (f.Code < 1 || f.Code > 16 || count < 1) return Reply(res, 400, {{"error", "code must be 1..16, count >= 1"}});
    store.AddActivationFaults(f, count);
    Reply(res, 200, json::object());
  });
  http.Post("/faults/commands", [&](const httplib::Request& req, httplib::Response& res) {
    json order = json::parse(req.body, nullptr, false);
    if (!order.is_object()) return Reply(res, 400, {{"error", "body must be a JSON object"}});
    testgw::CommandFault f;
    std::string command;
    int count = 1;
    try {
      command = order.value("command", "");
      f.Code = order.value("code", f.Code);
      f.Message = order.value("message", f.Message);
      count = order.value("count", 1);
    } catch (const json::exception& e) {
      return Reply(res, 400, {{"error", e.what()}});
    }
    if (command != "complete" && command != "fail") {
      return Reply(res, 400, {{"error", "command must be \"complete\" or \"fail\""}});
    }
    if (f.Code < 1 || f.Code > 16 || count < 1) return Reply(res, 400, {{"error", "code must be 1..16, count >= 1"}});
    store.AddCommandFaults(command, f, count);
    Reply(res, 200, json::object());
  });
  http.Get("/streams", [&](const httplib::Request&, httplib::Response& res) { Reply(res, 200, store.Streams()); });
  http.Post("/faults/streams", [&](const httplib::Request& req, httplib::Response& res) {
    json order = json::parse(req.body, nullptr, false);
    if (!order.is_object()) return Reply(res, 400, {{"error", "body must be a JSON object"}});
    testgw::StreamFault f;
    std::string type;
    try {
      type = order.value("type", "");
      f.Code = order.value("code", f.Code);
      f.Message = order.value("message", f.Message);
    } catch (const json::exception& e) {
      return Reply(res, 400, {{"error", e.what()}});
    }
    if (f.Code < 1 || f.Code > 16) return Reply(res, 400, {{"error", "code must be 1..16"}});
    store.BreakStreams(type, f);
    Reply(res, 200, json::object());
  });
  http.Post("/reset", [&](const httplib::Request&, httplib::Response& res) {
    store.Reset();
    Reply(res, 200, json::object());
  });
  http.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "test-gateway: cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int Usage() {
  std::cerr << "usage: test-gateway [--host H] [--grpc-port P] [--http-port P] [--tls-cert F --tls-key F]"
               " [--require-authorization VALUE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", tlsCert, tlsKey, authorization;
  int grpcPort = 0, httpPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--host")
      host = v;
    else if (a == "--grpc-port")
      grpcPort = std::atoi(v.c_str());
    else if (a == "--http-port")
      httpPort = std::atoi(v.c_str());
    else if (a == "--tls-cert")
      tlsCert = v;
    else if (a == "--tls-key")
      tlsKey = v;
    else if (a == "--require-authorization")
      authorization = v;
    else
      return Usage();
  }
  if (tlsCert.empty() != tlsKey.empty()) return Usage();

  // Stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  testgw::JobStore store;
  GatewayService service(store, authorization);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!tlsCert.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({ReadFile(tlsKey), ReadFile(tlsCert)});
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  int boundGrpc = 0;
  builder.AddListeningPort(host + ":" + std::to_string(grpcPort), creds, &boundGrpc);
  builder.RegisterService(&service);
  // The engine's gateway takes messages of at most 4 MiB by default; a
  // larger CompleteJob is refused with RESOURCE_EXHAUSTED, as it is there.
  builder.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  // Clients ping every 45 s by default; accept pings that often, even idle.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || boundGrpc == 0) {
    std::cerr << "test-gateway: cannot listen on " << host << ":" << grpcPort << "\n";
    return 1;
  }

  httplib::Server http;
  AddControlRoutes(http, store);
  int boundHttp = httpPort == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, httpPort) ? httpPort : -1);
  if (boundHttp <= 0) {
    std::cerr << "test-gateway: cannot listen on " << host << ":" << httpPort << "\n";
    return 1;
  }
  std::thread httpThread([&] { http.listen_after_bind(); });

  std::printf("grpc=%d http=%d\n", boundGrpc, boundHttp);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stops, &sig);
  store.Shutdown();
  http.stop();
  httpThread.join();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  return 0;
}
