// The platform API client: authenticated HTTP access to the platform's REST
// services with one service token per project.
//
// Every call takes the caller's context (its deadline, when it has one, also
// bounds the request), the caller's header map, which comes back filled in
// ("x-request-project", the default headers, "Authorization"), and mostly a
// destination for a JSON reply. No error from a plain form means a reply
// status from 200 to 204 and, for a JSON reply, the destination holding it.
// Otherwise the error's text is the trimmed reply body (the status is the
// error's Code()), a token failure ("redis: nil" when no token is stored,
// "token查询错误: " or "token解析错误: " followed by the cause) or the HTTP
// layer's error. Tokens never appear in an error text.
//
// The client is shared by every job thread. Its only lock guards the token
// cache; everything else runs in the caller's thread. Each call must get its
// own header map.
//
// The resource endpoints come in families that share six member shapes
// (find by query, find by id, save, delete, update, replace); each family is
// one row of the table below plus the members that leave the shapes.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "service/api/address.h"
#include "service/api/options.h"
#include "service/api/types.h"
#include "service/context/context.h"
#include "service/redisdb/client.h"

namespace svc::api {

enum class Method { Get, Post, Put, Patch, Delete };

// A resource family: the service its records live on and its base path.
struct Family {
  api::Service Service;
  std::string_view Base;
};

inline constexpr Family kEventFamily{Service::Event, "event/event"};
inline constexpr Family kHandlerFamily{Service::Event, "event/eventHandler"};
inline constexpr Family kModelFamily{Service::Core, "core/model"};
inline constexpr Family kNodeFamily{Service::Core, "core/node"};
inline constexpr Family kSettingFamily{Service::Core, "core/setting"};
inline constexpr Family kTableFamily{Service::Ext, "ext/table"};
inline constexpr Family kUserFamily{Service::Core, "core/user"};
inline constexpr Family kWarnFamily{Service::Warning, "warning/warning"};
inline constexpr Family kGatewayFamily{Service::Gateway, "gateway/gateway"};
inline constexpr Family kLogFamily{Service::Core, "core/log"};
inline constexpr Family kFlowFamily{Service::Flow, "flow/flow"};
inline constexpr Family kSystemVariableFamily{Service::Core, "core/systemVariable"};
inline constexpr Family kDepartmentFamily{Service::Core, "core/department"};
inline constexpr Family kFlowTaskFamily{Service::Flow, "flow/flowTask"};

// The six member shapes.
enum class Shape { FindQuery, FindById, Save, DelById, UpdateById, ReplaceById };

// The members of one shape, generated for family X from its Family row.
#define SVC_API_FIND_QUERY(X, fam)                                                              \
  Status Find##X##Query(const Context& ctx, Headers& headers, const Data& query, Dest result) { \
    return Member(ctx, fam, Shape::FindQuery, headers, {}, &query, {}, {}, result);             \
  }
#define SVC_API_FIND_BY_ID(X, fam)                                                               \
  Status Find##X##ById(const Context& ctx, Headers& headers, std::string_view id, Dest result) { \
    return Member(ctx, fam, Shape::FindById, headers, id, nullptr, {}, {}, result);              \
  }
#define SVC_API_SAVE(X, fam)                                                            \
  Status Save##X(const Context& ctx, Headers& headers, const Data& data, Dest result) { \
    return Member(ctx, fam, Shape::Save, headers, {}, nullptr, data, {}, result);       \
  }
#define SVC_API_DEL_BY_ID(X, fam)                                                               \
  Status Del##X##ById(const Context& ctx, Headers& headers, std::string_view id, Dest result) { \
    return Member(ctx, fam, Shape::DelById, headers, id, nullptr, {}, {}, result);              \
  }
#define SVC_API_UPDATE_BY_ID(X, fam)                                                                                 \
  Status Update##X##ById(const Context& ctx, Headers& headers, std::string_view id, const Data& data, Dest result) { \
    return Member(ctx, fam, Shape::UpdateById, headers, id, nullptr, data, {}, result);                              \
  }
#define SVC_API_REPLACE_BY_ID(X, fam)                                                                                 \
  Status Replace##X##ById(const Context& ctx, Headers& headers, std::string_view id, const Data& data, Dest result) { \
    return Member(ctx, fam, Shape::ReplaceById, headers, id, nullptr, data, {}, result);                              \
  }
#define SVC_API_FAMILY(X, fam) \
  SVC_API_FIND_QUERY(X, fam)   \
  SVC_API_FIND_BY_ID(X, fam)   \
  SVC_API_SAVE(X, fam)         \
  SVC_API_DEL_BY_ID(X, fam)    \
  SVC_API_UPDATE_BY_ID(X, fam) \
  SVC_API_REPLACE_BY_ID(X, fam)

class Client {
 public:
  virtual ~Client() = default;

  // The project's token: cached while at least 5 seconds of its life remain,
  // else read from Redis (hash "authToken", field `project`) and cached.
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // The address of `path` on service `s` under this client's settings.
  virtual Url Address(Service s, std::string path, const Params& params = {}) const = 0;

  // ---- Request primitives ------------------------------------------------
  // Plain forms judge the status (200-204 is success). Resp forms return the
  // reply whatever its status; they fail only when no reply came (token,
  // body encoding, transport) or when a JSON reply does not decode, and
  // then the error's Code() is the reply's status.
  virtual Status Get(const Context& ctx, const Url& url, Headers& headers, Dest result) = 0;
  virtual Result<Response> GetResp(const Context& ctx, const Url& url, Headers& headers, Dest result) = 0;
  virtual Status Post(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) = 0;
  virtual Result<Response> PostResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                    Dest result) = 0;
  virtual Status Put(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) = 0;
  virtual Result<Response> PutResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                   Dest result) = 0;
  virtual Status Patch(const Context& ctx, const Url& url, Headers& headers, const Data& data, Dest result) = 0;
  virtual Result<Response> PatchResp(const Context& ctx, const Url& url, Headers& headers, const Data& data,
                                     Dest result) = 0;
  virtual Status Delete(const Context& ctx, const Url& url, Headers& headers, Dest result) = 0;
  virtual Result<Response> DeleteResp(const Context& ctx, const Url& url, Headers& headers, Dest result) = 0;

  // ---- Data and command endpoints -----------------------------------------
  Status GetLatest(const Context& ctx, Headers& headers, const Data& query, Dest result);
  Status PostLatest(const Context& ctx, Headers& headers, const Data& query, Dest result);
  Status GetQuery(const Context& ctx, Headers& headers, const Data& query, Dest result);
  Status PostQuery(const Context& ctx, Headers& headers, const Data& query, Dest result);
  Status ChangeCommand(const Context& ctx, Headers& headers, std::string_view id, const Data& data, Dest result);
  Status BatchCommand(const Context& ctx, Headers& headers, const Data& data, Dest result);

  // The driver's configuration bytes; only status 200 succeeds, anything
  // else is "请求状态:<status>,响应:<trimmed body>" with the status as the
  // error's Code(). The default headers win over the caller's.
  virtual Result<std::string> DriverConfig(const Context& ctx, Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) = 0;
  // Projects, authorised with the token of "baseToken"; `timeout` (zero or
  // less: none) replaces the configured one. Succeeds with a reply of status
  // 200; with no stored base token, nothing is sent and the result is a
  // Response of status 200 and nothing else. Every failure carries a code:
  // the reply's status for another status (the text is the trimmed body),
  // 400 for a query that does not encode or a token failure, 500 for the
  // exchange or the decoding failing.
  virtual Result<Response> FindProjectQuery(const Context& ctx, Headers& headers, std::chrono::milliseconds timeout,
                                            const Data& query, Dest result) = 0;
  // One flow task: succeeds with a reply of status 200 to 204. A failure's
  // code is the reply's status for another status (the text is the trimmed
  // body), else 400 (token, exchange, decoding).
  virtual Result<Response> FindFlowTaskById(const Context& ctx, Headers& headers, std::string_view id, Dest result) = 0;
  // A POST to the data-source service's operation `opName`, passed through
  // undecoded; a status of 400 or above is an error (the trimmed body, with
  // the status as Code()).
  virtual Result<Response> DataSourceProxy(const Context& ctx, Headers& headers, std::string_view opName,
                                           const Data& data) = 0;

  // ---- Resource endpoints ---------------------------------------------------
  SVC_API_FAMILY(Event, kEventFamily)
  SVC_API_FAMILY(Handler, kHandlerFamily)
  SVC_API_FAMILY(Model, kModelFamily)
  SVC_API_FAMILY(Table, kTableFamily)
  SVC_API_FAMILY(User, kUserFamily)
  SVC_API_FAMILY(Gateway, kGatewayFamily)
  SVC_API_FAMILY(Log, kLogFamily)
  SVC_API_FAMILY(Flow, kFlowFamily)
  SVC_API_FAMILY(SystemVariable, kSystemVariableFamily)

  SVC_API_FIND_QUERY(Node, kNodeFamily)
  SVC_API_SAVE(Node, kNodeFamily)
  SVC_API_DEL_BY_ID(Node, kNodeFamily)
  SVC_API_UPDATE_BY_ID(Node, kNodeFamily)
  SVC_API_REPLACE_BY_ID(Node, kNodeFamily)
  // GET "core/node/_id/{id}".
  Status FindNodeById(const Context& ctx, Headers& headers, std::string_view id, Dest result);
  // GET "core/node/tag/{id}".
  Status FindTagsById(const Context& ctx, Headers& headers, std::string_view id, Dest result);

  SVC_API_FIND_QUERY(Setting, kSettingFamily)
  SVC_API_FIND_BY_ID(Setting, kSettingFamily)
  SVC_API_SAVE(Setting, kSettingFamily)
  SVC_API_DEL_BY_ID(Setting, kSettingFamily)
  // The settings are one record: these two address "core/setting" itself.
  Status UpdateSettingById(const Context& ctx, Headers& headers, const Data& data, Dest result);
  Status ReplaceSettingById(const Context& ctx, Headers& headers, const Data& data, Dest result);

  // GET "gateway/gateway/type/{typeName}".
  Status FindGatewayByType(const Context& ctx, Headers& headers, std::string_view typeName, Dest result);

  SVC_API_FIND_BY_ID(Department, kDepartmentFamily)

  SVC_API_FIND_QUERY(FlowTask, kFlowTaskFamily)
  SVC_API_SAVE(FlowTask, kFlowTaskFamily)
  SVC_API_DEL_BY_ID(FlowTask, kFlowTaskFamily)
  SVC_API_UPDATE_BY_ID(FlowTask, kFlowTaskFamily)
  SVC_API_REPLACE_BY_ID(FlowTask, kFlowTaskFamily)

  // The warning family: the six shapes with the URL parameter "archive".
  Status FindWarnQuery(const Context& ctx, Headers& headers, bool archive, const Data& query, Dest result);
  Status FindWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, Dest result);
  Status SaveWarn(const Context& ctx, Headers& headers, const Data& data, bool archive, Dest result);
  Status DelWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, Dest result);
  Status UpdateWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, const Data& data,
                        Dest result);
  Status ReplaceWarnById(const Context& ctx, Headers& headers, std::string_view id, bool archive, const Data& data,
                         Dest result);

  // The records of one work table (ext service). "many" follows the table
  // name for saving but precedes it for updating and deleting.
  Status FindExtQuery(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query, Dest result);
  Status FindExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                     Dest result);
  Status SaveExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& data, Dest result);
  Status SaveManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& data, Dest result);
  Status DelExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id, Dest result);
  // `tableName` may be any JSON value: text goes in as it is, other values in
  // their JSON text.
  Status DelExtAll(const Context& ctx, Headers& headers, const json::Value& tableName, Dest result);
  Status UpdateExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                       const Data& data, Dest result);
  Status UpdateManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query,
                       const Data& data, Dest result);
  Status DelManyExt(const Context& ctx, Headers& headers, std::string_view tableName, const Data& query, Dest result);
  Status ReplaceExtById(const Context& ctx, Headers& headers, std::string_view tableName, std::string_view id,
                        const Data& data, Dest result);

 protected:
  // One member of a family in the given shape; `extra` joins the URL
  // parameters.
  Status Member(const Context& ctx, const Family& fam, Shape shape, Headers& headers, std::string_view id,
                const Data* query, const Data& body, Params extra, Dest result);

  // The common thin endpoint: fill `pattern` with the escaped `values`, add
  // "query" (the JSON text of *query) to `params` when a query is given (its
  // encoding failing before anything else), and call the primitive of
  // `method`.
  Status Request(const Context& ctx, Method method, Service s, std::string_view pattern,
                 std::initializer_list<std::string_view> values, Headers& headers, const Data* query, Params params,
                 const Data& body, Dest result);
};

#undef SVC_API_FIND_QUERY
#undef SVC_API_FIND_BY_ID
#undef SVC_API_SAVE
#undef SVC_API_DEL_BY_ID
#undef SVC_API_UPDATE_BY_ID
#undef SVC_API_REPLACE_BY_ID
#undef SVC_API_FAMILY

// The client over `cli` (shared with the rest of the process) and `opts` with
// its defaults applied. Default headers: "Content-Type" "application/json",
// "Request-Type" "service".
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, const Options& opts);

}  // namespace svc::api
