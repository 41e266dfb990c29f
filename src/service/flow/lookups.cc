#include "service/flow/lookups.h"

namespace svc::flow {

json::Ordered ToJson(const SystemVariable& v) {
  json::Ordered o = json::Ordered::object();
  o["uid"] = v.Uid;
  o["type"] = v.Type;
  o["value"] = json::ToOrdered(v.Value);
  return o;
}

json::Status FromJson(const json::Value& v, SystemVariable& out) {
  if (auto st = json::ReadMember(v, "uid", out.Uid); !st) return errors::Fail(st.error());
  if (auto st = json::ReadMember(v, "type", out.Type); !st) return errors::Fail(st.error());
  return json::ReadMember(v, "value", out.Value);
}

}  // namespace svc::flow
