#include "app/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/library_options.h"
#include "support/temp_dir.h"

extern char** environ;

namespace app::config {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the driver in dir with the given arguments and extra environment.
RunResult RunDriver(const TempDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv_s = {CONFIG_DRIVER};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s(env);
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = dir.Path(".stdout"), err = dir.Path(".stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.Path().c_str());
  pid_t pid = -1;
  RunResult r;
  int rc = posix_spawn(&pid, CONFIG_DRIVER, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return r;
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// ---- Fatal paths: one dated line on standard error, status 1 ---------------

TEST(AppConfigMustLoadTest, EndsTheProcessWithTheFatalLine) {
  TempDir dir;
  const std::string d = dir.Path();
  struct Case {
    const char* name;
    std::string file;  // written into dir when not empty
    std::string content;
    std::string arg;
    std::string message;  // everything after the date-time prefix
  };
  const std::vector<Case> cases = {
      {"not found without directory", "app.yaml", "a: 1\n", "app.yaml",
       "Fatal error config file:  Config File \"app\" Not Found in \"[]\""},
      {"not found in directory", "", "", d + "/conf/none.yaml",
       "Fatal error config file:  Config File \"none\" Not Found in \"[" + d + "/conf/]\""},
      {"no file type", "conf/plain", "a: 1\n", d + "/conf/plain",
       "Fatal error config file:  configuration path \"" + d +
           "/conf/plain\" has no file type: its file name must end in .json, .yaml, .yml or .toml"},
      {"unsupported type", "conf/app.hcl", "a = 1\n", d + "/conf/app.hcl",
       "Fatal error config file:  Unsupported Config Type \"hcl\""},
      {"empty file", "conf/empty.yaml", "", d + "/conf/empty.yaml",
       "Fatal error config file:  While parsing config: the file is empty"},
      {"binary garbage", "conf/bin.json", std::string("\xff\xfe\x00\x01\x02garbage", 12), d + "/conf/bin.json",
       "Fatal error config file:  While parsing config: not a text file (byte 0 is not UTF-8 text)"},
      {"deep json", "conf/deep.json", std::string(100000, '[') + std::string(100000, ']'), d + "/conf/deep.json",
       "Fatal error config file:  the configuration is nested deeper than 1000 levels"},
      {"deep yaml", "conf/deep.yaml", "a: " + std::string(100000, '{') + std::string(100000, '}'),
       d + "/conf/deep.yaml", "Fatal error config file:  the configuration is nested deeper than 1000 levels"},
      {"section as scalar", "conf/scalar.yaml", "Log: verbose\n", d + "/conf/scalar.yaml",
       "unable to decode into struct:  'Log' expected a map, got a text"},
      {"text for a number", "conf/text.toml", "[Mongo]\nPoolSize = \"many\"\n", d + "/conf/text.toml",
       "unable to decode into struct:  'Mongo.PoolSize' cannot read \"many\" as an unsigned integer"},
      {"16-bit range", "conf/range.json", R"({"Mongo": {"HeartbeatInterval": 70000}})", d + "/conf/range.json",
       "unable to decode into struct:  'Mongo.HeartbeatInterval' 70000 is out of range for an unsigned 16-bit "
       "integer"},
  };
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    if (!c.file.empty()) dir.Write(c.file, c.content);
    RunResult r = RunDriver(dir, {c.arg});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, stamp)) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(m.length()), c.message + "\n") << c.name;
  }
}

// ---- Loading once -----------------------------------------------------------

TEST(AppConfigMustLoadTest, ActsOnlyOnce) {
  TempDir dir;
  const std::string first = dir.Write("conf/first.yaml", "flowTypeName: first\n");
  const std::string second = dir.Write("other/second.yaml", "flowTypeName: second\n");
  RunResult r = RunDriver(dir, {first, second});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "FlowTypeName=first\n");
  // A second call does not even look at its path.
  r = RunDriver(dir, {first, dir.Path("missing.yaml")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "FlowTypeName=first\n");
  EXPECT_EQ(r.err, "");
}

TEST(AppConfigMustLoadTest, EnvironmentOverridesKeysOfTheFile) {
  TempDir dir;
  const std::string path = dir.Write("config/config.yaml", "flowTypeName: cmd\nZeebe:\n  GatewayAddress: a:1\n");
  EXPECT_EQ(RunDriver(dir, {path}, {"FLOWTYPENAME=other"}).out, "FlowTypeName=other\n");
  EXPECT_EQ(RunDriver(dir, {path}, {"FLOWTYPENAME="}).out, "FlowTypeName=cmd\n");
  EXPECT_EQ(RunDriver(dir, {"config/config.yaml"}).out, "FlowTypeName=cmd\n");
}

// ---- The print-out ----------------------------------------------------------

constexpr const char* kSmallFile = R"(RunMode: debug
PrintConfig: true
FlowTypeName: cmd
Log: {Level: "5", HookLevels: "error,warn"}
Mongo: {Addr: "mongodb://user:secret@127.0.0.1:27017/iot", PoolSize: 8, HeartbeatInterval: 15}
Influx: {Timeout: 30}
Redis: {Type: single, Addrs: "127.0.0.1:6379", Password: s3cret}
MQTT: {Password: mqtt-pw}
RabbitMQ: {Password: rabbit-pw}
JWTAuth: {Enable: true, SigningKey: jwt-key}
API: {Timeout: 60}
Zeebe: {GatewayAddress: "127.0.0.1:26500", UsePlaintextConnection: true}
)";

constexpr const char* kSmallPrint = R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "Swagger": false,
 "FileServer": "",
 "SVG": "",
 "FlowTypeName": "cmd",
 "Log": {
  "Level": 5,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": [
   "error",
   "warn"
  ],
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Mongo": {
  "Addr": "mongodb://user:******@127.0.0.1:27017/iot",
  "DBName": "",
  "PoolSize": 8,
  "HeartbeatInterval": 15,
  "MaxConnIdleTime": 0
 },
 "Influx": {
  "Protocol": "",
  "Addr": "",
  "Username": "",
  "Password": "",
  "Timeout": 30
 },
 "Redis": {
  "Type": "single",
  "Addrs": [
   "127.0.0.1:6379"
  ],
  "Password": "******",
  "PoolSize": 0,
  "RetryTimeout": 5000
 },
 "HTTP": {
  "Host": "",
  "Port": 0,
  "CertFile": "",
  "KeyFile": "",
  "ShutdownTimeout": 0,
  "MaxContentLength": 0,
  "MaxLoggerLength": 0
 },
 "Root": {
  "UserName": ""
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": null,
  "AllowMethods": null,
  "AllowHeaders": null,
  "AllowCredentials": false,
  "MaxAge": 0
 },
 "GZIP": {
  "Enable": false,
  "ExcludedExtentions": null,
  "ExcludedPaths": null
 },
 "RateLimiter": {
  "Enable": false,
  "Count": 0,
  "RedisDB": 0
 },
 "MQ": {
  "MQType": "",
  "TopicPrefix": ""
 },
 "MQTT": {
  "Host": "",
  "Port": 0,
  "Username": "",
  "Password": "******"
 },
 "RabbitMQ": {
  "Host": "",
  "Port": 0,
  "Username": "",
  "Password": "******",
  "VHost": "",
  "Exchange": "",
  "Queue": ""
 },
 "JWTAuth": {
  "Enable": true,
  "SigningMethod": "",
  "SigningKey": "******",
  "Expired": 0,
  "Store": "",
  "FilePath": "",
  "RedisDB": 0,
  "RedisPrefix": ""
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 60,
  "MaxResponseSize": 0,
  "CAFile": ""
 },
 "Zeebe": {
  "GatewayAddress": "127.0.0.1:26500",
  "UsePlaintextConnection": true,
  "MaxMessageSize": 0
 },
 "Script": {
  "TimeLimit": 0,
  "MemoryLimit": 0,
  "ModulePaths": null,
  "Trace": true,
  "OutputLimit": 0,
  "ConfigLimit": 0,
  "TotalMemoryLimit": 0
 },
 "Management": {
  "Addr": "",
  "PingInterval": 0,
  "HeaderTimeout": 5000,
  "MaxConnections": 64,
  "MaxConnectionsPerClient": 8,
  "MaxRequestSize": 65536
 },
 "Worker": {
  "Name": "default",
  "MaxJobsActive": 32,
  "Concurrency": 4,
  "Timeout": 300000,
  "PollInterval": 100,
  "PollThreshold": 0.3,
  "RequestTimeout": 10000,
  "ShutdownTimeout": 20000,
  "StreamEnabled": false,
  "TenantIds": null,
  "RetryBackoff": 0
 },
 "Ledger": {
  "Enabled": false,
  "KeyPrefix": "syscmd:ledger:",
  "TTL": 86400,
  "OnUnknown": "resend",
  "OnRedisError": "proceed",
  "Timeout": 500
 }
})";

TEST(AppConfigPrintTest, PrintsTheEffectiveConfigurationOnceWhenAsked) {
  TempDir dir;
  const std::string path = dir.Write("conf/small.yaml", kSmallFile);
  RunResult r = RunDriver(dir, {path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kSmallPrint) + "\nFlowTypeName=cmd\n");
  EXPECT_EQ(r.err, "");

  // The print-out shows what the environment made of the file.
  r = RunDriver(dir, {path}, {"REDIS.ADDRS=a:6379,b:6379"});
  EXPECT_NE(r.out.find("\"Addrs\": [\n   \"a:6379\",\n   \"b:6379\"\n  ],"), std::string::npos) << r.out;

  const std::string quiet = dir.Write("conf/quiet.yaml", "PrintConfig: false\nFlowTypeName: cmd\n");
  r = RunDriver(dir, {quiet});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "FlowTypeName=cmd\n");
}

// ---- In process -------------------------------------------------------------

TEST(AppConfigTest, ExampleFilesAgreeInEveryFormat) {
  const std::string dir = std::string(SYSCMD_SOURCE_DIR) + "/configs/";
  // Each example has a base name of its own, so the file search finds it.
  const std::map<std::string, std::string> files = {
      {"yaml", "example.yaml"}, {"json", "example-json.json"}, {"toml", "example-toml.toml"}};
  std::vector<std::string> printed;
  for (const char* type : {"yaml", "json", "toml"}) {
    std::ifstream in(dir + files.at(type), std::ios::binary);
    ASSERT_TRUE(in) << dir << files.at(type);
    std::stringstream ss;
    ss << in.rdbuf();
    auto tree = svc::config::Parse(ss.str(), type);
    ASSERT_TRUE(tree) << type << ": " << tree.error().Text();
    Config cfg;
    svc::config::Decoder d;
    DecodeFields(d, *tree, cfg);
    ASSERT_TRUE(d.Ok()) << type << ": " << d.ErrorText();
    EXPECT_EQ(cfg.FlowTypeName, "cmd") << type;
    EXPECT_EQ(cfg.Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"}) << type;
    EXPECT_EQ(cfg.Mongo.Addr, "mongodb://127.0.0.1:27017") << type;
    EXPECT_EQ(cfg.Zeebe.GatewayAddress, "127.0.0.1:26500") << type;
    EXPECT_TRUE(cfg.Zeebe.UsePlaintextConnection) << type;
    EXPECT_EQ(cfg.Log.Level, 4) << type;
    EXPECT_EQ(cfg.Log.Format, "text") << type;
    EXPECT_EQ(cfg.Log.Output, "stderr") << type;
    EXPECT_EQ(cfg.API.Host, "") << type;
    printed.push_back(ToJson(cfg).dump());
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0], printed[2]);
  auto loaded = Load({dir + "example.yaml"});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(ToJson(*loaded).dump(), printed[0]);
}

TEST(AppConfigTest, IsDebugModeOnlyForExactlyDebug) {
  for (auto [mode, want] : std::vector<std::pair<const char*, bool>>{
           {"debug", true}, {"Debug", false}, {" debug", false}, {"release", false}, {"", false}}) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), want) << mode;
  }
}

TEST(AppConfigTest, ManagementSectionIsReadAndChecked) {
  TempDir dir;
  const std::string path =
      dir.Write("m.yaml", "flowTypeName: cmd\nmanagement:\n  addr: \"127.0.0.1:9100\"\n  pingInterval: 3\n");
  auto cfg = Load({path});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Management.Addr, "127.0.0.1:9100");
  EXPECT_EQ(cfg->Management.PingInterval, 3);

  struct Case {
    std::string addr;
    int64_t pingInterval;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"", 0, true},
                                         {"127.0.0.1:9100", 0, true},
                                         {"0.0.0.0:0", 10, true},
                                         {"localhost:65535", 0, true},
                                         {"[::1]:9100", 0, true},
                                         {"127.0.0.1", 0, false},
                                         {":9100", 0, false},
                                         {"127.0.0.1:", 0, false},
                                         {"127.0.0.1:65536", 0, false},
                                         {"127.0.0.1:-1", 0, false},
                                         {"127.0.0.1:91x", 0, false},
                                         {"::1:9100", 0, false},
                                         {"[]:9100", 0, false},
                                         {"127.0.0.1:9100", -1, false}}) {
    svc::config::Management m{.Addr = c.addr, .PingInterval = c.pingInterval};
    auto st = ManagementOptions(m);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.addr << " " << c.pingInterval;
    if (!st && c.pingInterval >= 0) {
      EXPECT_EQ(st.error().Text(), "management address \"" + c.addr + "\" is not host:port");
    }
  }
}

TEST(WorkerOptionsTest, ValidationNamesTheKeyAndTheValue) {
  // The defaults, and a section as an override would set it, pass.
  ASSERT_TRUE(WorkerOptions(svc::config::Worker{}).has_value());
  svc::config::Worker some;
  some.MaxJobsActive = 8;
  some.Concurrency = 8;
  some.ShutdownTimeout = 0;
  some.PollThreshold = 0.5;
  auto mapped = WorkerOptions(some);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Text();
  EXPECT_EQ(mapped->MaxJobsActive, 8);
  EXPECT_EQ(mapped->ShutdownTimeout, std::chrono::milliseconds(0));

  using W = svc::config::Worker;
  struct Case {
    const char* name;
    void (*set)(W&);
    const char* message;
  };
  const Case cases[] = {
      {"no jobs", [](W& w) { w.MaxJobsActive = 0; }, "Worker.MaxJobsActive 0 is below 1"},
      {"too many jobs", [](W& w) { w.MaxJobsActive = 1LL << 31; },
       "Worker.MaxJobsActive 2147483648 is above 2147483647"},
      {"too many threads", [](W& w) { w.Concurrency = 1LL << 40; },
       "Worker.Concurrency 1099511627776 is above 2147483647"},
      {"no threads", [](W& w) { w.Concurrency = -1; }, "Worker.Concurrency -1 is below 1"},
      {"more threads than jobs", [](W& w) { w.Concurrency = 40; },
       "Worker.Concurrency 40 is above Worker.MaxJobsActive 32"},
      {"no timeout", [](W& w) { w.Timeout = 0; }, "Worker.Timeout 0 is below 1"},
      {"no poll interval", [](W& w) { w.PollInterval = 0; }, "Worker.PollInterval 0 is below 1"},
      {"threshold zero", [](W& w) { w.PollThreshold = 0; }, "Worker.PollThreshold 0 is outside (0, 1]"},
      {"threshold above one", [](W& w) { w.PollThreshold = 1.5; }, "Worker.PollThreshold 1.5 is outside (0, 1]"},
      {"no long poll", [](W& w) { w.RequestTimeout = -5; }, "Worker.RequestTimeout -5 is below 1"},
      {"negative shutdown", [](W& w) { w.ShutdownTimeout = -1; }, "Worker.ShutdownTimeout -1 is below 0"},
      {"negative backoff", [](W& w) { w.RetryBackoff = -1; }, "Worker.RetryBackoff -1 is below 0"},
      {"no name", [](W& w) { w.Name.clear(); }, "Worker.Name \"\" is empty"},
      {"two at once",
       [](W& w) {
         w.Concurrency = 0;
         w.PollThreshold = 2;
       },
       "Worker.Concurrency 0 is below 1; Worker.PollThreshold 2 is outside (0, 1]"},
  };
  for (const auto& c : cases) {
    W w;
    c.set(w);
    auto st = WorkerOptions(w);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), std::string("invalid configuration: ") + c.message) << c.name;
  }
}

TEST(LedgerOptionsTest, OffByDefaultAndEachSettingChecked) {
  // Off, nothing is checked: values that would be refused do not stop a
  // service that does not use them.
  svc::config::Ledger off;
  off.TTL = -1;
  auto none = LedgerOptions(off, svc::config::Worker{});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  svc::config::Ledger on;
  on.Enabled = true;
  on.OnUnknown = "fail";
  on.OnRedisError = "fail";
  svc::config::Worker worker;
  worker.Name = "cmd-7";
  auto mapped = LedgerOptions(on, worker);
  ASSERT_TRUE(mapped.has_value() && mapped->has_value());
  EXPECT_EQ((*mapped)->OnUnknown, ledger::Options::Unknown::kFail);
  EXPECT_EQ((*mapped)->OnRedisError, ledger::Options::RedisError::kFail);
  EXPECT_EQ((*mapped)->TTL, std::chrono::seconds(86400));
  EXPECT_EQ((*mapped)->Timeout, std::chrono::milliseconds(500));
  EXPECT_EQ((*mapped)->Worker, "cmd-7");

  using L = svc::config::Ledger;
  struct Case {
    const char* name;
    void (*set)(L&);
    const char* message;
  };
  const Case cases[] = {
      {"unknown policy", [](L& l) { l.OnUnknown = "skip"; }, "Ledger.OnUnknown \"skip\" is neither resend nor fail"},
      {"policy in capitals", [](L& l) { l.OnUnknown = "FAIL"; },
       "Ledger.OnUnknown \"FAIL\" is neither resend nor fail"},
      {"redis policy", [](L& l) { l.OnRedisError = "retry"; },
       "Ledger.OnRedisError \"retry\" is neither proceed nor fail"},
      {"no prefix", [](L& l) { l.KeyPrefix.clear(); }, "Ledger.KeyPrefix \"\" is empty"},
      {"no TTL", [](L& l) { l.TTL = 0; }, "Ledger.TTL 0 is below 1"},
      {"TTL within the job timeout", [](L& l) { l.TTL = 300; },
       "Ledger.TTL 300 is not above Worker.Timeout (300000 ms)"},
      {"no timeout", [](L& l) { l.Timeout = 0; }, "Ledger.Timeout 0 is below 1"},
      {"two at once",
       [](L& l) {
         l.OnRedisError = "";
         l.Timeout = -5;
       },
       "Ledger.OnRedisError \"\" is neither proceed nor fail; Ledger.Timeout -5 is below 1"},
  };
  for (const auto& c : cases) {
    L l;
    l.Enabled = true;
    c.set(l);
    auto st = LedgerOptions(l, svc::config::Worker{});
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), std::string("invalid configuration: ") + c.message) << c.name;
  }
}

}  // namespace
}  // namespace app::config
