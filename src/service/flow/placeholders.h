// The four placeholder patterns of node configurations and their trim
// functions.
//
//   Reg          ${name}      variable placeholder, dollar form
//   RegTemplate  {{name}}     variable placeholder, double-brace form
//   RegScripts   {#source#}   script fragment, brace-hash form
//   RegJS        <js>source</js>  script fragment, tag form
//
// A match is the opening delimiter, the shortest non-empty run of characters
// without a line feed that is followed by the closing delimiter, and that
// delimiter. Matches are found left to right without overlap, each search
// starting where the previous match ended (the semantics of the regular
// expressions "\$\{(.+?)\}", "\{\{(.+?)\}\}", "\{#(.+?)#\}",
// "<js>(.+?)</js>"). Patterns are immutable and safe to share between
// threads. A string that holds no opening delimiter is rejected by one
// memchr/memmem scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace svc::flow {

class Pattern {
 public:
  constexpr Pattern(std::string_view open, std::string_view close) : open_(open), close_(close) {}

  std::string_view Open() const { return open_; }
  std::string_view Close() const { return close_; }

  // Every match of the pattern in s, as slices of s.
  std::vector<std::string_view> FindAll(std::string_view s) const;
  // The text between the delimiters when s begins/ends with them.
  std::string_view Trim(std::string_view s) const;

 private:
  std::string_view open_;
  std::string_view close_;
};

inline constexpr Pattern Reg{"${", "}"};
inline constexpr Pattern RegTemplate{"{{", "}}"};
inline constexpr Pattern RegScripts{"{#", "#}"};
inline constexpr Pattern RegJS{"<js>", "</js>"};

inline std::string_view TrimSymbol(std::string_view s) { return Reg.Trim(s); }
inline std::string_view TrimTemplateSymbol(std::string_view s) { return RegTemplate.Trim(s); }
inline std::string_view TrimScriptSymbol(std::string_view s) { return RegScripts.Trim(s); }
inline std::string_view TrimJsSymbol(std::string_view s) { return RegJS.Trim(s); }

// Replaces every non-overlapping occurrence of `from` in s, left to right in
// one pass (inserted text is not searched again).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace svc::flow
