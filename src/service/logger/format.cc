#include "service/logger/format.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "service/json/json.h"

namespace svc::logger {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid sequence (overlong, surrogate, beyond U+10FFFF, truncated)
// yields -1 with length 1 so that the offending byte alone is escaped.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
    return {-1, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return {-1, 1};
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (b(1) < lo || b(1) > hi || !cont(2)) return {-1, 1};
    return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return {-1, 1};
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (b(1) < lo || b(1) > hi || !cont(2) || !cont(3)) return {-1, 1};
    return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
  return {-1, 1};
}

// Printable: graphic characters of any script and the ASCII blank; not
// controls, separators other than the blank, format characters, private use
// or non-characters. Unassigned code points count as printable: the table
// of assigned ones is not worth carrying for a log line.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;       // U+xFFFE, U+xFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false; // tags
  if (r >= 0xF0000) return false;                 // private use planes
  return true;
}

// Entry fields by key, the fixed keys moved aside so that they cannot be
// overwritten by a field of the same name.
std::map<std::string, std::string_view> SortedFields(const Fields* fields) {
  std::map<std::string, std::string_view> m;
  if (fields == nullptr) return m;
  for (const auto& [k, v] : *fields) {
    if (k == "time" || k == "level" || k == "msg") {
      m.insert_or_assign("fields." + k, v);
    } else {
      m.insert_or_assign(k, v);
    }
  }
  return m;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    AppendQuotedText(out, v);
  } else {
    out.append(v);
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff / 60;  // whole minutes, as the form has no seconds
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (char ch : v) {
    bool bare = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendQuotedText(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
          }
      }
    }
    i += n;
  }
  out += '"';
}

std::string FormatText(const Record& r) {
  std::string out;
  out.reserve(64 + r.msg.size());
  out += "time=";
  AppendTextValue(out, FormatTime(r.time));
  out += " level=";
  out += LevelName(r.level);
  if (!r.msg.empty()) {
    out += " msg=";
    AppendTextValue(out, r.msg);
  }
  for (const auto& [k, v] : SortedFields(r.fields)) {
    out += ' ';
    out += k;
    out += '=';
    AppendTextValue(out, v);
  }
  out += '\n';
  return out;
}

std::string FormatJSON(const Record& r) {
  auto m = SortedFields(r.fields);
  std::string time = FormatTime(r.time);
  m.insert_or_assign("level", LevelName(r.level));
  m.insert_or_assign("msg", r.msg);
  m.insert_or_assign("time", time);
  std::string out;
  out.reserve(64 + r.msg.size());
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    json::AppendQuoted(out, v);
  }
  out += "}\n";
  return out;
}

}  // namespace svc::logger
