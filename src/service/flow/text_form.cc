/*
 * Renders numbers and JSON trees as text for people. ReadableValue starts AppendReadable at depth
 * 0, and each map or list hands its items back to it one level deeper, all appending to one
 * string.
 */
#include "service/flow/text_form.h"

#include <charconv>
#include <cmath>

#include "service/base/readable.h"

namespace svc::flow {

std::string PlainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Large enough for 309 digits before the point at the top of the range, and for more than 320
  // places after it near zero.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

namespace {

void AppendReadable(std::string& out, const json::Value& v, int depth) {
  // Bounds the recursion: a value at depth kMaxDepth is still written, a deeper one becomes "...".
  if (depth > json::kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::object:
      base::AppendMapText(out, v.items(),
                          [depth](std::string& o, const json::Value& item) { AppendReadable(o, item, depth + 1); });
      break;
    case json::Value::value_t::array:
      base::AppendListText(out, v,
                           [depth](std::string& o, const json::Value& item) { AppendReadable(o, item, depth + 1); });
      break;
    default: {
      double d = v.get<double>();
      // Large and tiny magnitudes read better with an exponent in logs.
      if (d != 0 && (std::fabs(d) >= 1e21 || std::fabs(d) < 1e-4)) {
        // 0.00005 comes out as "5e-05", while 0.0001 stays plain. Without the zero test above, 0
        // would read "0e+00".
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        out.append(buf, ec == std::errc() ? end : buf);
      } else {
        out += PlainNumber(d);
      }
    }
  }
}

}  // namespace

std::string ReadableValue(const json::Value& v) {
  std::string out;
  AppendReadable(out, v, 0);
  return out;
}

}  // namespace svc::flow
