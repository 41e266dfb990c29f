// The system command data access object: reads and writes system command
// records in the collection "report" of a database named per call; the
// "Any" forms (and the many-document writes) name the collection. Holds
// the shared clients; keeps no state of its own, safe for concurrent use.
//
// Errors keep the text of the store or the query translation and carry the
// call stack. The name and identifier checks are not atomic with the write
// that follows them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/model/dao/common.h"
#include "service/mongodb/client.h"
#include "service/redisdb/client.h"
#include "service/zeebe/client.h"

namespace app::model {

class Cmd {
 public:
  std::shared_ptr<svc::mongodb::Client> DB;
  std::shared_ptr<svc::redisdb::Client> RedisDB;
  std::shared_ptr<svc::zeebe::ZeebeClient> ZBClient;

  // id: the record being changed, empty when one is being created.
  Status CheckID(const Context& ctx, const std::string& dbName, const mongo::Document& doc,
                 const std::string& id) const;
  Status CheckName(const Context& ctx, const std::string& dbName, const mongo::Document& doc,
                   const std::string& id) const;

  Result<ListResult> Query(const Context& ctx, const std::string& dbName, mongo::Document query) const;
  Result<ListResult> QueryAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                              mongo::Document query) const;
  Result<ListResult> QueryLimit(const Context& ctx, const std::string& dbName, mongo::Document query) const;
  Result<ListResult> QueryLimitAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                   mongo::Document query) const;
  // Count: the number of documents read.
  Result<ListResult> FindPipeline(const Context& ctx, const std::string& dbName, const mongo::Array& pipeline) const;
  Result<ListResult> FindPipelineAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                     const mongo::Array& pipeline) const;
  // Count is always 0.
  Result<HandlerListResult> FindPipelineHandler(const Context& ctx, const std::string& dbName,
                                                const std::string& tableName, const mongo::Array& pipeline) const;
  Result<int64_t> FindCount(const Context& ctx, const mongo::Collection& c, const mongo::Array& pipeline) const;

  Result<mongo::Document> Get(const Context& ctx, const std::string& dbName, const std::string& id) const;
  Result<mongo::Document> GetAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                 const std::string& id) const;
  // doc gains the "_id" it is stored with.
  Status Create(const Context& ctx, const std::string& dbName, mongo::Document& doc) const;
  Status CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                   mongo::Document& doc) const;
  Status Update(const Context& ctx, const std::string& dbName, const std::string& id, const mongo::Document& doc) const;
  Status UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName, const std::string& id,
                   const mongo::Document& doc) const;
  Status UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                      const mongo::Document& doc) const;
  Status Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                 const mongo::Document& doc) const;
  Status ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName, const std::string& id,
                    const mongo::Document& doc) const;
  Status Delete(const Context& ctx, const std::string& dbName, const std::string& id) const;
  Status DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                   const std::string& id) const;
  Status DeleteMany(const Context& ctx, const std::string& dbName, const mongo::Document& condition) const;
  Status UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                    const mongo::Document& query, const mongo::Document& update) const;
  Status UpdateManyWithOption(const Context& ctx, const std::string& dbName, const std::string& tableName,
                              const mongo::Document& filter, const mongo::Document& update,
                              const mongo::UpdateOptions& options) const;
  // Inserted in order and as given: no key conversion, no stack attached.
  Result<mongo::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& dbName,
                                                         const std::string& tableName,
                                                         const std::vector<mongo::Document>& docs) const;

 private:
  mongo::Collection Table(const std::string& dbName, const std::string& tableName) const;
};

}  // namespace app::model
