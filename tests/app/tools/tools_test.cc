// `cmd render` and `cmd check`, run as the built binary: whole outputs of
// render compared with reviewed files (both formats, clock fixed), check on
// good and broken configurations, and check --connect against the stand-in
// peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/redis_fixture.h"
#include "support/temp_dir.h"
#include "support/test_gateway/gateway_process.h"

extern char** environ;

namespace {

const std::string kBin = SYSCMD_BINARY_DIR;
const std::string kSrc = SYSCMD_SOURCE_DIR;
const std::string kData = kSrc + "/tests/app/tools/testdata";
const std::string kNow = "2026-01-02T03:04:05Z";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the cmd binary with `args`, the environment plus `env`, and waits.
Outcome RunCmd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  testsupport::TempDir dir;
  std::vector<std::string> argv{kBin + "/src/cmd/cmd"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const std::string outPath = dir.Path("out"), errPath = dir.Path("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Outcome r;
  if (posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// Local times are those of UTC, so that "#$time" reads the same everywhere.
const std::map<std::string, std::string> kUtc = {{"TZ", "UTC"}};

// ---- render ---------------------------------------------------------------------

struct RenderCase {
  std::string name;  // the expected outputs: testdata/render/<name>.txt and .json
  std::string job;   // relative to the source tree
  int status;
};

TEST(Render, WholeOutputsInBothFormats) {
  const std::vector<RenderCase> cases = {
      {"01-node-command", "examples/01-node-command.json", 0},
      {"02-model-batch", "examples/02-model-batch.json", 0},
      {"03-script-and-system-variable", "examples/03-script-and-system-variable.json", 0},
      {"04-wrong-type", "examples/04-wrong-type.json", 1},
      {"node-record", "tests/app/tools/testdata/jobs/node-record.json", 0},
      {"missing-variable", "tests/app/tools/testdata/jobs/missing-variable.json", 1},
      {"script-error", "tests/app/tools/testdata/jobs/script-error.json", 1},
      {"unknown-record", "tests/app/tools/testdata/jobs/unknown-record.json", 1},
  };
  for (const auto& c : cases) {
    for (const std::string format : {"text", "json"}) {
      SCOPED_TRACE(c.name + " as " + format);
      // Run from the source tree so the job's path in the output is the
      // relative one written above.
      Outcome r = RunCmd({"render", "--job", kSrc + "/" + c.job, "--records", kData + "/records.json", "--now", kNow,
                          "--format", format},
                         kUtc);
      EXPECT_EQ(r.status, c.status) << r.err;
      std::string expected = ReadFile(kData + "/render/" + c.name + (format == "text" ? ".txt" : ".json"));
      // The outputs name the job by the path given; the files hold it
      // relative to the source tree.
      std::string out = r.out;
      for (size_t at; (at = out.find(kSrc + "/")) != std::string::npos;) out.erase(at, kSrc.size() + 1);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(Render, TheClockFollowsNow) {
  const std::string job = kSrc + "/examples/03-script-and-system-variable.json";
  const std::string records = kData + "/records.json";
  Outcome utc = RunCmd({"render", "--job", job, "--records", records, "--now", "2026-03-04T23:30:00Z"}, kUtc);
  EXPECT_NE(utc.out.find("\"tuned on 2026-03-04\""), std::string::npos) << utc.out;
  // The same instant written with an offset, seen from a zone a day ahead.
  Outcome east =
      RunCmd({"render", "--job", job, "--records", records, "--now", "2026-03-05T07:30:00+08:00"}, {{"TZ", "CST-8"}});
  EXPECT_NE(east.out.find("\"tuned on 2026-03-05\""), std::string::npos) << east.out;
}

TEST(Render, ConfigurationSuppliesScriptLimits) {
  testsupport::TempDir dir;
  const std::string conf = dir.Write("limits.yaml", "FlowTypeName: cmd\nScript:\n  TimeLimit: 200\n");
  const std::string job = dir.Write("loop.json", R"({"config": {"commandType": "node", "name": "spin",
      "node": [{"id": "pump-1", "name": "Pump 1"}], "params": {"x": "{#(function () { for (;;) {} })() + ${a}#}"}},
      "variables": {"#project": "demo", "a": 1}})");
  Outcome r = RunCmd({"render", "--job", job, "--conf", conf, "--now", kNow});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("script timed out after 200 ms"), std::string::npos) << r.out;
}

TEST(Render, BadUsageAndUnreadableFiles) {
  testsupport::TempDir dir;
  const std::string good = kSrc + "/examples/01-node-command.json";
  const std::string notObject = dir.Write("list.json", "[1, 2]");
  const std::string badRecords = dir.Write("records.json", R"({"nodes": []})");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{"render"}, "--job is required"},
      {{"render", "--job", good, "--format", "xml"}, "--format"},
      {{"render", "--job", good, "--bogus"}, "--bogus"},
      {{"render", "--job", good, "--now", "yesterday"}, "render: --now: not a time of the form"},
      {{"render", "--job", good, "--now", "2026-01-02 03:04:05"}, "render: --now: not a time of the form"},
      {{"render", "--job", dir.Path("absent.json")}, "render: " + dir.Path("absent.json") + ": No such file"},
      {{"render", "--job", kData + "/jobs/invalid.json"},
       "render: " + kData +
           "/jobs/invalid.json: invalid character '}' looking for beginning of object key string "
           "at offset 37 (line 2, column 36)"},
      {{"render", "--job", notObject}, "render: " + notObject + ": the job must be a JSON object"},
      {{"render", "--job", good, "--records", badRecords},
       "render: " + badRecords + ": \"nodes\" must be an object of records by ID"},
      {{"render", "--job", good, "--conf", dir.Path("absent.yaml")}, "render: " + dir.Path("absent.yaml") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = RunCmd(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// ---- check ----------------------------------------------------------------------

const char* kGoodConfig = R"(FlowTypeName: cmd
Log:
  Level: 4
  Output: stderr
Mongo:
  Addr: mongodb://app:mongo-secret@127.0.0.1:27017/iot
Redis:
  Addrs: [127.0.0.1:6379]
  Password: redis-secret
Zeebe:
  GatewayAddress: 127.0.0.1:26500
  UsePlaintextConnection: true
Script:
  TimeLimit: 1000
)";

TEST(Check, GoodFilePrintsTheEffectiveConfigurationMasked) {
  testsupport::TempDir dir;
  const std::string conf = dir.Write("good.yaml", kGoodConfig);
  Outcome r = RunCmd({"check", "--conf", conf}, {{"SCRIPT.TIMELIMIT", "2500"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"TimeLimit\": 2500"), std::string::npos) << r.out;  // the override applies
  EXPECT_EQ(r.out.find("redis-secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("mongo-secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"Password\": \"******\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("problem:"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("configuration OK\n")) << r.out;
}

TEST(Check, EachKindOfProblemIsOneLineNamingTheKey) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::string replace;  // a line of kGoodConfig
    std::string with;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"no job type", "FlowTypeName: cmd", "FlowTypeName: \"\"", "problem: FlowTypeName: empty"},
      {"gateway address", "GatewayAddress: 127.0.0.1:26500", "GatewayAddress: 127.0.0.1",
       "problem: Zeebe.GatewayAddress: \"127.0.0.1\" is not host:port"},
      {"redis port", "Addrs: [127.0.0.1:6379]", "Addrs: [127.0.0.1:6379, \"127.0.0.1:99999\"]",
       "problem: Redis.Addrs[1]: \"127.0.0.1:99999\" is not host:port"},
      {"no redis", "Addrs: [127.0.0.1:6379]", "Addrs: []", "problem: Redis.Addrs: empty"},
      {"mongo", "Addr: mongodb://app:mongo-secret@127.0.0.1:27017/iot", "Addr: 127.0.0.1:27017",
       "problem: Mongo.Addr: not a connection string"},
      {"negative limit", "TimeLimit: 1000", "TimeLimit: -5", "problem: Script.TimeLimit: -5 is not greater than zero"},
      {"log level", "Level: 4", "Level: 9", "problem: Log.Level: 9 is not from 0 to 6"},
      {"log folder", "Output: stderr", "Output: file\n  OutputFile: " + dir.Path("nowhere/cmd.log"),
       "problem: Log.OutputFile: the folder \"" + dir.Path("nowhere") + "\" does not exist"},
      {"log file", "Output: stderr", "Output: file", "problem: Log.OutputFile: empty while Log.Output is \"file\""},
      {"worker", "TimeLimit: 1000", "TimeLimit: 1000\nWorker:\n  Concurrency: 40",
       "Worker.Concurrency 40 is above Worker.MaxJobsActive 32"},
      {"ledger", "TimeLimit: 1000", "TimeLimit: 1000\nLedger:\n  Enabled: true\n  OnUnknown: skip",
       "problem: invalid configuration: Ledger.OnUnknown \"skip\" is neither resend nor fail"},
      {"management", "TimeLimit: 1000", "TimeLimit: 1000\nManagement:\n  Addr: nowhere",
       "problem: management address \"nowhere\" is not host:port"},
      {"missing CA file", "TimeLimit: 1000", "TimeLimit: 1000\nAPI:\n  CAFile: " + dir.Path("absent.pem"),
       "problem: API.CAFile: \"" + dir.Path("absent.pem") + "\": No such file or directory"},
      {"CA file without a certificate", "TimeLimit: 1000",
       "TimeLimit: 1000\nAPI:\n  CAFile: " + dir.Write("empty.pem", "not a certificate\n"),
       "problem: API.CAFile: \"" + dir.Path("empty.pem") + "\" holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = kGoodConfig;
    const size_t at = text.find(c.replace);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.replace.size(), c.with);
    Outcome r = RunCmd({"check", "--conf", dir.Write(c.name + ".yaml", text)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
    // Exactly one problem per case.
    EXPECT_EQ(r.out.find("problem:"), r.out.rfind("problem:")) << r.out;
    EXPECT_EQ(r.out.find("configuration OK"), std::string::npos) << r.out;
  }
}

TEST(Check, UnloadableFileIsAProblem) {
  testsupport::TempDir dir;
  Outcome missing = RunCmd({"check", "--conf", dir.Path("absent.yaml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("problem: " + dir.Path("absent.yaml") + ": Fatal error config file: "), std::string::npos)
      << missing.out;
  Outcome wrongType = RunCmd({"check", "--conf", dir.Write("bad.yaml", "Log:\n  Level: loud\n")});
  EXPECT_EQ(wrongType.status, 1);
  EXPECT_NE(wrongType.out.find("unable to decode into struct: "), std::string::npos) << wrongType.out;
}

TEST(Check, ConnectReportsEveryPeerAndTheOneThatIsDown) {
  auto redis = svc::test::RedisServer::Start();
  testsupport::MongoTestServer mongo;
  testgw::GatewayProcess gateway;
  ASSERT_EQ(gateway.Start(kBin + "/tests/support/test_gateway/test-gateway"), "");

  testsupport::TempDir dir;
  const std::string conf = dir.Write(
      "peers.yaml", "FlowTypeName: cmd\nMongo:\n  Addr: " + mongo.uri() + "\nRedis:\n  Addrs: [" + redis->addr() +
                        "]\nZeebe:\n  GatewayAddress: " + gateway.Address() + "\n  UsePlaintextConnection: true\n");
  Outcome up = RunCmd({"check", "--conf", conf, "--connect"});
  EXPECT_EQ(up.status, 0) << up.out;
  EXPECT_NE(up.out.find("peer gateway " + gateway.Address() + ": ok (cluster size 1"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("peer redis " + redis->addr() + ": ok (PONG)"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("peer mongodb mongodb://127.0.0.1:"), std::string::npos) << up.out;
  EXPECT_EQ(up.out.find("unreachable"), std::string::npos) << up.out;
  EXPECT_EQ(up.out.find("peer ledger"), std::string::npos) << up.out;  // not enabled
  // With the ledger on, its own call is made, under its own time limit.
  const std::string withLedger =
      dir.Write("ledger.yaml", ReadFile(conf) + "Ledger:\n  Enabled: true\n  KeyPrefix: \"check:\"\n");
  Outcome ledger = RunCmd({"check", "--conf", withLedger, "--connect"});
  EXPECT_EQ(ledger.status, 0) << ledger.out;
  EXPECT_NE(ledger.out.find("peer ledger " + redis->addr() + ": ok (read check:probe within 500 ms)"),
            std::string::npos)
      << ledger.out;

  redis->Stop();
  Outcome ledgerDown = RunCmd({"check", "--conf", withLedger, "--connect"});
  EXPECT_NE(ledgerDown.out.find("peer ledger " + redis->addr() + ": unreachable: "), std::string::npos)
      << ledgerDown.out;
  Outcome down = RunCmd({"check", "--conf", conf, "--connect"});
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_NE(down.out.find("peer redis " + redis->addr() + ": unreachable: Redis客户端Ping错误: "), std::string::npos)
      << down.out;
  EXPECT_NE(down.out.find("peer gateway " + gateway.Address() + ": ok"), std::string::npos) << down.out;
  EXPECT_NE(down.out.find(": ok (ping ok)"), std::string::npos) << down.out;
  EXPECT_EQ(down.out.find("configuration OK"), std::string::npos) << down.out;
}

}  // namespace
