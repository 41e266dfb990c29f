/*
 * Turns a service, a path and parameters into a URL. Text is escaped as it is added: FillPath
 * escapes each value placed in a path, EncodeParams each name and value, and Address combines the
 * results with the scheme and host. Url::String then only joins the parts, so a path handed to
 * Address must already be escaped.
 */
#include "service/api/address.h"

#include <cstdlib>

namespace svc::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // The high four bits give the first digit: "/" is 0x2F and becomes "%2F". A UTF-8 character is
  // escaped byte by byte.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

const ServiceInfo& Lookup(Service s) {
  for (const auto& info : kServices) {
    if (info.Service == s) return info;
  }
  std::abort();  // every enumerator has a row
}

std::string EscapePathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += EscapeQueryComponent(name);
    out.push_back('=');
    out += EscapeQueryComponent(value);
  }
  return out;
}

errors::Result<std::string> FillPath(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    // Once the values run out, a further "%s" is copied literally; surplus values are ignored.
    if (pattern.compare(i, 2, "%s") == 0 && next != values.end()) {
      if (next->empty()) {
        std::string shown(pattern);
        for (size_t at = shown.find("%s"); at != std::string::npos; at = shown.find("%s", at + 2)) {
          shown.replace(at, 2, "{}");
        }
        return errors::Fail("empty id in the request path " + shown);
      }
      // The escaped value goes straight to `out` and is not scanned again, so an id containing
      // "%s" cannot consume the next value.
      out += EscapePathSegment(*next++);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

Url Address(const Options& opts, Service s, std::string path, const Params& params) {
  Url u;
  u.Scheme = opts.Schema;
  u.Host = opts.Host.empty() ? std::string(Lookup(s).DefaultHost) : opts.Host;
  u.Path = std::move(path);
  u.RawQuery = EncodeParams(params);
  return u;
}

std::string Url::String() const {
  std::string out;
  // The 5 covers "://", a possible "/" and "?".
  out.reserve(Scheme.size() + Host.size() + Path.size() + RawQuery.size() + 5);
  out += Scheme;
  out += "://";
  out += Host;
  // "core/node" gains a slash here, while "/ds/p/x" keeps its own.
  if (!Path.starts_with('/')) out.push_back('/');
  out += Path;
  if (!RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

}  // namespace svc::api
