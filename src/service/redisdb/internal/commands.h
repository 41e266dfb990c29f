// The Client operations, written once over an Executor: each sends the Redis
// command of its name with the arguments unchanged and turns the reply into
// the typed result. A server error reply becomes a failure with the server's
// text; a missing key or field in GET/HGET an empty optional.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "service/redisdb/client.h"
#include "service/redisdb/internal/executor.h"

namespace svc::redisdb {

// Commands queued by one caller, sent by Exec in one exchange (inside
// MULTI/EXEC for a transaction). Exec empties the queue.
class BatchPipeline final : public redisdb::Pipeline {
 public:
  BatchPipeline(std::shared_ptr<Executor> exec, bool tx) : exec_(std::move(exec)), tx_(tx) {}
  void Do(std::vector<std::string> args) override { queued_.push_back(std::move(args)); }
  errors::Result<std::vector<RawReply>> Exec(const Context& ctx) override;

 private:
  std::shared_ptr<Executor> exec_;
  bool tx_;
  std::vector<Command> queued_;
};

// Owns its executor's connections: closes them in Close() or, failing that,
// in its destructor. Pipelines share the executor and fail with ErrClosed
// once it is closed.
class CommandClient : public Client {
 public:
  explicit CommandClient(std::shared_ptr<Executor> exec) : exec_(std::move(exec)) {}
  ~CommandClient() override;
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  errors::Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override;
  errors::Result<std::optional<std::string>> HGet(const Context& ctx, const std::string& key,
                                                  const std::string& field) override;
  errors::Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) override;
  errors::Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  errors::Result<int64_t> HDel(const Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) override;
  errors::Result<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                                  Duration expiration) override;
  errors::Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  errors::Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  errors::Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) override;
  errors::Result<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                             Duration expiration) override;
  errors::Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
  errors::Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;
  void Close() override;

 private:
  void CloseExecutor();

  const std::shared_ptr<Executor> exec_;
  std::atomic<bool> closed_{false};
};

}  // namespace svc::redisdb
