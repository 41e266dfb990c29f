// The connection to one gateway: job completion and failure for handlers,
// the activation call for the job worker, and closing.
//
// Creating a client prepares the channel without contacting the gateway: an
// unreachable gateway shows up later as failed calls, and the channel keeps
// reconnecting by itself. With OAuth settings every call carries
// "authorization: Bearer <token>". Safe for concurrent use; after Close every
// call fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/errors/errors.h"
#include "service/zeebe/client_settings.h"
#include "service/zeebe/job.h"

namespace grpc {
class Channel;
class ClientContext;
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
  std::mutex mu_;
  bool cancelled_ = false;
  grpc::ClientContext* context_ = nullptr;
};

struct ActivateRequest {
  std::string Type;
  std::string Worker;
  int64_t TimeoutMs = 0;
  int32_t MaxJobsToActivate = 0;
  int64_t RequestTimeoutMs = 0;
  std::chrono::milliseconds CallDeadline{0};
};

// A failed call: the gRPC status code and the error.
struct RpcFailure {
  int Code = 0;  // grpc::StatusCode
  errors::Error Err;
};

class ZeebeClient : public JobClient {
 public:
  static errors::Result<std::shared_ptr<ZeebeClient>> Create(const ClientSettings& settings);
  ~ZeebeClient() override;

  using JobClient::CompleteJob;
  using JobClient::FailJob;
  errors::Status CompleteJob(const Context& ctx, int64_t key, std::string_view variables) override;
  errors::Status FailJob(const Context& ctx, int64_t key, int32_t retries, std::string_view message) override;

  // Runs one activation call to its end, handing every job received to
  // onJob as it arrives (so a stream that breaks mid-way keeps what came).
  // A stream that ends normally returns no failure.
  std::optional<RpcFailure> ActivateJobs(const ActivateRequest& request, ActivationCall& call,
                                         const std::function<void(ActivatedJob)>& onJob);

  // Releases the connection. A second Close is an error.
  errors::Status Close();

  const ClientSettings& Settings() const { return settings_; }

 private:
  struct Stub;
  ZeebeClient(ClientSettings settings, std::shared_ptr<Stub> stub, std::unique_ptr<TokenSource> tokens);
  std::shared_ptr<Stub> CurrentStub();
  // Sets the call's deadline and credentials; fails when no token can be had.
  errors::Status Prepare(grpc::ClientContext& context, const Context& ctx);
  void NoteFailure(int code);

  const ClientSettings settings_;
  const std::unique_ptr<TokenSource> tokens_;
  std::mutex mu_;
  std::shared_ptr<Stub> stub_;
};

// The text of a failed call, in the form "rpc error: code = X desc = Y".
std::string RpcErrorText(int code, const std::string& message);

}  // namespace svc::zeebe
