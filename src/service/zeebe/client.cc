#include "service/zeebe/client.h"

#include <grpcpp/grpcpp.h>

#include "service/base/posix.h"
#include "service/logger/logger.h"
#include "service/zeebe/gateway.grpc.pb.h"
#include "service/zeebe/internal/oauth.h"

namespace svc::zeebe {

namespace pb = gateway_protocol;

// The channel is kept beside the generated stub because the connection state is asked of the
// channel. Sharing the pair lets a running call outlast Close.
struct ZeebeClient::Stub {
  std::shared_ptr<grpc::Channel> Channel;
  std::unique_ptr<pb::Gateway::Stub> Calls;
};

namespace {

// Reconnecting to a gateway that is down costs one refused connection per
// attempt, while every second between attempts is a second the gateway may
// be back without being used: attempts start 100 ms apart and are never more
// than 700 ms (840 ms with gRPC's jitter) apart, so a returning gateway is
// used within a second. gRPC's "minimum" back-off is the least time one
// attempt may take before it counts as failed: a second, so that slow TLS
// handshakes still complete.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMinConnectDeadlineMs = 1000;
constexpr int kMaxReconnectBackoffMs = 700;
// gRPC itself refuses keep-alive periods below this (pings too often are
// answered with GOAWAY by gateways).
constexpr std::chrono::milliseconds kMinKeepAlive{10000};
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

const char* CodeName(int code) {
  // The position in the table is the gRPC status number, so the order must not change: 4 is
  // DeadlineExceeded and 14 is Unavailable.
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "Unknown";
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::string text;
  if (base::ReadFile(path, &text) != 0) return errors::Fail("cannot read CA certificate file " + path);
  return text;
}

// Carries the time left over from the Context's clock to the system clock: 5 s left becomes the
// system time plus 5 s. A deadline that has passed stays in the past, so the call fails at once;
// without one, none is set.
void SetDeadline(grpc::ClientContext& context, const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    auto left = *d - Context::Clock::now();
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

// Copies the fields out, because the message is reused by the next Read while the job may live on.
ActivatedJob FromProto(const pb::ActivatedJob& j) {
  ActivatedJob a;
  a.Key = j.key();
  a.Type = j.type();
  a.ProcessInstanceKey = j.processinstancekey();
  a.BpmnProcessId = j.bpmnprocessid();
  a.ProcessDefinitionVersion = j.processdefinitionversion();
  a.ProcessDefinitionKey = j.processdefinitionkey();
  a.ElementId = j.elementid();
  a.ElementInstanceKey = j.elementinstancekey();
  a.CustomHeaders = j.customheaders();
  a.Worker = j.worker();
  a.Retries = j.retries();
  a.Deadline = j.deadline();
  a.Variables = j.variables();
  a.TenantId = j.tenantid();
  return a;
}

// The fields a poll and a stream share, which the two gateway messages name
// alike.
template <typename Request>
Request JobsRequest(const StreamRequest& jobs) {
  Request req;
  req.set_type(jobs.Type);
  req.set_worker(jobs.Worker);
  req.set_timeout(jobs.TimeoutMs);
  for (const auto& id : jobs.TenantIds) req.add_tenantids(id);
  return req;
}

}  // namespace

std::string RpcErrorText(int code, const std::string& message) {
  return std::string("rpc error: code = ") + CodeName(code) + " desc = " + message;
}

// Declared after the context it lends, so that it takes the context back
// before the context is destroyed, however the call ends (a handler that
// throws included).
class ActivationCall::Binding {
 public:
  // Does not bind when the call was cancelled already (Bound() is false).
  Binding(ActivationCall& call, grpc::ClientContext& context) : call_(call) {
    // Checking cancelled_ and storing the context under one lock leaves no gap: a Cancel comes
    // either before, and is seen here, or after, and finds the context.
    std::lock_guard lock(call_.mu_);
    if (call_.cancelled_) return;
    call_.context_ = &context;
    bound_ = true;
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() {
    // A binding that never stored its context has nothing to take back.
    if (!bound_) return;
    std::lock_guard lock(call_.mu_);
    call_.context_ = nullptr;
  }
  bool Bound() const { return bound_; }

 private:
  ActivationCall& call_;
  bool bound_ = false;
};

// The mark stays set, so a Cancel that arrives before the call is bound still stops it, and later
// bindings of the same ActivationCall are refused as well.
void ActivationCall::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Done under the lock, since Binding's destructor needs the same lock before the context can be
  // destroyed.
  if (context_ != nullptr) context_->TryCancel();
}

errors::Result<std::shared_ptr<ZeebeClient>> NewZeebeClient(const ClientSettings& settings) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.Plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    // gRPC negotiates TLS 1.2 at the least.
    grpc::SslCredentialsOptions tls;
    // A configured certificate file that cannot be read is an error. If the system bundle cannot
    // be read, the roots stay unset and gRPC uses its own default.
    if (!settings.CaCertificatePath.empty()) {
      auto pem = ReadFile(settings.CaCertificatePath);
      if (!pem) return errors::Fail(pem.error());
      tls.pem_root_certs = *pem;
    } else if (auto pem = ReadFile(kSystemRoots)) {
      tls.pem_root_certs = *pem;
    }
    creds = grpc::SslCredentials(tls);
  }
  grpc::ChannelArguments args;
  // A setting of 5000 ms is raised to 10000, while 45000 stays as it is.
  auto keepAlive = std::max(settings.KeepAlive, kMinKeepAlive);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepAlive.count()));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kMinConnectDeadlineMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetMaxReceiveMessageSize(settings.MaxMessageSize);
  args.SetMaxSendMessageSize(settings.MaxMessageSize);
  args.SetUserAgentPrefix("syscmd-job-worker");
  auto stub = std::make_shared<ZeebeClient::Stub>();
  // CreateCustomChannel does not connect; the first call does.
  stub->Channel = grpc::CreateCustomChannel(settings.Address, creds, args);
  if (!stub->Channel) return errors::Fail("cannot create a channel to " + settings.Address);
  stub->Calls = pb::Gateway::NewStub(stub->Channel);
  std::unique_ptr<TokenSource> tokens;
  // Without OAuth settings the pointer stays null, and Prepare then adds no authorization header.
  if (settings.OAuth) tokens = std::make_unique<TokenSource>(*settings.OAuth);
  return std::shared_ptr<ZeebeClient>(new ZeebeClient(settings, std::move(stub), std::move(tokens)));
}

ZeebeClient::ZeebeClient(ClientSettings settings, std::shared_ptr<Stub> stub, std::unique_ptr<TokenSource> tokens)
    : settings_(std::move(settings)), tokens_(std::move(tokens)), stub_(std::move(stub)) {}

ZeebeClient::~ZeebeClient() {
  // The last reference is going: nothing can close the client concurrently.
  if (!CurrentStub()) return;
  if (auto closed = Close(); !closed) logger::Errorf("zb close error: {}", closed.error().Text());
}

// Hands out a shared reference, so the channel outlives the caller's use of it even if Close runs
// meanwhile. Callers must check for null, which means closed.
std::shared_ptr<ZeebeClient::Stub> ZeebeClient::CurrentStub() {
  std::lock_guard lock(mu_);
  return stub_;
}

// Must run before the call starts, because gRPC takes deadline and metadata from the context at
// that point. The deadline is set first, so time spent on getting a token counts against the call.
errors::Status ZeebeClient::Prepare(grpc::ClientContext& context, const Context& ctx) {
  SetDeadline(context, ctx);
  if (tokens_) {
    auto token = tokens_->Token();
    if (!token) return errors::Fail(token.error());
    context.AddMetadata("authorization", "Bearer " + *token);
  }
  return errors::Ok();
}

// Tells the token source that its token was refused. The failed call is not repeated here; its
// error still goes to the caller.
void ZeebeClient::NoteFailure(int code) {
  if (code == grpc::StatusCode::UNAUTHENTICATED && tokens_) tokens_->Invalidate();
}

namespace {
const errors::Error& ClosedError() {
  static const errors::Error e("client connection is closed");
  return e;
}

// The number travels beside the text, so callers can tell failures apart without parsing the
// message.
errors::Error CallError(const grpc::Status& st) {
  return errors::Error(RpcErrorText(st.error_code(), st.error_message())).WithCode(st.error_code());
}
}  // namespace

// Blocks the calling thread until the gateway answers or the context's deadline passes.
errors::Status ZeebeClient::CompleteJob(const Context& ctx, int64_t key, std::string_view variables) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError());
  grpc::ClientContext context;
  if (auto ok = Prepare(context, ctx); !ok) return errors::Fail(ok.error());
  pb::CompleteJobRequest req;
  req.set_jobkey(key);
  req.set_variables(std::string(variables));
  pb::CompleteJobResponse resp;
  grpc::Status st = stub->Calls->CompleteJob(&context, req, &resp);
  if (!st.ok()) {
    NoteFailure(st.error_code());
    return errors::Fail(CallError(st));
  }
  return errors::Ok();
}

// gRPC writes Response and Status while the call runs, so this object must stay at one address
// until the tag has come out of the queue. Reader is declared last and is therefore destroyed
// before the context and channel it works with.
struct PendingCompletion::Call {
  ZeebeClient* Client = nullptr;               // for NoteFailure
  std::shared_ptr<ZeebeClient::Stub> Channel;  // kept until the call has ended
  grpc::ClientContext Context;
  pb::CompleteJobRequest Request;
  pb::CompleteJobResponse Response;
  grpc::Status Status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::CompleteJobResponse>> Reader;
};

PendingCompletion::PendingCompletion() : call_(std::make_unique<Call>()) {}
PendingCompletion::~PendingCompletion() = default;

// Meaningful only after the queue has returned the tag: until then Status still has its initial
// value, which reads as success.
errors::Status PendingCompletion::Outcome() {
  if (call_->Status.ok()) return errors::Ok();
  // Client is a plain pointer, so the client must still exist when the outcome is read.
  call_->Client->NoteFailure(call_->Status.error_code());
  return errors::Fail(CallError(call_->Status));
}

// On an error nothing was queued and the tag will not appear, so the caller keeps ownership of it;
// AckQueue::Complete relies on this. On success the tag comes out of the queue once. A
// PendingCompletion serves one call, since a ClientContext cannot be reused.
errors::Status ZeebeClient::StartCompleteJob(PendingCompletion& pending, const Context& ctx, int64_t key,
                                             std::string variables, grpc::CompletionQueue& queue, void* tag) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError());
  auto& call = *pending.call_;
  if (auto ok = Prepare(call.Context, ctx); !ok) return errors::Fail(ok.error());
  call.Client = this;
  call.Request.set_jobkey(key);
  call.Request.set_variables(std::move(variables));
  // The stub moves into the call's state, which keeps the channel open until the call has ended;
  // the next line therefore goes through call.Channel.
  call.Channel = std::move(stub);
  call.Reader = call.Channel->Calls->AsyncCompleteJob(&call.Context, call.Request, &queue);
  // After this the tag may come out on another thread at any time, so pending is not touched
  // again.
  call.Reader->Finish(&call.Response, &call.Status, tag);
  return errors::Ok();
}

errors::Status ZeebeClient::FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message) {
  return FailJob(ctx, key, retries, message, std::chrono::milliseconds(0));
}

errors::Status ZeebeClient::FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message,
                                    std::chrono::milliseconds retryBackoff) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError());
  grpc::ClientContext context;
  if (auto ok = Prepare(context, ctx); !ok) return errors::Fail(ok.error());
  pb::FailJobRequest req;
  req.set_jobkey(key);
  req.set_retries(retries);
  req.set_errormessage(std::string(message));
  req.set_retrybackoff(retryBackoff.count());
  pb::FailJobResponse resp;
  grpc::Status st = stub->Calls->FailJob(&context, req, &resp);
  if (!st.ok()) {
    NoteFailure(st.error_code());
    return errors::Fail(CallError(st));
  }
  return errors::Ok();
}

errors::Result<ClusterTopology> ZeebeClient::Topology(const Context& ctx) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError());
  grpc::ClientContext context;
  if (auto ok = Prepare(context, ctx); !ok) return errors::Fail(ok.error());
  pb::TopologyRequest req;
  pb::TopologyResponse resp;
  grpc::Status st = stub->Calls->Topology(&context, req, &resp);
  if (!st.ok()) {
    NoteFailure(st.error_code());
    return errors::Fail(CallError(st));
  }
  ClusterTopology out;
  out.ClusterSize = resp.clustersize();
  out.PartitionsCount = resp.partitionscount();
  // Keeps the number of broker entries, not the entries themselves.
  out.Brokers = resp.brokers_size();
  out.GatewayVersion = resp.gatewayversion();
  return out;
}

errors::Status ZeebeClient::ActivateJobs(const ActivateRequest& request, ActivationCall& call,
                                         const std::function<void(ActivatedJob)>& onJob) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError().WithCode(grpc::StatusCode::UNAVAILABLE));
  grpc::ClientContext context;
  auto ctx = Context::Background().WithTimeout(request.CallDeadline);
  if (auto ok = Prepare(context, ctx); !ok) {
    return errors::Fail(ok.error().WithCode(grpc::StatusCode::UNAUTHENTICATED));
  }
  ActivationCall::Binding binding(call, context);
  if (!binding.Bound()) {
    return errors::Fail(errors::Error("activation cancelled").WithCode(grpc::StatusCode::CANCELLED));
  }
  auto req = JobsRequest<pb::ActivateJobsRequest>(request.Jobs);
  req.set_maxjobstoactivate(request.MaxJobsToActivate);
  req.set_requesttimeout(request.RequestTimeoutMs);
  auto reader = stub->Calls->ActivateJobs(&context, req);
  pb::ActivateJobsResponse resp;
  while (reader->Read(&resp)) {
    for (const auto& j : resp.jobs()) onJob(FromProto(j));
  }
  grpc::Status st = reader->Finish();
  if (st.ok()) return errors::Ok();
  NoteFailure(st.error_code());
  return errors::Fail(CallError(st));
}

errors::Status ZeebeClient::StreamJobs(const StreamRequest& request, ActivationCall& call,
                                       const std::function<bool()>& room,
                                       const std::function<void(ActivatedJob)>& onJob) {
  auto stub = CurrentStub();
  if (!stub) return errors::Fail(ClosedError().WithCode(grpc::StatusCode::UNAVAILABLE));
  grpc::ClientContext context;
  if (auto ok = Prepare(context, Context::Background()); !ok) {
    return errors::Fail(ok.error().WithCode(grpc::StatusCode::UNAUTHENTICATED));
  }
  ActivationCall::Binding binding(call, context);
  if (!binding.Bound()) {
    return errors::Fail(errors::Error("job stream cancelled").WithCode(grpc::StatusCode::CANCELLED));
  }
  auto req = JobsRequest<pb::StreamActivatedJobsRequest>(request);
  auto reader = stub->Calls->StreamActivatedJobs(&context, req);
  pb::ActivatedJob job;
  bool wanted = true;
  while ((wanted = room()) && reader->Read(&job)) onJob(FromProto(job));
  if (!wanted) context.TryCancel();
  grpc::Status st = reader->Finish();
  if (st.ok() || !wanted) return errors::Ok();
  NoteFailure(st.error_code());
  return errors::Fail(CallError(st));
}

bool ZeebeClient::Connected() {
  auto stub = CurrentStub();
  // Passing true also makes an idle channel start connecting, so the first query may return false
  // and a later one true.
  return stub && stub->Channel->GetState(true) == GRPC_CHANNEL_READY;
}

bool ZeebeClient::AwaitConnected(std::chrono::milliseconds limit) {
  auto stub = CurrentStub();
  // Blocks for up to the limit while the channel connects; a closed client gives false at once.
  return stub && stub->Channel->WaitForConnected(std::chrono::system_clock::now() + limit);
}

errors::Status ZeebeClient::Close() {
  std::shared_ptr<Stub> stub;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock lets one of several concurrent closers take the stub; the others
    // find null and get the error.
    stub.swap(stub_);
  }
  if (!stub) return errors::Fail("client connection is already closed");
  // Calls still running hold their own reference; the channel goes when the
  // last of them ends.
  return errors::Ok();
}

}  // namespace svc::zeebe
