#include "app/model/entity/cmd_handler_config.h"

namespace app::entity {

using svc::json::Ordered;
using svc::json::ReadMember;
using svc::json::Status;
using svc::json::ToOrdered;
using svc::json::Value;

namespace {

// Reads members in turn into `st`, stopping at the first error.
struct MemberReader {
  const Value& v;
  Status st;
  template <class T>
  MemberReader& operator()(std::string_view key, T& field) {
    if (st) st = ReadMember(v, key, field);
    return *this;
  }
};

}  // namespace

Ordered ToJson(const GeneralIDName& v) {
  Ordered o = Ordered::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  return o;
}

Ordered ToJson(const Command& v) {
  Ordered o = Ordered::object();
  o["name"] = v.Name;
  o["nodeId"] = v.NodeID;
  o["modelId"] = v.ModelID;
  o["type"] = v.Type;
  o["retry"] = static_cast<double>(v.Retry);
  o["params"] = ToOrdered(v.Params);
  o["paramsScript"] = v.ParamsScript;
  return o;
}

Ordered ToJson(const ElectronicSignature& v) {
  Ordered o = Ordered::object();
  o["username"] = v.Username;
  o["authorizer"] = ToOrdered(v.Authorizer);
  o["causeDescription"] = v.CauseDescription;
  return o;
}

Ordered ToJson(const CmdHandlerConfig& v) {
  Ordered o = Ordered::object();
  o["model"] = ToOrdered(v.Model);
  o["node"] = ToOrdered(v.Nodes);
  o["commandType"] = v.CommandType;
  o["name"] = v.Name;
  o["params"] = ToOrdered(v.Params);
  o["nodeIds"] = ToOrdered(v.NodeIds);
  o["query"] = v.Query;
  o["type"] = v.Type;
  o["command"] = ToJson(v.Command);
  o["signature"] = ToJson(v.Signature);
  return o;
}

Status FromJson(const Value& v, GeneralIDName& out) { return MemberReader{v, {}}("id", out.ID)("name", out.Name).st; }

Status FromJson(const Value& v, Command& out) {
  return MemberReader{v, {}}("name", out.Name)("nodeId", out.NodeID)("modelId", out.ModelID)("type", out.Type)(
             "retry", out.Retry)("params", out.Params)("paramsScript", out.ParamsScript)
      .st;
}

Status FromJson(const Value& v, ElectronicSignature& out) {
  return MemberReader{v, {}}("username", out.Username)("authorizer", out.Authorizer)("causeDescription",
                                                                                     out.CauseDescription)
      .st;
}

Status FromJson(const Value& v, CmdHandlerConfig& out) {
  return MemberReader{v, {}}("model", out.Model)("node", out.Nodes)("commandType", out.CommandType)("name", out.Name)(
             "params", out.Params)("nodeIds", out.NodeIds)("query", out.Query)("type", out.Type)(
             "command", out.Command)("signature", out.Signature)
      .st;
}

}  // namespace app::entity
