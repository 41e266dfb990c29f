// What the flow targets share: the platform stand-in that answers the
// look-ups, and the test that keeps inputs away from the script engine.
#pragma once

#include <string_view>
#include <vector>

#include "app/tools/internal/recorded_platform.h"
#include "service/flow/placeholders.h"
#include "service/json/json.h"

namespace fuzz {

// A few records for the look-ups to find: a system variable whose value
// holds a placeholder, and one node, user, model and department.
inline app::tools::PlatformRecords Records() {
  using svc::json::Value;
  app::tools::PlatformRecords r;
  r.SystemVariables.push_back(Value::parse(R"({"uid":"sv","type":"string","value":"${a}"})"));
  r.SystemVariables.push_back(Value::parse(R"({"uid":"num","type":"number","value":{"x":[1,2.5]}})"));
  r.Nodes.emplace("n1", Value::parse(R"({"label":"Pump","v":{"x":[1,2]},"id":"n1"})"));
  r.Users.emplace("u1", Value::parse(R"({"name":"Ann"})"));
  r.Models.emplace("m1", Value::parse(R"({"name":"Model","props":[{"k":"${a}"}]})"));
  r.Departments.emplace("d1", Value::parse(R"({"name":"Ops"})"));
  return r;
}

// True when some string of the configuration holds a script fragment that
// names a variable: the only fragments that reach the script engine. The
// targets skip those; the engine has fuzzing of its own to need, not ours.
inline bool RunsScript(const svc::json::Value& config) {
  std::vector<const svc::json::Value*> stack{&config};
  while (!stack.empty()) {
    const svc::json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_structured()) {
      for (const auto& item : *v) stack.push_back(&item);
      continue;
    }
    if (!v->is_string()) continue;
    const std::string& s = v->get_ref<const std::string&>();
    for (const svc::flow::Pattern* p : {&svc::flow::RegScripts, &svc::flow::RegJS}) {
      for (std::string_view m : p->FindAll(s)) {
        const std::string_view inner = p->Trim(m);
        if (!svc::flow::Reg.FindAll(inner).empty() || !svc::flow::RegTemplate.FindAll(inner).empty()) return true;
      }
    }
  }
  return false;
}

}  // namespace fuzz
