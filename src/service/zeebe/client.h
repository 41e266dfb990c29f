// The connection to one gateway: job completion and failure for handlers,
// the activation call for the job worker, and closing.
//
// Creating a client prepares the channel without contacting the gateway: an
// unreachable gateway shows up later as failed calls, and the channel keeps
// reconnecting by itself. With OAuth settings every call carries
// "authorization: Bearer <token>". A failed call's error carries the gRPC
// status code (Error::Code). Safe for concurrent use; after Close every call
// fails. The client closes itself when the last reference goes, unless it
// was closed before.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/zeebe/client_settings.h"
#include "service/zeebe/job.h"

namespace grpc {
class Channel;
class ClientContext;
class CompletionQueue;
}  // namespace grpc

namespace gateway_protocol {
class Gateway;
}

namespace svc::zeebe {

class TokenSource;

// Lets one thread cancel an activation call that another thread is running,
// including one still waiting on the gateway's long poll. Cancelling before
// the call starts makes it end at once.
class ActivationCall {
 public:
  void Cancel();

 private:
  friend class ZeebeClient;
  // Lends a running call's context to Cancel for as long as it lives.
  class Binding;

  std::mutex mu_;
  bool cancelled_ = false;                  // guarded by mu_
  grpc::ClientContext* context_ = nullptr;  // guarded by mu_; set only while a Binding lives
};

// A CompleteJob sent without waiting for its answer
// (ZeebeClient::StartCompleteJob). Once started, it must not be destroyed
// before its tag has come back from its completion queue.
class PendingCompletion {
 public:
  PendingCompletion();
  ~PendingCompletion();
  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;

  // How the call ended; valid once its tag has come back.
  errors::Status Outcome();

 private:
  friend class ZeebeClient;
  struct Call;
  const std::unique_ptr<Call> call_;
};

// What a poll and a stream both ask for: the jobs of one type, activated for
// one worker for TimeoutMs.
struct StreamRequest {
  std::string Type;
  std::string Worker;
  int64_t TimeoutMs = 0;
  std::vector<std::string> TenantIds;  // empty: none sent
};

struct ActivateRequest {
  StreamRequest Jobs;
  int32_t MaxJobsToActivate = 0;
  int64_t RequestTimeoutMs = 0;
  std::chrono::milliseconds CallDeadline{0};
};

// What the gateway reports of its cluster.
struct ClusterTopology {
  int32_t ClusterSize = 0;
  int32_t PartitionsCount = 0;
  int32_t Brokers = 0;  // brokers the gateway knows of
  std::string GatewayVersion;
};

class ZeebeClient;

// The one constructor of a gateway connection.
errors::Result<std::shared_ptr<ZeebeClient>> NewZeebeClient(const ClientSettings& settings);

class ZeebeClient : public JobClient {
 public:
  ZeebeClient(const ZeebeClient&) = delete;
  ZeebeClient& operator=(const ZeebeClient&) = delete;
  // Closes the client unless Close did already; a failure to close is
  // logged as "zb close error: <cause>" at error level.
  ~ZeebeClient() override;

  using JobClient::CompleteJob;
  using JobClient::FailJob;
  errors::Status CompleteJob(const Context& ctx, int64_t key, std::string_view variables) override;
  errors::Status FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message) override;
  // The same, with the time the engine waits before it offers the job again.
  errors::Status FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message,
                         std::chrono::milliseconds retryBackoff);

  // Starts CompleteJob as `call` without waiting for its answer, on a
  // completion queue that the caller drains on a thread of its own: the call
  // comes back from the queue with `tag` once it has ended, and its Outcome
  // then says how. The client must outlive the call. Fails at once, without
  // sending (and the tag never comes back), when the client is closed or no
  // token can be had. A PendingCompletion is started once.
  errors::Status StartCompleteJob(PendingCompletion& call, const Context& ctx, int64_t key, std::string variables,
                                  grpc::CompletionQueue& queue, void* tag);

  // Runs one activation call to its end, handing every job received to
  // onJob as it arrives (so a stream that breaks mid-way keeps what came).
  // A stream that ends normally succeeds. The error of a failed call carries
  // its gRPC status code: UNAVAILABLE when the client is closed,
  // UNAUTHENTICATED when no token could be had, CANCELLED when the call was
  // cancelled before it started, else the gateway's.
  errors::Status ActivateJobs(const ActivateRequest& request, ActivationCall& call,
                              const std::function<void(ActivatedJob)>& onJob);

  // Runs one job stream (the gateway pushes jobs of the type as they become
  // activatable) until it ends. Before each read, `room` is called: it
  // blocks until the caller can hold one more job, and returning false ends
  // the stream (successfully). Jobs not read stay in gRPC's buffers, so a
  // caller that stops asking for room pushes back on the gateway through
  // flow control. Every job read goes to onJob. The stream has no deadline;
  // `call` cancels it. Errors as for ActivateJobs.
  errors::Status StreamJobs(const StreamRequest& request, ActivationCall& call, const std::function<bool()>& room,
                            const std::function<void(ActivatedJob)>& onJob);

  // Asks the gateway for its cluster's topology, for checking that it can
  // be reached. The context's deadline bounds the call; a failure carries
  // the gRPC status code.
  errors::Result<ClusterTopology> Topology(const Context& ctx);

  // Whether the channel is connected to the gateway now (asks an idle
  // channel to connect).
  bool Connected();
  // Waits up to `limit` for the channel to connect; true once it is. gRPC
  // makes progress on a connection attempt only while some thread waits on
  // the channel, so a caller that waits here between calls sees a returning
  // gateway as soon as it is reachable.
  bool AwaitConnected(std::chrono::milliseconds limit);

  // Releases the connection now, for a shutdown that closes the clients in
  // a set order. A second Close is an error.
  errors::Status Close();

  const ClientSettings& Settings() const { return settings_; }

 private:
  struct Stub;
  friend class PendingCompletion;
  friend errors::Result<std::shared_ptr<ZeebeClient>> NewZeebeClient(const ClientSettings& settings);
  ZeebeClient(ClientSettings settings, std::shared_ptr<Stub> stub, std::unique_ptr<TokenSource> tokens);
  std::shared_ptr<Stub> CurrentStub();
  // Sets the call's deadline and credentials; fails when no token can be had.
  errors::Status Prepare(grpc::ClientContext& context, const Context& ctx);
  void NoteFailure(int code);

  const ClientSettings settings_;
  const std::unique_ptr<TokenSource> tokens_;
  std::mutex mu_;
  std::shared_ptr<Stub> stub_;  // guarded by mu_; empty once closed
};

// The text of a failed call, in the form "rpc error: code = X desc = Y".
std::string RpcErrorText(int code, const std::string& message);

}  // namespace svc::zeebe
