// The node configuration of a system command step, as the driver service
// receives it. Every field is always written: an absent list, map or record
// as null, an absent text as "", an absent number as 0. Reading follows the
// codec's record rules (exact, then case-insensitive member names; unknown
// members dropped; values converted to the field types or rejected).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/json/json.h"

namespace app::entity {

using JsonMap = std::map<std::string, svc::json::Value>;

struct GeneralIDName {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct Command {
  std::string Name;               // "name"
  std::string NodeID;             // "nodeId"
  std::string ModelID;            // "modelId"
  std::string Type;               // "type"
  int64_t Retry = 0;              // "retry"
  std::optional<JsonMap> Params;  // "params"
  std::string ParamsScript;       // "paramsScript"
};

struct ElectronicSignature {
  std::string Username;                                // "username"
  std::optional<std::vector<std::string>> Authorizer;  // "authorizer"
  std::string CauseDescription;                        // "causeDescription"
};

struct CmdHandlerConfig {
  std::optional<GeneralIDName> Model;               // "model"
  std::optional<std::vector<GeneralIDName>> Nodes;  // "node" (a list, despite the key)
  std::string CommandType;                          // "commandType"
  std::string Name;                                 // "name"
  std::optional<JsonMap> Params;                    // "params"
  std::optional<std::vector<std::string>> NodeIds;  // "nodeIds"
  std::string Query;                                // "query"
  std::string Type;                                 // "type"
  entity::Command Command;                          // "command"
  ElectronicSignature Signature;                    // "signature"
};

svc::json::Ordered ToJson(const GeneralIDName& v);
svc::json::Ordered ToJson(const Command& v);
svc::json::Ordered ToJson(const ElectronicSignature& v);
svc::json::Ordered ToJson(const CmdHandlerConfig& v);

// The text Marshal(ToJson(v)) gives, written without the tree (the request
// body of every command).
svc::json::Status WriteJson(std::string& out, const GeneralIDName& v, int depth);
svc::json::Status WriteJson(std::string& out, const Command& v, int depth);
svc::json::Status WriteJson(std::string& out, const ElectronicSignature& v, int depth);
svc::json::Status WriteJson(std::string& out, const CmdHandlerConfig& v, int depth);

svc::json::Status FromJson(const svc::json::Value& v, GeneralIDName& out);
svc::json::Status FromJson(const svc::json::Value& v, Command& out);
svc::json::Status FromJson(const svc::json::Value& v, ElectronicSignature& out);
svc::json::Status FromJson(const svc::json::Value& v, CmdHandlerConfig& out);

}  // namespace app::entity
