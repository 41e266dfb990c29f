/*
 * Turns JSON values into unquoted plain text, which the engine writes out for a script's arguments
 * when tracing is on. FormatDefault brackets the list and sends each value through AppendDefault,
 * which starts AppendAt at depth 0. AppendAt writes scalars itself and passes arrays and objects
 * to shared helpers, with a callback that re-enters it one level deeper. All of them append to a
 * single output string.
 */
#include "service/script/internal/default_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "service/base/readable.h"

namespace svc::script {
namespace {

// Shortest round-trip digits, then %e when the decimal exponent is below -4
// or at least 6 (the precision used for the shortest form), else %f.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the conversion cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // to_chars writes no terminating null, so the exponent is copied into a string for atoi, which
  // accepts "+03" as 3.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (negative) out.push_back('-');
  // Tested after the sign is written, so negative zero gives -0.
  if (d == 0) {
    out.push_back('0');
    return;
  }
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  // 1500 has digits 15 and exponent 3, so two zeros pad it to four integer digits; 12.5 has digits
  // 125 and exponent 1, so the point goes after the second.
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out.push_back('.');
    out.append(digits, intDigits, std::string::npos);
  }
}

void AppendAt(std::string& out, const json::Value& v, int depth);

}  // namespace

void AppendDefault(std::string& out, const json::Value& v) { AppendAt(out, v, 0); }

namespace {

void AppendAt(std::string& out, const json::Value& v, int depth) {
  // Values deeper than any document the reader accepts are cut short rather
  // than risking the stack for a trace line.
  if (depth > json::kMaxDepth && (v.is_array() || v.is_object())) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      out += "<nil>";
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case json::Value::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case json::Value::value_t::string:
      // Appended without quotes or escapes, so the string "1" and the number 1 look alike.
      out += v.get_ref<const std::string&>();
      return;
    case json::Value::value_t::array:
      base::AppendListText(out, v, [depth](std::string& o, const json::Value& e) { AppendAt(o, e, depth + 1); });
      return;
    case json::Value::value_t::object:
      base::AppendMapText(out, v.items(), [depth](std::string& o, const json::Value& e) { AppendAt(o, e, depth + 1); });
      return;
    case json::Value::value_t::binary:
      out += "[]";
      return;
  }
}

}  // namespace

// An empty list gives [], and null, true, 1.5 give [<nil> true 1.5].
std::string FormatDefault(const std::vector<json::Value>& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : list) {
    if (!first) out.push_back(' ');
    first = false;
    AppendDefault(out, v);
  }
  out.push_back(']');
  return out;
}

}  // namespace svc::script
