#include "service/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace svc::config {
namespace {

namespace fs = std::filesystem;

// A record built from a few sections, decoded like the service's own.
struct Sample {
  std::string FlowTypeName;
  bool PrintConfig = false;
  svc::config::Log Log;
  svc::config::Mongo Mongo;
  svc::config::Influx Influx;
  svc::config::Redis Redis;
  svc::config::Zeebe Zeebe;
};

void DecodeFields(Decoder& d, const Tree& o, Sample& v) {
  d.Field(o, "FlowTypeName", v.FlowTypeName);
  d.Field(o, "PrintConfig", v.PrintConfig);
  d.Field(o, "Log", v.Log);
  d.Field(o, "Mongo", v.Mongo);
  d.Field(o, "Influx", v.Influx);
  d.Field(o, "Redis", v.Redis);
  d.Field(o, "Zeebe", v.Zeebe);
}

// Sets (or unsets, for nullopt) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using testsupport::TempDir;

Result<Sample> LoadSample(const std::vector<std::string>& paths) {
  Sample s;
  auto st = Load(paths, s);
  if (!st) return Fail(st.error());
  return s;
}

Sample DecodeOk(const Tree& root) {
  Sample s;
  Decoder d;
  DecodeFields(d, root, s);
  EXPECT_TRUE(d.Ok()) << d.ErrorText();
  return s;
}

std::string DecodeError(const Tree& root) {
  Sample s;
  Decoder d;
  DecodeFields(d, root, s);
  return d.Ok() ? std::string("<no error>") : d.ErrorText();
}

// ---- The three formats read into the same record ---------------------------

struct FormatCase {
  const char* type;
  const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.type; }

class ConfigFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ConfigFormatTest, ReadsTheSameRecordWithCaseInsensitiveKeys) {
  auto tree = Parse(GetParam().text, GetParam().type);
  ASSERT_TRUE(tree) << tree.error().Text();
  Sample s = DecodeOk(*tree);
  EXPECT_EQ(s.FlowTypeName, "cmd");
  EXPECT_TRUE(s.PrintConfig);
  EXPECT_EQ(s.Log.Level, 5);
  EXPECT_EQ(s.Log.Format, "json");
  EXPECT_EQ(s.Log.RotationCount, 7u);
  EXPECT_EQ(s.Log.HookLevels, (std::vector<std::string>{"error", "warn"}));
  EXPECT_EQ(s.Mongo.Addr, "mongodb://127.0.0.1:27017");
  EXPECT_EQ(s.Mongo.HeartbeatInterval, 15);
  EXPECT_EQ(s.Mongo.PoolSize, 18446744073709551615ull);
  EXPECT_EQ(s.Influx.Timeout, std::optional<int64_t>(30));
  EXPECT_EQ(s.Redis.Addrs, (std::vector<std::string>{"a:6379", "b:6379"}));
  EXPECT_EQ(s.Redis.Password, "0123");
  EXPECT_EQ(s.Zeebe.GatewayAddress, "127.0.0.1:26500");
  EXPECT_TRUE(s.Zeebe.UsePlaintextConnection);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigFormatTest,
                         ::testing::Values(FormatCase{"json", R"({
          "flowTypeName": "cmd", "PRINTCONFIG": "true", "unknown": {"deep": [1, 2]},
          "log": {"Level": "5", "format": "json", "RotationCount": 7, "HookLevels": ["error", "warn"]},
          "Mongo": {"addr": "mongodb://127.0.0.1:27017", "HeartbeatInterval": 15.0,
                    "PoolSize": 18446744073709551615},
          "influx": {"timeout": 30},
          "redis": {"addrs": "a:6379,b:6379", "password": "0123"},
          "ZEEBE": {"GatewayAddress": "127.0.0.1:26500", "usePlaintextConnection": 1}})"},
                                           FormatCase{"yaml", R"(# comment
flowTypeName: cmd
PrintConfig: true
unknown: {deep: [1, 2]}
log: &log
  Level: 5
  format: json
  RotationCount: "7"
  HookLevels: [error, warn]
Mongo:
  addr: mongodb://127.0.0.1:27017
  HeartbeatInterval: 15
  PoolSize: 18446744073709551615
influx: {timeout: 30}
redis:
  addrs:
    - a:6379
    - b:6379
  password: 0123
ZEEBE:
  GatewayAddress: "127.0.0.1:26500"
  usePlaintextConnection: "1"
)"},
                                           FormatCase{"yml", R"(base: &base
  GatewayAddress: 127.0.0.1:26500
  UsePlaintextConnection: false
flowTypeName: cmd
printconfig: 1
log: {level: 5, format: json, rotationcount: 7, hooklevels: "error,warn"}
mongo: {addr: "mongodb://127.0.0.1:27017", heartbeatinterval: "15", poolsize: "18446744073709551615"}
influx: {timeout: 30}
redis: {addrs: [a:6379, b:6379], password: '0123'}
zeebe:
  <<: *base
  usePlaintextConnection: true
)"},
                                           FormatCase{"toml", R"(
flowTypeName = "cmd"
PrintConfig = true

[log]
Level = 5
format = "json"
RotationCount = 7
HookLevels = ["error", "warn"]

[Mongo]
addr = "mongodb://127.0.0.1:27017"
HeartbeatInterval = 15
PoolSize = "18446744073709551615"

[influx]
timeout = 30

[redis]
addrs = "a:6379,b:6379"
password = "0123"

[ZEEBE]
GatewayAddress = "127.0.0.1:26500"
usePlaintextConnection = true
)"}),
                         [](const auto& info) { return std::string(info.param.type); });

// ---- Lenient conversion and its limits --------------------------------------

TEST(ConfigDecodeTest, ConvertsLeniently) {
  Sample s = DecodeOk(Tree::parse(R"({
    "flowtypename": 42, "printconfig": "1",
    "log": {"level": "-3", "rotationsize": 1e3, "format": true, "hooklevels": "", "output": 2.5},
    "mongo": {"heartbeatinterval": "65535", "maxconnidletime": 0, "dbname": null},
    "redis": {"addrs": ["x", 5, true], "poolsize": "+8"},
    "zeebe": {"useplaintextconnection": "false"}})"));
  EXPECT_EQ(s.FlowTypeName, "42");
  EXPECT_TRUE(s.PrintConfig);
  EXPECT_EQ(s.Log.Level, -3);
  EXPECT_EQ(s.Log.RotationSize, 1000);
  EXPECT_EQ(s.Log.Format, "true");
  EXPECT_EQ(s.Log.Output, "2.5");
  EXPECT_TRUE(s.Log.HookLevels.empty());
  EXPECT_EQ(s.Mongo.HeartbeatInterval, 65535);
  EXPECT_EQ(s.Mongo.DBName, "");
  EXPECT_EQ(s.Redis.Addrs, (std::vector<std::string>{"x", "5", "true"}));
  EXPECT_EQ(s.Redis.PoolSize, 8);
  EXPECT_FALSE(s.Zeebe.UsePlaintextConnection);
  EXPECT_FALSE(s.Influx.Timeout.has_value());
}

TEST(ConfigDecodeTest, ReportsMismatchesByFieldPath) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"log": "text"})", "'Log' expected a map, got a text"},
      {R"({"zeebe": [1]})", "'Zeebe' expected a map, got a list"},
      {R"({"log": {"level": "abc"}})", "'Log.Level' cannot read \"abc\" as a signed integer"},
      {R"({"log": {"level": 4.5}})", "'Log.Level' cannot read 4.5 as a signed integer"},
      {R"({"log": {"level": true}})", "'Log.Level' expected a signed integer, got a boolean"},
      {R"({"log": {"rotationcount": -1}})", "'Log.RotationCount' -1 is out of range for an unsigned integer"},
      {R"({"mongo": {"heartbeatinterval": 65536}})",
       "'Mongo.HeartbeatInterval' 65536 is out of range for an unsigned 16-bit integer"},
      {R"({"mongo": {"maxconnidletime": "70000"}})",
       "'Mongo.MaxConnIdleTime' \"70000\" is out of range for an unsigned 16-bit integer"},
      {R"({"mongo": {"poolsize": 18446744073709551616}})",
       "'Mongo.PoolSize' cannot read 18446744073709551616 as an unsigned integer"},
      {R"({"influx": {"timeout": "soon"}})", "'Influx.Timeout' cannot read \"soon\" as a signed integer"},
      {R"({"zeebe": {"useplaintextconnection": "maybe"}})",
       "'Zeebe.UsePlaintextConnection' cannot read \"maybe\" as a boolean"},
      {R"({"redis": {"addrs": {"a": 1}}})", "'Redis.Addrs' expected a list of texts, got a map"},
      {R"({"redis": {"addrs": ["a", ["b"]]}})", "'Redis.Addrs[1]' expected a text, got a list"},
      {R"({"log": {"format": {}}})", "'Log.Format' expected a text, got a map"},
      {R"({"log": {"level": "line\nbreak"}})", "'Log.Level' cannot read \"line\\x0abreak\" as a signed integer"},
      {R"({"log": {"level": "x", "maxage": "y"}})",
       "2 errors decoding: 'Log.Level' cannot read \"x\" as a signed integer; "
       "'Log.MaxAge' cannot read \"y\" as a signed integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(Tree::parse(c.json)), c.error) << c.json;
  }
}

// ---- Environment overrides --------------------------------------------------

class ConfigEnvTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  TempDir dir_;
  std::string path_;
  void SetUp() override { path_ = dir_.Write(std::string("config/config.") + GetParam().type, GetParam().text); }
};

TEST_P(ConfigEnvTest, OverridesOnlyKeysPresentInTheFile) {
  EnvVar keep_unset("ZEEBE.GATEWAYADDRESS", std::nullopt);
  {
    auto s = LoadSample({path_});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->FlowTypeName, "cmd");
    EXPECT_FALSE(s->Zeebe.UsePlaintextConnection);
  }
  {
    EnvVar flow("FLOWTYPENAME", "other");
    EnvVar plain("ZEEBE.USEPLAINTEXTCONNECTION", "true");
    EnvVar addrs("REDIS.ADDRS", "a:6379,b:6379");
    EnvVar level("LOG.LEVEL", "6");
    EnvVar absent("ZEEBE.GATEWAYADDRESS", "10.0.0.1:26500");  // not in the file
    EnvVar lower("flowtypename", "lower");                    // wrong case: not a match
    auto s = LoadSample({path_});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->FlowTypeName, "other");
    EXPECT_TRUE(s->Zeebe.UsePlaintextConnection);
    EXPECT_EQ(s->Redis.Addrs, (std::vector<std::string>{"a:6379", "b:6379"}));
    EXPECT_EQ(s->Log.Level, 6);
    EXPECT_EQ(s->Zeebe.GatewayAddress, "");
  }
  {
    // Underscores for dots, for environments that refuse dots in names; the
    // dotted name wins when both are set.
    EnvVar addrs("REDIS_ADDRS", "u:6379");
    EnvVar level("LOG_LEVEL", "5");
    EnvVar dotted("LOG.LEVEL", "2");
    auto s = LoadSample({path_});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Redis.Addrs, (std::vector<std::string>{"u:6379"}));
    EXPECT_EQ(s->Log.Level, 2);
  }
  {
    EnvVar flow("FLOWTYPENAME", "");  // set but empty: the file wins
    auto s = LoadSample({path_});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->FlowTypeName, "cmd");
  }
  {
    EnvVar level("LOG.LEVEL", "loud");  // overrides go through the same conversion
    auto s = LoadSample({path_});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrDecode));
    EXPECT_FALSE(s.error().Is(ErrFile));
    EXPECT_EQ(FatalPrefix(s.error()), "unable to decode into struct: ");
    EXPECT_EQ(s.error().Text(), "'Log.Level' cannot read \"loud\" as a signed integer");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigEnvTest,
                         ::testing::Values(FormatCase{"yaml",
                                                      "flowTypeName: cmd\n"
                                                      "log: {level: 4}\n"
                                                      "redis: {Addrs: [x:1]}\n"
                                                      "Zeebe:\n  UsePlaintextConnection: false\n"},
                                           FormatCase{"json", R"({"flowTypeName": "cmd", "log": {"level": 4},
                                              "redis": {"Addrs": ["x:1"]},
                                              "Zeebe": {"UsePlaintextConnection": false}})"},
                                           FormatCase{"toml",
                                                      "flowTypeName = 'cmd'\n[log]\nlevel = 4\n"
                                                      "[redis]\nAddrs = ['x:1']\n"
                                                      "[Zeebe]\nUsePlaintextConnection = false\n"}),
                         [](const auto& info) { return std::string(info.param.type); });

// The kind of a failure picks the opening words of the fatal line.
TEST(ConfigLoadTest, FailuresTellTheirKind) {
  TempDir dir;
  struct Case {
    std::string path;
    bool decode;
  };
  const Case cases[] = {
      {dir.Dir() + "absent.yaml", false},
      {dir.Write("bad.json", "{"), false},
      {dir.Write("odd.ini", "a=1"), false},
      {dir.Write("wrong.yaml", "log: 5\n"), true},
  };
  for (const auto& c : cases) {
    auto s = LoadSample({c.path});
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().Is(ErrDecode), c.decode) << c.path;
    EXPECT_EQ(s.error().Is(ErrFile), !c.decode) << c.path;
    EXPECT_EQ(FatalPrefix(s.error()), c.decode ? "unable to decode into struct: " : "Fatal error config file: ")
        << c.path;
  }
}

// ---- Locating the file ------------------------------------------------------

TEST(ConfigFindTest, SearchesExtensionsInOrderThenTheBareName) {
  TempDir dir;
  const std::string d = dir.Dir();
  auto find = [&](std::string_view path) -> std::string {
    Source src;
    if (auto st = AddPath(src, path); !st) return "error: " + st.error().Text();
    auto f = Find(src);
    if (!f) return "error: " + f.error().Text();
    return f->substr(f->rfind('/') + 1) + " as " + src.Type;
  };
  dir.Write("app.yaml", "a: 1");
  EXPECT_EQ(find(d + "app.yaml"), "app.yaml as yaml");
  dir.Write("app.toml", "a = 1");
  dir.Write("app.json", "{}");
  // Another extension earlier in the order shadows the named file; the
  // parser is still chosen by the name given.
  EXPECT_EQ(find(d + "app.yaml"), "app.json as yaml");
  EXPECT_EQ(find(d + "app.ini"), "app.json as ini");
  dir.Write("bare", "a: 1");
  EXPECT_EQ(find(d + "bare.yml"), "bare as yml");
  dir.Write("config.yml", "a: 1");
  EXPECT_EQ(find(d + ".yaml"), "config.yml as yaml");
  EXPECT_EQ(find(d + "app."), "app.json as env");
  fs::create_directory(d + "dironly.yaml");
  EXPECT_EQ(find(d + "dironly.yaml"), "error: Config File \"dironly\" Not Found in \"[" + d + "]\"");
  EXPECT_EQ(find("app.yaml"), "error: Config File \"app\" Not Found in \"[]\"");
  EXPECT_EQ(find(d + "noext"), "error: configuration path \"" + d +
                                   "noext\" has no file type: its file name must end in .json, .yaml, .yml or .toml");
  EXPECT_EQ(find("dir.d/app"),
            "error: configuration path \"dir.d/app\" has no file type: its file name must end in .json, .yaml, "
            ".yml or .toml");
}

TEST(ConfigFindTest, EveryPathAddsAPlaceAndTheLastNamesTheFile) {
  TempDir a, b;
  b.Write("second.toml", "flowTypeName = 'from-b'");
  auto s = LoadSample({a.Dir() + "first.json", b.Dir() + "second.toml"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->FlowTypeName, "from-b");
}

// ---- Input that must be refused, never crash --------------------------------

TEST(ConfigParseTest, RefusesBadInputWithAReason) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_json_obj = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string deep_yaml_flow = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  const std::string deep_yaml_block = [] {
    std::string s;
    for (int i = 0; i < 1200; ++i) s += std::string(i, ' ') + "k:\n";
    return s;
  }();
  const std::string deep_yaml_dashes = [] {
    std::string s = "a:\n";
    for (int i = 0; i < 100000; ++i) s += "- ";
    return s + "x\n";
  }();
  const std::string deep_toml_header = [] {
    std::string s = "[a";
    for (int i = 0; i < 100000; ++i) s += ".a";
    return s + "]\nx = 1\n";
  }();
  const std::string deep_toml_array = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  const std::string alias_bomb = [] {
    std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
      s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
      for (int k = 0; k < 10; ++k) s += (k ? ", *a" : "*a") + std::to_string(i - 1);
      s += "]\n";
    }
    return s;
  }();

  struct Case {
    const char* name;
    std::string text;
    const char* type;
    const char* error;  // expected error text, or a fragment of it
  };
  const Case cases[] = {
      {"empty json", "", "json", "While parsing config: the file is empty"},
      {"blank yaml", " \n\t\n", "yaml", "While parsing config: the file is empty"},
      {"empty toml", "", "toml", "While parsing config: the file is empty"},
      {"garbage json", garbage, "json", "While parsing config: not a text file (byte "},
      {"garbage yaml", garbage, "yaml", "While parsing config: not a text file (byte "},
      {"garbage toml", garbage, "toml", "While parsing config: not a text file (byte "},
      {"nul yaml", std::string("a: 1\0", 5), "yaml", "not a text file (byte 4 is not UTF-8 text)"},
      {"deep json", deep_json, "json", "the configuration is nested deeper than 1000 levels"},
      {"deep json objects", deep_json_obj, "json", "the configuration is nested deeper than 1000 levels"},
      {"deep yaml flow", deep_yaml_flow, "yaml", "the configuration is nested deeper than 1000 levels"},
      {"deep yaml block", deep_yaml_block, "yaml", "the configuration is nested deeper than 1000 levels"},
      {"deep yaml dashes", deep_yaml_dashes, "yaml", "the configuration is nested deeper than 1000 levels"},
      {"deep toml header", deep_toml_header, "toml", "the configuration is nested deeper than 1000 levels"},
      {"deep toml array", deep_toml_array, "toml", "the configuration is nested deeper than 1000 levels"},
      {"alias bomb", alias_bomb, "yaml", "the configuration expands to more than 1000000 values"},
      {"yaml scalar root", "just text\n", "yaml", "the top level of the YAML text is not a mapping"},
      {"yaml list root", "- a\n- b\n", "yaml", "the top level of the YAML text is not a mapping"},
      {"yaml comments only", "# nothing\n", "yaml", "the top level of the YAML text is not a mapping"},
      {"yaml syntax", "a: [1, 2\n", "yaml", "While parsing config: yaml-cpp: error at line"},
      {"json array root", "[1]", "json", "the top level of the JSON text is not an object"},
      {"json syntax", "{\"a\": }", "json", "While parsing config: parse error at line 1, column 7"},
      {"toml syntax", "a = \n", "toml", "While parsing config: toml: line 1, column"},
      {"unsupported", "a=1", "hcl", "Unsupported Config Type \"hcl\""},
      {"unknown type", "a=1", "xml", "Unsupported Config Type \"xml\""},
  };
  for (const auto& c : cases) {
    auto tree = Parse(c.text, c.type);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_NE(tree.error().Text().find(c.error), std::string::npos) << c.name << ": " << tree.error().Text();
  }
}

TEST(ConfigParseTest, AcceptsRealisticTextThatLooksDeepOrOdd) {
  // Brackets and quotes inside texts and comments do not count as nesting.
  std::string many(3000, '[');
  auto json = Parse(R"({"a": ")" + many + R"(", "b": "\"{{"})", "json");
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ((*json)["a"], many);
  auto yaml = Parse("a: '" + many + "'\nb: \"x\\\"[\" # [[[\nc: it's [ok\n", "yaml");
  ASSERT_TRUE(yaml) << yaml.error().Text();
  EXPECT_EQ((*yaml)["c"], "it's [ok");
  auto toml = Parse("a = '" + many + "'\nb = \"\"\"\n" + many + "\"\"\" # [[\n", "toml");
  ASSERT_TRUE(toml) << toml.error().Text();
  // A leading byte-order mark is not part of the text.
  auto bom = Parse("\xEF\xBB\xBF{\"A\": 1}", "json");
  ASSERT_TRUE(bom);
  EXPECT_EQ((*bom)["a"], 1);
  // TOML dates are carried as text.
  auto date = Parse("d = 1979-05-27T07:32:00Z\n", "toml");
  ASSERT_TRUE(date);
  EXPECT_EQ((*date)["d"], "1979-05-27T07:32:00Z");
}

// ---- Printing helpers and connection strings --------------------------------

TEST(ConfigMaskTest, HidesPasswords) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("secret"), "******");
  const std::pair<const char*, const char*> cases[] = {
      {"mongodb://user:secret@host", "mongodb://user:******@host"},
      {"mongodb://user:secret@h1:27017,h2:27017/db?replicaSet=rs&x=a@b",
       "mongodb://user:******@h1:27017,h2:27017/db?replicaSet=rs&x=a@b"},
      {"mongodb://user:p@ss@host/db", "mongodb://user:******@host/db"},
      {"mongodb+srv://u:p%40w@cluster.example/", "mongodb+srv://u:******@cluster.example/"},
      {"mongodb://user@host", "mongodb://user@host"},
      {"mongodb://user:@host", "mongodb://user:@host"},
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskAddrPassword(in), out) << in;
}

TEST(ConfigSectionsTest, ConnectionStrings) {
  MQTT mqtt;
  mqtt.Host = "broker", mqtt.Port = 1883;
  EXPECT_EQ(mqtt.DNS(), "tcp://broker:1883");
  RabbitMQ rabbit;
  rabbit.Host = "mq", rabbit.Port = 5672, rabbit.Username = "u", rabbit.Password = "p", rabbit.VHost = "vh";
  EXPECT_EQ(rabbit.DNS(), "amqp://u:p@mq:5672/vh");
  MySQL my;
  my.Host = "db", my.Port = 3306, my.User = "root", my.Password = "pw", my.DBName = "app";
  my.Parameters = "charset=utf8mb4";
  EXPECT_EQ(my.DSN(), "root:pw@tcp(db:3306)/app?charset=utf8mb4");
  Postgres pg;
  pg.Host = "pg", pg.Port = 5432, pg.User = "u", pg.Password = "p", pg.DBName = "d", pg.SSLMode = "disable";
  EXPECT_EQ(pg.DSN(), "host=pg port=5432 user=u dbname=d password=p sslmode=disable");
  Sqlite3 lite;
  lite.Path = "data/app.db";
  EXPECT_EQ(lite.DSN(), "data/app.db");
}

TEST(ConfigPrintTest, SectionsKeepFieldOrderAndNullForEmpty) {
  Redis r;
  r.Type = "cluster", r.Password = "pw", r.PoolSize = 3;
  EXPECT_EQ(ToJson(r).dump(),
            R"({"Type":"cluster","Addrs":null,"Password":"******","PoolSize":3,"RetryTimeout":5000})");
  Influx i;
  EXPECT_EQ(ToJson(i).dump(), R"({"Protocol":"","Addr":"","Username":"","Password":"","Timeout":null})");
  i.Timeout = 0;
  EXPECT_EQ(ToJson(i)["Timeout"], 0);
  JWTAuth j;
  j.SigningKey = "k";
  EXPECT_EQ(ToJson(j)["SigningKey"], "******");
}

// ---- The worker section -----------------------------------------------------

struct WorkerRecord {
  svc::config::Worker Worker;
};
void DecodeFields(Decoder& d, const Tree& o, WorkerRecord& v) { d.Field(o, "Worker", v.Worker); }

Result<svc::config::Worker> DecodeWorker(const char* json) {
  WorkerRecord r;
  Decoder d;
  DecodeFields(d, Tree::parse(json), r);
  if (!d.Ok()) return Fail(d.ErrorText());
  return r.Worker;
}

TEST(WorkerSectionTest, DecodesOverTheDefaults) {
  auto none = DecodeWorker("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Name, "default");
  EXPECT_EQ(none->MaxJobsActive, 32);
  EXPECT_EQ(none->Concurrency, 4);
  EXPECT_EQ(none->Timeout, 300000);
  EXPECT_EQ(none->PollInterval, 100);
  EXPECT_EQ(none->PollThreshold, 0.3);
  EXPECT_EQ(none->RequestTimeout, 10000);
  EXPECT_EQ(none->ShutdownTimeout, 20000);
  EXPECT_FALSE(none->StreamEnabled);
  EXPECT_TRUE(none->TenantIds.empty());

  // Environment overrides arrive as texts.
  auto some = DecodeWorker(
      R"({"worker": {"name": "w-2", "maxjobsactive": "8", "pollthreshold": "0.5", "tenantids": "a,b",
          "shutdowntimeout": 0, "concurrency": 8}})");
  ASSERT_TRUE(some) << some.error().Text();
  EXPECT_EQ(some->Name, "w-2");
  EXPECT_EQ(some->MaxJobsActive, 8);
  EXPECT_EQ(some->PollThreshold, 0.5);
  EXPECT_EQ(some->TenantIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(some->ShutdownTimeout, 0);
  EXPECT_EQ(some->Timeout, 300000);

  const std::pair<const char*, const char*> errors[] = {
      {R"({"worker": {"pollthreshold": "often"}})", "'Worker.PollThreshold' cannot read \"often\" as a number"},
      {R"({"worker": {"pollthreshold": true}})", "'Worker.PollThreshold' expected a number, got a boolean"},
      {R"({"worker": {"pollthreshold": "nan"}})", "'Worker.PollThreshold' cannot read \"nan\" as a number"},
  };
  for (const auto& [json, error] : errors) {
    auto w = DecodeWorker(json);
    ASSERT_FALSE(w) << json;
    EXPECT_EQ(w.error().Text(), error);
  }
}

}  // namespace
}  // namespace svc::config
