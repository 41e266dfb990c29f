// The primitive document operations every data access is built on. Each
// works on a Collection handle (database and collection names on the shared
// client), borrows a pooled connection for its duration and returns the
// driver's error text unchanged; none of them logs.
//
// Documents leave the store with "_id" read as "id" (ConvertKeyUnderlineID);
// SaveOne writes a top-level "id" as "_id" (ConvertKeyID); the other writes
// send their documents as given. Thread-safe as the Client is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/mongodb/client.h"
#include "service/mongodb/document.h"

namespace svc::mongodb {

// FindByID found nothing; compare with Is().
extern const errors::Error ErrNoDocuments;

// A cheap view naming one collection on the shared client.
class Collection {
 public:
  Collection(std::shared_ptr<Client> client, std::string database, std::string name)
      : client_(std::move(client)), database_(std::move(database)), name_(std::move(name)) {}
  const std::shared_ptr<Client>& SharedClient() const { return client_; }
  const std::string& Database() const { return database_; }
  const std::string& Name() const { return name_; }

 private:
  std::shared_ptr<Client> client_;
  std::string database_;
  std::string name_;
};

struct InsertOneResult {
  Value InsertedID;
};

struct InsertManyResult {
  std::vector<Value> InsertedIDs;
};

struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  Value UpsertedID;  // null unless a document was upserted
};

struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<Array> ArrayFilters;
};

// Aggregates with allowDiskUse; on success the result list is replaced by
// the documents read, keys normalised. Left untouched on failure.
errors::Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                            const Array& pipeline);
// The document whose _id is the text id; ErrNoDocuments (result untouched)
// when there is none.
errors::Status FindByID(const Context& ctx, const Collection& coll, Document& result, std::string_view id);
// The number of documents the pipeline yields, counted with a trailing
// {"$count": "count"} on a copy; 0 when it yields none.
errors::Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline);
// Inserts doc after ConvertKeyID (applied to the caller's document). A
// document without "_id" is sent with a new object identifier.
errors::Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Document& doc);
// Inserts the documents in order, unconverted; stops at the first failure.
errors::Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll,
                                            const std::vector<Document>& docs);
errors::Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, std::string_view id,
                                        const Document& fields);
errors::Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, std::string_view id);
errors::Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Document& filter);
errors::Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Document& fields);
errors::Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, std::string_view id,
                                         const Document& doc);
// The update document goes as given: it carries its own operators.
errors::Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Document& conditions,
                                        const Document& update);
errors::Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& filter,
                                                  const Document& update, const UpdateOptions& options);

}  // namespace svc::mongodb
