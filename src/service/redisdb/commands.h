// The Client operations, written once over an Executor: each sends the Redis
// command of its name with the arguments unchanged and turns the reply into
// the typed Reply. A server error reply becomes the reply's error with the
// server's text; a missing key or field in GET/HGET becomes Nil.
#pragma once

#include <memory>
#include <vector>

#include "service/redisdb/client.h"
#include "service/redisdb/executor.h"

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

class CommandClient : public Client {
 public:
  Reply<std::string> Get(const Context& ctx, const std::string& key) override;
  Reply<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  Reply<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                       const std::vector<std::string>& fields) override;
  Reply<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override;
  Reply<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  Reply<std::string> Set(const Context& ctx, const std::string& key, const std::string& value,
                         Duration expiration) override;
  Reply<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Reply<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  Reply<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                     const std::string& value) override;
  Reply<bool> SetNX(const Context& ctx, const std::string& key, const std::string& value,
                    Duration expiration) override;
  Reply<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override;
  Reply<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  std::unique_ptr<redisdb::Pipeline> TxPipeline() override;
  std::unique_ptr<redisdb::Pipeline> Pipeline() override;

 protected:
  virtual std::shared_ptr<Executor> executor() const = 0;
};

}  // namespace svc::redisdb
