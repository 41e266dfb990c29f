/*
 * Runs reads and writes on a collection through the MongoDB C driver. Each call checks the
 * context, converts its documents to BSON, borrows a connection for the command and turns the
 * reply, or the driver's error text, into a result. Updates and replacements share RunUpdate and
 * deletions share RunDelete, so their public functions just choose filter, update and options.
 * Driver objects sit in local owners whose order of declaration matters: a cursor is destroyed
 * before its collection handle, and that before the connection goes back.
 */
#include "service/mongodb/operations.h"

#include <chrono>

#include "service/mongodb/internal/keys.h"

namespace svc::mongodb {

const errors::Error ErrNoDocuments = errors::Error::Sentinel("mongo: no documents in result");

namespace {

// A borrowed connection and one collection handle on it, both given back
// when destroyed.
class CollectionHandle {
 public:
  // conn_ is declared ahead of coll_ because the collection is made from the connection. The
  // destructor body runs before the members are destroyed, so the connection is given back after
  // the collection handle is gone.
  explicit CollectionHandle(const Collection& c)
      : conn_(c.SharedClient()->Acquire()),
        coll_(mongoc_client_get_collection(conn_.get(), c.Database().c_str(), c.Name().c_str())) {}
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  ~CollectionHandle() { mongoc_collection_destroy(coll_); }
  mongoc_collection_t* get() const { return coll_; }

 private:
  PooledConnection conn_;
  mongoc_collection_t* coll_;
};

// Owns one driver cursor.
class Cursor {
 public:
  // Takes ownership. Declare it after the CollectionHandle it reads through, so that it is
  // destroyed first.
  explicit Cursor(mongoc_cursor_t* cursor) : c_(cursor) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { mongoc_cursor_destroy(c_); }
  mongoc_cursor_t* get() const { return c_; }

 private:
  mongoc_cursor_t* c_;
};

// The driver cannot be interrupted once a command is on the wire, so a
// finished context stops an operation before it is sent, and a deadline
// bounds reads on the server through maxTimeMS.
errors::Status CheckContext(const Context& ctx) {
  // A context both cancelled and expired reports the cancellation.
  if (ctx.Cancelled()) return errors::Fail("context canceled");
  if (ctx.Expired()) return errors::Fail("context deadline exceeded");
  return errors::Ok();
}

void AddMaxTime(const Context& ctx, Document& opts) {
  auto left = ctx.Remaining();
  if (!left) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  // The server takes a maxTimeMS of 0 as no limit, so at least 1 is sent: with 0.4 ms left the
  // cast truncates to 0 and 1 goes out, while 250.9 ms goes out as 250.
  opts.Set("maxTimeMS", static_cast<int64_t>(ms > 0 ? ms : 1));
}

// Keeps the message text alone; the driver's error domain and code do not reach the caller.
errors::Error DriverError(const bson_error_t& err) { return errors::Error(err.message); }

// A field that is absent or not a number counts as 0, which lets callers read a reply before they
// look at whether the command succeeded.
int64_t ReadCount(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
  return 0;
}

UpdateResult ReadUpdateResult(const bson_t& reply) {
  UpdateResult r;
  r.MatchedCount = ReadCount(reply, "matchedCount");
  r.ModifiedCount = ReadCount(reply, "modifiedCount");
  r.UpsertedCount = ReadCount(reply, "upsertedCount");
  bson_iter_t it;
  // The field is there after an upsert that inserted a document; otherwise UpsertedID keeps its
  // null.
  if (bson_iter_init_find(&it, &reply, "upsertedId")) r.UpsertedID = ReadValue(it);
  return r;
}

// Reads every document of the cursor, or the cursor's error.
errors::Result<std::vector<Document>> Drain(mongoc_cursor_t* cursor) {
  std::vector<Document> docs;
  // The driver owns what doc points to and may reuse it on the next step, so a document is
  // converted before the cursor moves on.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) docs.push_back(FromBson(*doc));
  // The loop stops the same way at the end of the data and on a failure. On a failure the
  // documents already read are dropped.
  bson_error_t err{};
  if (mongoc_cursor_error(cursor, &err)) return errors::Fail(DriverError(err));
  return docs;
}

enum class UpdateKind { One, Many, Replace };

errors::Result<UpdateResult> RunUpdate(const Context& ctx, const Collection& coll, UpdateKind kind,
                                       const Document& filter, const Document& update, const Document& opts) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  CollectionHandle h(coll);
  Bson f = ToBson(filter), u = ToBson(update), o = ToBson(opts);
  // The driver initialises reply on success and on failure alike. It is therefore read and
  // destroyed before ok is tested; returning on failure ahead of bson_destroy would leak it.
  bson_t reply;
  bson_error_t err{};
  bool ok = false;
  switch (kind) {
    case UpdateKind::One:
      ok = mongoc_collection_update_one(h.get(), f.get(), u.get(), o.get(), &reply, &err);
      break;
    case UpdateKind::Many:
      ok = mongoc_collection_update_many(h.get(), f.get(), u.get(), o.get(), &reply, &err);
      break;
    case UpdateKind::Replace:
      ok = mongoc_collection_replace_one(h.get(), f.get(), u.get(), o.get(), &reply, &err);
      break;
  }
  UpdateResult r = ReadUpdateResult(reply);
  bson_destroy(&reply);
  if (!ok) return errors::Fail(DriverError(err));
  return r;
}

// Finding no match is not an error: DeletedCount is then 0. The reply follows the same rule as in
// RunUpdate, read and destroyed before ok is tested.
errors::Result<DeleteResult> RunDelete(const Context& ctx, const Collection& coll, bool many, const Document& filter) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  CollectionHandle h(coll);
  Bson f = ToBson(filter);
  bson_t reply;
  bson_error_t err{};
  bool ok = many ? mongoc_collection_delete_many(h.get(), f.get(), nullptr, &reply, &err)
                 : mongoc_collection_delete_one(h.get(), f.get(), nullptr, &reply, &err);
  DeleteResult r{ReadCount(reply, "deletedCount")};
  bson_destroy(&reply);
  if (!ok) return errors::Fail(DriverError(err));
  return r;
}

// The id goes out as a BSON string, so it matches a string _id; an object identifier with the same
// hex text is a different value to the server.
Document IDFilter(std::string_view id) { return Document{{"_id", Value(id)}}; }

}  // namespace

errors::Status FindPipeline(const Context& ctx, const Collection& coll, std::vector<Document>& result,
                            const Array& pipeline) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  Document opts{{"allowDiskUse", true}};
  AddMaxTime(ctx, opts);
  CollectionHandle h(coll);
  Bson p = ToBson(Document{{"pipeline", pipeline}});
  Bson o = ToBson(opts);
  Cursor cursor(mongoc_collection_aggregate(h.get(), MONGOC_QUERY_NONE, p.get(), o.get(), nullptr));
  auto docs = Drain(cursor.get());
  if (!docs) return errors::Fail(docs.error());
  for (Document& d : *docs) ConvertKeyUnderlineID(d);
  result = std::move(*docs);
  return errors::Ok();
}

errors::Status FindByID(const Context& ctx, const Collection& coll, Document& result, std::string_view id) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  // One document is enough because _id is unique, and singleBatch lets the server close its cursor
  // with that reply.
  Document opts{{"limit", int64_t{1}}, {"singleBatch", true}};
  AddMaxTime(ctx, opts);
  CollectionHandle h(coll);
  Bson f = ToBson(IDFilter(id)), o = ToBson(opts);
  Cursor cursor(mongoc_collection_find_with_opts(h.get(), f.get(), o.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    Document d = FromBson(*doc);
    // ConvertKeyUnderlineID returns a reference to d itself, so the move takes over d's entries
    // instead of copying them.
    result = std::move(ConvertKeyUnderlineID(d));
    return errors::Ok();
  }
  bson_error_t err{};
  // mongoc_cursor_next returns false for a failure as well as for no match. Without this test a
  // lost connection would be reported as ErrNoDocuments.
  if (mongoc_cursor_error(cursor.get(), &err)) return errors::Fail(DriverError(err));
  return errors::Fail(ErrNoDocuments);
}

errors::Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const Array& pipeline) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  Array stages = pipeline;
  stages.push_back(Document{{"$count", "count"}});
  CollectionHandle h(coll);
  Bson p = ToBson(Document{{"pipeline", std::move(stages)}});
  Cursor cursor(mongoc_collection_aggregate(h.get(), MONGOC_QUERY_NONE, p.get(), nullptr, nullptr));
  const bson_t* doc = nullptr;
  std::optional<int64_t> count;
  while (!count && mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "count") || BSON_ITER_HOLDS_NULL(&it)) continue;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_INT32:
        count = bson_iter_int32(&it);
        break;
      case BSON_TYPE_INT64:
        count = bson_iter_int64(&it);
        break;
      case BSON_TYPE_DOUBLE: {
        double d = bson_iter_double(&it);
        // A whole double is accepted: 3.0 gives 3, while 2.5 comes back from the round trip as
        // 2.0, differs and is an error.
        if (d != static_cast<double>(static_cast<int64_t>(d))) {
          return errors::Fail("count: cannot decode a fractional double into an integer");
        }
        count = static_cast<int64_t>(d);
        break;
      }
      default:
        return errors::Fail("count: cannot decode a value of BSON type " + std::to_string(bson_iter_type(&it)) +
                            " into an integer");
    }
  }
  // $count sends no document for an empty input, so an unset count without a cursor error means 0.
  if (count) return *count;
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return errors::Fail(DriverError(err));
  return int64_t{0};
}

errors::Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, Document& doc) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  // Has to precede both ToBson and the search for "_id": a caller's "id" of "a1" is then sent and
  // reported as the "_id", and no new identifier is made.
  ConvertKeyID(doc);
  Bson b = ToBson(doc);
  InsertOneResult r;
  if (const Value* id = doc.Find("_id")) {
    r.InsertedID = *id;
  } else {
    // Sent with an identifier of our own making so that the result can name it.
    r.InsertedID = ObjectId::New();
    // Goes into the BSON alone; the caller's document does not gain the identifier and learns of
    // it through the result.
    AppendValue(b.get(), "_id", r.InsertedID);
  }
  CollectionHandle h(coll);
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_collection_insert_one(h.get(), b.get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) return errors::Fail(DriverError(err));
  return r;
}

errors::Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll,
                                            const std::vector<Document>& docs) {
  if (auto s = CheckContext(ctx); !s) return errors::Fail(s.error());
  if (docs.empty()) return errors::Fail("must provide at least one element in input slice");
  InsertManyResult r;
  std::vector<Bson> owned;
  // A plain array: bson_t's alignment attribute does not survive as a template argument.
  auto ptrs = std::make_unique<const bson_t*[]>(docs.size());
  owned.reserve(docs.size());
  for (const Document& d : docs) {
    owned.push_back(ToBson(d));
    // Looks for "_id" and nothing else: a document carrying just "id" keeps that field and gets a
    // new object identifier besides.
    if (const Value* id = d.Find("_id")) {
      r.InsertedIDs.push_back(*id);
    } else {
      r.InsertedIDs.push_back(ObjectId::New());
      AppendValue(owned.back().get(), "_id", r.InsertedIDs.back());
    }
    // Points at the bson_t the wrapper holds, not at the vector's element. owned must stay alive
    // until the insert returns.
    ptrs[owned.size() - 1] = owned.back().get();
  }
  CollectionHandle h(coll);
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_collection_insert_many(h.get(), ptrs.get(), docs.size(), nullptr, &reply, &err);
  bson_destroy(&reply);
  // Documents ahead of the failing one may already be stored, yet their identifiers are not
  // returned.
  if (!ok) return errors::Fail(DriverError(err));
  return r;
}

// Sets the given fields and leaves the document's others alone. An unknown id is not an error:
// MatchedCount is then 0.
errors::Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, std::string_view id,
                                        const Document& fields) {
  return RunUpdate(ctx, coll, UpdateKind::One, IDFilter(id), Document{{"$set", fields}}, Document());
}

errors::Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, std::string_view id) {
  return RunDelete(ctx, coll, false, IDFilter(id));
}

// An empty filter matches every document and so empties the collection.
errors::Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const Document& filter) {
  return RunDelete(ctx, coll, true, filter);
}

errors::Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const Document& fields) {
  return RunUpdate(ctx, coll, UpdateKind::Many, Document(), Document{{"$set", fields}}, Document());
}

// The stored document is replaced whole: fields that doc leaves out are gone, except _id, which
// the server keeps.
errors::Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, std::string_view id,
                                         const Document& doc) {
  return RunUpdate(ctx, coll, UpdateKind::Replace, IDFilter(id), doc, Document());
}

errors::Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const Document& conditions,
                                        const Document& update) {
  return RunUpdate(ctx, coll, UpdateKind::Many, conditions, update, Document());
}

errors::Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll, const Document& filter,
                                                  const Document& update, const UpdateOptions& options) {
  Document opts;
  // An option that is not set is left out, so the server's default applies; an explicit false is
  // sent.
  if (options.Upsert) opts.Set("upsert", *options.Upsert);
  if (options.ArrayFilters) opts.Set("arrayFilters", *options.ArrayFilters);
  return RunUpdate(ctx, coll, UpdateKind::Many, filter, update, opts);
}

}  // namespace svc::mongodb
