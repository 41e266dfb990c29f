#include "service/logger/internal/format.h"

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "service/base/json_quote.h"
#include "service/base/text.h"
#include "service/base/utf8.h"

namespace svc::logger {

namespace {

using base::kLowerHexDigits;

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid sequence yields -1 with length 1 so that the offending byte
// alone is escaped.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = base::DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
  if (n == 0) return {-1, 1};
  return {static_cast<int32_t>(cp), n};
}

// Printable: graphic characters of any script and the ASCII blank; not
// controls, separators other than the blank, format characters, private use
// or non-characters. Unassigned code points count as printable: the table
// of assigned ones is not worth carrying for a log line.
bool IsPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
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
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xFFFE, U+xFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // private use planes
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
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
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
      out += kLowerHexDigits[c >> 4];
      out += kLowerHexDigits[c & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kLowerHexDigits[r >> 4];
            out += kLowerHexDigits[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHexDigits[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHexDigits[(r >> sh) & 0xF];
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
    base::AppendJsonQuoted(out, k);
    out += ':';
    base::AppendJsonQuoted(out, v);
  }
  out += "}\n";
  return out;
}

}  // namespace svc::logger
