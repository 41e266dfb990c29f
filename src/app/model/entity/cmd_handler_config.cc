/*
 * Converts the command step records to and from JSON by passing a visitor along a chain of key and
 * field pairs. For writing, Members holds each record's chain and is run with a TreeBuilder for
 * ToJson or a MemberWriter for WriteJson. For reading, each FromJson spells out its own chain over
 * a MemberReader, so a new field has to be added in both places.
 */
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
  // Starts as success, which lets the first read run; once it holds an error, later calls in the
  // chain leave their fields untouched.
  Status st;
  template <class T>
  MemberReader& operator()(std::string_view key, T& field) {
    if (st) st = ReadMember(v, key, field);
    return *this;
  }
};

// Each record's members in the order they are written; both ways of writing
// (the tree ToJson gives and the text WriteJson gives) take them from here,
// so they cannot disagree.
template <class Out>
Out& Members(Out& o, const GeneralIDName& v) {
  return o("id", v.ID)("name", v.Name);
}

template <class Out>
Out& Members(Out& o, const Command& v) {
  return o("name", v.Name)("nodeId", v.NodeID)("modelId", v.ModelID)("type", v.Type)("retry", v.Retry)(
      "params", v.Params)("paramsScript", v.ParamsScript);
}

template <class Out>
Out& Members(Out& o, const ElectronicSignature& v) {
  return o("username", v.Username)("authorizer", v.Authorizer)("causeDescription", v.CauseDescription);
}

template <class Out>
Out& Members(Out& o, const CmdHandlerConfig& v) {
  // The calls run from left to right, so the chain order is the order in which both writers see
  // the members: "model" first, "signature" last.
  return o("model", v.Model)("node", v.Nodes)("commandType", v.CommandType)("name", v.Name)("params", v.Params)(
      "nodeIds", v.NodeIds)("query", v.Query)("type", v.Type)("command", v.Command)("signature", v.Signature);
}

// Builds the tree of a record.
struct TreeBuilder {
  Ordered tree = Ordered::object();
  template <class T>
  TreeBuilder& operator()(std::string_view key, const T& field) {
    tree[std::string(key)] = ToOrdered(field);
    return *this;
  }
};

template <class T>
Ordered Tree(const T& v) {
  TreeBuilder b;
  Members(b, v);
  // The move is needed because a member of a local is not moved implicitly; without it the whole
  // tree would be copied.
  return std::move(b.tree);
}

template <class T>
Status Text(std::string& out, const T& v, int depth) {
  svc::json::MemberWriter w(out, depth);
  // Members returns the writer it was given, so Close runs after the last member and its Status is
  // what the caller gets.
  return Members(w, v).Close();
}

}  // namespace

Ordered ToJson(const GeneralIDName& v) { return Tree(v); }
Ordered ToJson(const Command& v) { return Tree(v); }
Ordered ToJson(const ElectronicSignature& v) { return Tree(v); }
Ordered ToJson(const CmdHandlerConfig& v) { return Tree(v); }

Status WriteJson(std::string& out, const GeneralIDName& v, int depth) { return Text(out, v, depth); }
Status WriteJson(std::string& out, const Command& v, int depth) { return Text(out, v, depth); }
Status WriteJson(std::string& out, const ElectronicSignature& v, int depth) { return Text(out, v, depth); }
Status WriteJson(std::string& out, const CmdHandlerConfig& v, int depth) { return Text(out, v, depth); }

// The chain yields a reference to the temporary reader; st is copied out before that temporary
// ends with the statement.
Status FromJson(const Value& v, GeneralIDName& out) { return MemberReader{v, {}}("id", out.ID)("name", out.Name).st; }

// An error at "type" leaves name, nodeId and modelId already processed and the later fields as
// they were, so out must not be taken as complete after a failure.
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
