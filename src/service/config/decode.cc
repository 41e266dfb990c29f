// Lenient conversion of tree values into record fields.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "service/config/config.h"

namespace svc::config {
namespace {

using Int = __int128;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value quoted for an error message: short, and on one line.
std::string Quote(std::string_view s) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  std::size_t i = 0;
  for (; i < s.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < s.size()) {
    // Do not cut a UTF-8 sequence in half.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0xC0) out.pop_back();
    out += "...";
  }
  return out + "\"";
}

std::string_view KindOf(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::string:
      return "a text";
    case Tree::value_t::boolean:
      return "a boolean";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float:
      return "a number";
    case Tree::value_t::array:
      return "a list";
    case Tree::value_t::object:
      return "a map";
    default:
      return "null";
  }
}

// The text of a scalar (numbers and booleans as they read), or nothing.
std::optional<std::string> ScalarText(const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::string:
      return v.get<std::string>();
    case Tree::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Tree::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Tree::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Tree::value_t::number_float: {
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      if (r.ec != std::errc()) return fmt::format("{}", v.get<double>());
      return std::string(buf, r.ptr);
    }
    default:
      return std::nullopt;
  }
}

// A whole double within ±2^64 as an Int.
std::optional<Int> WholeNumber(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 18446744073709551616.0) return std::nullopt;
  return static_cast<Int>(d);
}

// Decimal integer text, or a number text with a whole value ("5", "-3",
// "+7", "4.0", "1e3").
std::optional<Int> ParseInteger(std::string_view s) {
  if (s.empty()) return Int(0);
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '-') {
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) return Int(v);
  } else {
    const char* d = *b == '+' ? b + 1 : b;
    uint64_t v = 0;
    auto r = std::from_chars(d, e, v);
    if (d != e && r.ec == std::errc() && r.ptr == e) return Int(v);
  }
  const char* d = *b == '+' ? b + 1 : b;
  double f = 0;
  auto r = std::from_chars(d, e, f);
  if (r.ec == std::errc() && r.ptr == e && d != e) return WholeNumber(f);
  return std::nullopt;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s.empty()) return false;
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string IntText(Int x) {
  // Values here lie within ±2^64, so the magnitude fits 64 bits.
  if (x < 0) return "-" + std::to_string(static_cast<uint64_t>(-x));
  return std::to_string(static_cast<uint64_t>(x));
}

}  // namespace

const Tree* Decoder::Member(const Tree& obj, std::string_view name) const {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(Lower(name));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Decoder::PathOf(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

void Decoder::Fail(std::string_view name, std::string text) {
  errors_.push_back(fmt::format("'{}' {}", PathOf(name), text));
}

void Decoder::Mismatch(std::string_view name, std::string_view wanted, const Tree& got) {
  Fail(name, fmt::format("expected {}, got {}", wanted, KindOf(got)));
}

std::string Decoder::ErrorText() const {
  if (errors_.size() == 1) return errors_.front();
  return fmt::format("{} errors decoding: {}", errors_.size(), fmt::join(errors_, "; "));
}

void Decoder::Field(const Tree& obj, std::string_view name, std::string& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  if (auto text = ScalarText(*v)) {
    out = std::move(*text);
  } else {
    Mismatch(name, "a text", *v);
  }
}

void Decoder::Field(const Tree& obj, std::string_view name, bool& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  switch (v->type()) {
    case Tree::value_t::boolean:
      out = v->get<bool>();
      return;
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
      out = v->get<int64_t>() != 0;
      return;
    case Tree::value_t::number_float:
      out = v->get<double>() != 0;
      return;
    case Tree::value_t::string:
      if (auto b = ParseBool(v->get_ref<const std::string&>())) {
        out = *b;
      } else {
        Fail(name, fmt::format("cannot read {} as a boolean", Quote(v->get_ref<const std::string&>())));
      }
      return;
    default:
      Mismatch(name, "a boolean", *v);
  }
}

template <class I>
void Decoder::Integer(const Tree& obj, std::string_view name, I& out, const char* what) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  std::optional<Int> x;
  std::string shown;
  switch (v->type()) {
    case Tree::value_t::number_integer:
      x = v->get<int64_t>();
      break;
    case Tree::value_t::number_unsigned:
      x = v->get<uint64_t>();
      break;
    case Tree::value_t::number_float:
      x = WholeNumber(v->get<double>());
      if (!x) {
        Fail(name, fmt::format("cannot read {} as {}", *ScalarText(*v), what));
        return;
      }
      break;
    case Tree::value_t::string:
      shown = Quote(v->get_ref<const std::string&>());
      x = ParseInteger(v->get_ref<const std::string&>());
      if (!x) {
        Fail(name, fmt::format("cannot read {} as {}", shown, what));
        return;
      }
      break;
    default:
      Mismatch(name, what, *v);
      return;
  }
  if (*x < static_cast<Int>(std::numeric_limits<I>::min()) || *x > static_cast<Int>(std::numeric_limits<I>::max())) {
    Fail(name, fmt::format("{} is out of range for {}", shown.empty() ? IntText(*x) : shown, what));
    return;
  }
  out = static_cast<I>(*x);
}

void Decoder::Field(const Tree& obj, std::string_view name, int64_t& out) {
  Integer(obj, name, out, "a signed integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, uint64_t& out) {
  Integer(obj, name, out, "an unsigned integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, uint16_t& out) {
  Integer(obj, name, out, "an unsigned 16-bit integer");
}

void Decoder::Field(const Tree& obj, std::string_view name, std::optional<int64_t>& out) {
  if (Member(obj, name) == nullptr) return;
  int64_t v = 0;
  const std::size_t before = errors_.size();
  Integer(obj, name, v, "a signed integer");
  if (errors_.size() == before) out = v;
}

void Decoder::Field(const Tree& obj, std::string_view name, std::vector<std::string>& out) {
  const Tree* v = Member(obj, name);
  if (v == nullptr) return;
  if (v->is_string()) {
    // "a:1,b:2" is a list of two texts.
    const auto& s = v->get_ref<const std::string&>();
    std::vector<std::string> parts;
    if (!s.empty()) {
      std::size_t start = 0;
      for (;;) {
        auto comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    out = std::move(parts);
    return;
  }
  if (v->is_array()) {
    std::vector<std::string> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (auto text = ScalarText((*v)[i])) {
        items.push_back(std::move(*text));
      } else if ((*v)[i].is_null()) {
        items.emplace_back();
      } else {
        Mismatch(fmt::format("{}[{}]", name, i), "a text", (*v)[i]);
        return;
      }
    }
    out = std::move(items);
    return;
  }
  if (auto text = ScalarText(*v)) {
    out = {std::move(*text)};
    return;
  }
  Mismatch(name, "a list of texts", *v);
}

// ---- Sections ---------------------------------------------------------------

void DecodeFields(Decoder& d, const Tree& o, Log& v) {
  d.Field(o, "Level", v.Level);
  d.Field(o, "Format", v.Format);
  d.Field(o, "Output", v.Output);
  d.Field(o, "OutputFile", v.OutputFile);
  d.Field(o, "MaxAge", v.MaxAge);
  d.Field(o, "RotationTime", v.RotationTime);
  d.Field(o, "RotationSize", v.RotationSize);
  d.Field(o, "RotationCount", v.RotationCount);
  d.Field(o, "EnableHook", v.EnableHook);
  d.Field(o, "HookLevels", v.HookLevels);
  d.Field(o, "Hook", v.Hook);
  d.Field(o, "HookMaxThread", v.HookMaxThread);
  d.Field(o, "HookMaxBuffer", v.HookMaxBuffer);
}

void DecodeFields(Decoder& d, const Tree& o, Mongo& v) {
  d.Field(o, "Addr", v.Addr);
  d.Field(o, "DBName", v.DBName);
  d.Field(o, "PoolSize", v.PoolSize);
  d.Field(o, "HeartbeatInterval", v.HeartbeatInterval);
  d.Field(o, "MaxConnIdleTime", v.MaxConnIdleTime);
}

void DecodeFields(Decoder& d, const Tree& o, Influx& v) {
  d.Field(o, "Protocol", v.Protocol);
  d.Field(o, "Addr", v.Addr);
  d.Field(o, "Username", v.Username);
  d.Field(o, "Password", v.Password);
  d.Field(o, "Timeout", v.Timeout);
}

void DecodeFields(Decoder& d, const Tree& o, Redis& v) {
  d.Field(o, "Type", v.Type);
  d.Field(o, "Addrs", v.Addrs);
  d.Field(o, "Password", v.Password);
  d.Field(o, "PoolSize", v.PoolSize);
}

void DecodeFields(Decoder& d, const Tree& o, HTTP& v) {
  d.Field(o, "Host", v.Host);
  d.Field(o, "Port", v.Port);
  d.Field(o, "CertFile", v.CertFile);
  d.Field(o, "KeyFile", v.KeyFile);
  d.Field(o, "ShutdownTimeout", v.ShutdownTimeout);
  d.Field(o, "MaxContentLength", v.MaxContentLength);
  d.Field(o, "MaxLoggerLength", v.MaxLoggerLength);
}

void DecodeFields(Decoder& d, const Tree& o, Root& v) { d.Field(o, "UserName", v.UserName); }

void DecodeFields(Decoder& d, const Tree& o, CORS& v) {
  d.Field(o, "Enable", v.Enable);
  d.Field(o, "AllowOrigins", v.AllowOrigins);
  d.Field(o, "AllowMethods", v.AllowMethods);
  d.Field(o, "AllowHeaders", v.AllowHeaders);
  d.Field(o, "AllowCredentials", v.AllowCredentials);
  d.Field(o, "MaxAge", v.MaxAge);
}

void DecodeFields(Decoder& d, const Tree& o, GZIP& v) {
  d.Field(o, "Enable", v.Enable);
  d.Field(o, "ExcludedExtentions", v.ExcludedExtentions);
  d.Field(o, "ExcludedPaths", v.ExcludedPaths);
}

void DecodeFields(Decoder& d, const Tree& o, RateLimiter& v) {
  d.Field(o, "Enable", v.Enable);
  d.Field(o, "Count", v.Count);
  d.Field(o, "RedisDB", v.RedisDB);
}

void DecodeFields(Decoder& d, const Tree& o, MQ& v) {
  d.Field(o, "MQType", v.MQType);
  d.Field(o, "TopicPrefix", v.TopicPrefix);
}

void DecodeFields(Decoder& d, const Tree& o, MQTT& v) {
  d.Field(o, "Host", v.Host);
  d.Field(o, "Port", v.Port);
  d.Field(o, "Username", v.Username);
  d.Field(o, "Password", v.Password);
}

void DecodeFields(Decoder& d, const Tree& o, RabbitMQ& v) {
  d.Field(o, "Host", v.Host);
  d.Field(o, "Port", v.Port);
  d.Field(o, "Username", v.Username);
  d.Field(o, "Password", v.Password);
  d.Field(o, "VHost", v.VHost);
  d.Field(o, "Exchange", v.Exchange);
  d.Field(o, "Queue", v.Queue);
}

void DecodeFields(Decoder& d, const Tree& o, JWTAuth& v) {
  d.Field(o, "Enable", v.Enable);
  d.Field(o, "SigningMethod", v.SigningMethod);
  d.Field(o, "SigningKey", v.SigningKey);
  d.Field(o, "Expired", v.Expired);
  d.Field(o, "Store", v.Store);
  d.Field(o, "FilePath", v.FilePath);
  d.Field(o, "RedisDB", v.RedisDB);
  d.Field(o, "RedisPrefix", v.RedisPrefix);
}

void DecodeFields(Decoder& d, const Tree& o, API& v) {
  d.Field(o, "Schema", v.Schema);
  d.Field(o, "Host", v.Host);
  d.Field(o, "Timeout", v.Timeout);
}

void DecodeFields(Decoder& d, const Tree& o, Zeebe& v) {
  d.Field(o, "GatewayAddress", v.GatewayAddress);
  d.Field(o, "UsePlaintextConnection", v.UsePlaintextConnection);
}

void DecodeFields(Decoder& d, const Tree& o, Script& v) {
  d.Field(o, "TimeLimit", v.TimeLimit);
  d.Field(o, "MemoryLimit", v.MemoryLimit);
  d.Field(o, "ModulePaths", v.ModulePaths);
  d.Field(o, "Trace", v.Trace);
  d.Field(o, "OutputLimit", v.OutputLimit);
  d.Field(o, "ConfigLimit", v.ConfigLimit);
}

void DecodeFields(Decoder& d, const Tree& o, MySQL& v) {
  d.Field(o, "Host", v.Host);
  d.Field(o, "Port", v.Port);
  d.Field(o, "User", v.User);
  d.Field(o, "Password", v.Password);
  d.Field(o, "DBName", v.DBName);
  d.Field(o, "Parameters", v.Parameters);
}

void DecodeFields(Decoder& d, const Tree& o, Postgres& v) {
  d.Field(o, "Host", v.Host);
  d.Field(o, "Port", v.Port);
  d.Field(o, "User", v.User);
  d.Field(o, "Password", v.Password);
  d.Field(o, "DBName", v.DBName);
  d.Field(o, "SSLMode", v.SSLMode);
}

void DecodeFields(Decoder& d, const Tree& o, Sqlite3& v) { d.Field(o, "Path", v.Path); }

}  // namespace svc::config
