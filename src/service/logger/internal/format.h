// Line formatters of the logger: the text form (key=value pairs) and the JSON
// form (one object per line). Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "service/logger/logger.h"

namespace svc::logger {

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);

// Local time in RFC 3339 form, whole seconds, with the zone offset ("Z" when
// the offset is zero): 2026-12-16T06:40:01+08:00.
std::string FormatTime(std::chrono::system_clock::time_point t);

// True unless v consists only of ASCII letters, digits and - . _ / @ ^ +.
// The empty text needs quoting (so that key="" stays visible as a value).
bool NeedsQuoting(std::string_view v);

// Appends s as a double-quoted literal: \a \b \f \n \r \t \v \\ \" escapes,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable code
// points as \uNNNN or \UNNNNNNNN, printable ones (any script) unchanged.
void AppendQuotedText(std::string& out, std::string_view s);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string_view msg;
  const Fields* fields = nullptr;
};

// time=... level=... msg=... then the fields by ascending key; newline ended.
std::string FormatText(const Record& r);
// {"k":"v",...} with "level", "msg", "time" and the fields, members in byte
// order of keys; newline ended.
std::string FormatJSON(const Record& r);

}  // namespace svc::logger
