#include "app/config/config.h"

#include <cstdio>
#include <mutex>

#include "service/json/json.h"

namespace app::config {

Config C;

std::expected<Config, svc::config::LoadError> Load(const std::vector<std::string>& paths) {
  Config cfg;
  auto st = svc::config::Load(paths, cfg);
  if (!st) return std::unexpected(st.error());
  return cfg;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto cfg = Load(paths);
    if (!cfg) svc::config::Fatal(cfg.error());
    C = std::move(*cfg);
  });
}

svc::config::Tree ToJson(const Config& c) {
  using svc::config::ToJson;
  svc::config::Tree o = svc::config::Tree::object();
  o["RunMode"] = c.RunMode;
  o["PrintConfig"] = c.PrintConfig;
  o["Swagger"] = c.Swagger;
  o["FileServer"] = c.FileServer;
  o["SVG"] = c.SVG;
  o["FlowTypeName"] = c.FlowTypeName;
  o["Log"] = ToJson(c.Log);
  o["Mongo"] = ToJson(c.Mongo);
  o["Influx"] = ToJson(c.Influx);
  o["Redis"] = ToJson(c.Redis);
  o["HTTP"] = ToJson(c.HTTP);
  o["Root"] = ToJson(c.Root);
  o["CORS"] = ToJson(c.CORS);
  o["GZIP"] = ToJson(c.GZIP);
  o["RateLimiter"] = ToJson(c.RateLimiter);
  o["MQ"] = ToJson(c.MQ);
  o["MQTT"] = ToJson(c.MQTT);
  o["RabbitMQ"] = ToJson(c.RabbitMQ);
  o["JWTAuth"] = ToJson(c.JWTAuth);
  o["API"] = ToJson(c.API);
  o["Zeebe"] = ToJson(c.Zeebe);
  o["Script"] = ToJson(c.Script);
  return o;
}

svc::errors::Result<std::string> PrintText(const Config& cfg) {
  return svc::json::MarshalIndent(ToJson(cfg), "", " ");
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = PrintText(C);
  if (text) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs("[CONFIG] JSON marshal error: ", stdout);
    std::fputs(text.error().Text().c_str(), stdout);
  }
  std::fflush(stdout);
}

void DecodeFields(svc::config::Decoder& d, const svc::config::Tree& o, Config& v) {
  d.Field(o, "RunMode", v.RunMode);
  d.Field(o, "PrintConfig", v.PrintConfig);
  d.Field(o, "Swagger", v.Swagger);
  d.Field(o, "FileServer", v.FileServer);
  d.Field(o, "SVG", v.SVG);
  d.Field(o, "FlowTypeName", v.FlowTypeName);
  d.Field(o, "Log", v.Log);
  d.Field(o, "Mongo", v.Mongo);
  d.Field(o, "Influx", v.Influx);
  d.Field(o, "Redis", v.Redis);
  d.Field(o, "HTTP", v.HTTP);
  d.Field(o, "Root", v.Root);
  d.Field(o, "CORS", v.CORS);
  d.Field(o, "GZIP", v.GZIP);
  d.Field(o, "RateLimiter", v.RateLimiter);
  d.Field(o, "MQ", v.MQ);
  d.Field(o, "MQTT", v.MQTT);
  d.Field(o, "RabbitMQ", v.RabbitMQ);
  d.Field(o, "JWTAuth", v.JWTAuth);
  d.Field(o, "API", v.API);
  d.Field(o, "Zeebe", v.Zeebe);
  d.Field(o, "Script", v.Script);
}

}  // namespace app::config
