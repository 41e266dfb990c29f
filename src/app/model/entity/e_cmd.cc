/*
 * Maps the command step records to and from JSON trees, with one ToJson and one FromJson per
 * record. Writing assigns the keys one after another and hands optional fields to ToOrdered;
 * reading wraps each ReadMember in a lambda and lets ReadAll run them until one fails. The two
 * directions list their keys separately, so a renamed key has to change in both.
 */
#include "app/model/entity/e_cmd.h"

namespace app::entity {

using svc::json::Ordered;
using svc::json::ReadMember;
using svc::json::Status;
using svc::json::ToOrdered;
using svc::json::Value;

namespace {

// Reads every listed member in turn and stops at the first error.
template <class... Steps>
Status ReadAll(Steps&&... steps) {
  // The comma fold below calls the steps from left to right; its 0 gives both branches of the
  // conditional the same type. If the second of three steps fails, the third is not called and the
  // second's error is returned. The steps are lambdas because plain ReadMember arguments would all
  // be evaluated before this body runs.
  Status st;
  ((st ? (st = steps(), 0) : 0), ...);
  return st;
}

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
  // Held as a double, which is exact for whole numbers up to 2^53.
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
  // Command and Signature are not optional, so they are objects even when nothing was set: a
  // default Command has empty texts, retry 0 and null params.
  o["command"] = ToJson(v.Command);
  o["signature"] = ToJson(v.Signature);
  return o;
}

Status FromJson(const Value& v, GeneralIDName& out) {
  return ReadAll([&] { return ReadMember(v, "id", out.ID); }, [&] { return ReadMember(v, "name", out.Name); });
}

// If "retry" is rejected, the four members before it have been processed, while params and
// paramsScript keep their old values.
Status FromJson(const Value& v, Command& out) {
  return ReadAll([&] { return ReadMember(v, "name", out.Name); }, [&] { return ReadMember(v, "nodeId", out.NodeID); },
                 [&] { return ReadMember(v, "modelId", out.ModelID); }, [&] { return ReadMember(v, "type", out.Type); },
                 [&] { return ReadMember(v, "retry", out.Retry); }, [&] { return ReadMember(v, "params", out.Params); },
                 [&] { return ReadMember(v, "paramsScript", out.ParamsScript); });
}

Status FromJson(const Value& v, ElectronicSignature& out) {
  return ReadAll([&] { return ReadMember(v, "username", out.Username); },
                 [&] { return ReadMember(v, "authorizer", out.Authorizer); },
                 [&] { return ReadMember(v, "causeDescription", out.CauseDescription); });
}

Status FromJson(const Value& v, CmdHandlerConfig& out) {
  return ReadAll([&] { return ReadMember(v, "model", out.Model); }, [&] { return ReadMember(v, "node", out.Nodes); },
                 [&] { return ReadMember(v, "commandType", out.CommandType); },
                 [&] { return ReadMember(v, "name", out.Name); }, [&] { return ReadMember(v, "params", out.Params); },
                 [&] { return ReadMember(v, "nodeIds", out.NodeIds); }, [&] { return ReadMember(v, "query", out.Query); },
                 [&] { return ReadMember(v, "type", out.Type); }, [&] { return ReadMember(v, "command", out.Command); },
                 [&] { return ReadMember(v, "signature", out.Signature); });
}

}  // namespace app::entity
