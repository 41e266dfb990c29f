#include "service/flow/text_form.h"

#include <charconv>
#include <cmath>

#include "service/base/readable.h"

namespace svc::flow {

std::string PlainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The fixed format alone is not enough: for large magnitudes it writes the
  // exact binary value (1e23 as 99999999999999991611392). The shortest
  // digits come from the scientific form; they are then laid out in full.
  char sci[32];
  const auto [sciEnd, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  char digits[24];
  size_t count = 0;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // the exponent: a sign, then at least two digits
  const bool negativeExponent = *p == '-';
  int exponent = 0;
  std::from_chars(p + 1, sciEnd, exponent);
  if (negativeExponent) exponent = -exponent;
  // Digits before the decimal point, zeros included.
  const long whole = long(exponent) + 1;
  std::string out;
  if (negative) out.push_back('-');
  if (whole <= 0) {
    out.append("0.");
    out.append(size_t(-whole), '0');
    out.append(digits, count);
  } else if (size_t(whole) >= count) {
    out.append(digits, count);
    out.append(size_t(whole) - count, '0');
  } else {
    out.append(digits, size_t(whole));
    out.push_back('.');
    out.append(digits + whole, count - size_t(whole));
  }
  return out;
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
