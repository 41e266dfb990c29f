// End-to-end tests of the `cmd` binary against the stand-in peers: the test
// gateway, a real redis-server, the MongoDB test server and the platform
// stand-in. Each test starts its own `cmd` process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/proc_status.h"
#include "support/redis_fixture.h"
#include "support/test_gateway/gateway_process.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = SYSCMD_BINARY_DIR;
const std::string kJobType = "system-command";
const std::string kProject = "demo";
const std::string kToken = "e2e-token-7f3a";

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 20s) {
  return testgw::GatewayProcess::Eventually(cond, limit);
}

// The platform stand-in, driven through its control port.
class PlatformStub {
 public:
  PlatformStub() : proc_({kBin + "/tests/support/platform_stub/platform-stub", "--port", "0"}) {
    port_ = std::stoi(proc_.WaitFor("http="));
  }
  int port() const { return port_; }
  void Rules(const json& rules) { Post("/__control/rules", rules.dump()); }
  void Reset() { Post("/__control/reset", "{}"); }
  json Requests() {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/__control/requests");
    if (!res) throw std::runtime_error("platform stub unreachable");
    return json::parse(res->body);
  }

 private:
  void Post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post(path.c_str(), body, "application/json");
    if (!res || res->status != 200) throw std::runtime_error("platform stub refused " + path);
  }
  testsupport::ChildProcess proc_;
  int port_ = 0;
};

// One `cmd` process with its standard error captured in a file.
class CmdProcess {
 public:
  CmdProcess(const std::vector<std::string>& args, const std::string& logPath) : logPath_(logPath) {
    std::vector<std::string> argv{kBin + "/src/cmd/cmd"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (logPath + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CmdProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits for the process to end; returns its exit status (-1: killed or
  // still running after the limit).
  int Wait(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Log() const { return ReadFile(logPath_); }
  std::string Out() const { return ReadFile(logPath_ + ".out"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

 private:
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid_ = -1;
  std::string logPath_;
};

// Peers shared by every test of the suite; each test resets them.
class CmdE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = svc::test::RedisServer::Start().release();
    mongo_ = new testsupport::MongoTestServer();
    gateway_ = new testgw::GatewayProcess();
    std::string err = gateway_->Start(kBin + "/tests/support/test_gateway/test-gateway");
    if (!err.empty()) throw std::runtime_error(err);
    stub_ = new PlatformStub();
    json token = {{"tokenType", "Bearer"}, {"expiresAt", time(nullptr) + 86400}, {"accessToken", kToken}};
    redis_->Cli({"HSET", "authToken", kProject, token.dump()});
  }
  static void TearDownTestSuite() {
    delete stub_;
    delete gateway_;
    delete mongo_;
    delete redis_;
  }

  void SetUp() override {
    gateway_->Reset();
    stub_->Reset();
    dir_ = fs::temp_directory_path() / ("cmd-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Settings {
    std::string mongo;
    std::string redis;
    int apiTimeout = 5;
    int level = 5;
    std::string format = "text";
    std::string redisExtra = "";  // further lines of the redis section
    // Names the configuration and log files (several processes in one test)
    // and, when not "cmd", the worker.
    std::string name = "cmd";
  };

  std::string WriteConfig(const Settings& s) {
    std::string path = (dir_ / (s.name + ".yaml")).string();
    std::ofstream out(path);
    out << "runMode: test\nflowTypeName: " << kJobType << "\n"
        << "log:\n  level: " << s.level << "\n  format: " << s.format << "\n  output: stderr\n"
        << "mongo:\n  addr: \"" << (s.mongo.empty() ? mongo_->uri() : s.mongo) << "\"\n  poolSize: 4\n"
        << "redis:\n  type: single\n  addrs: " << (s.redis.empty() ? redis_->addr() : s.redis) << "\n"
        << s.redisExtra << "api:\n  schema: http\n  host: 127.0.0.1:" << stub_->port()
        << "\n  timeout: " << s.apiTimeout << "\n"
        << "zeebe:\n  gatewayAddress: " << gateway_->Address() << "\n  usePlaintextConnection: true\n";
    if (!script_.empty()) out << "script:\n" << script_;
    if (!management_.empty()) out << "management:\n" << management_;
    if (!worker_.empty() || s.name != "cmd") out << "worker:\n" << worker_;
    if (s.name != "cmd") out << "  name: " << s.name << "\n";
    if (!ledger_.empty()) out << "ledger:\n" << ledger_;
    return path;
  }

  std::unique_ptr<CmdProcess> StartCmd() { return StartCmd(Settings()); }
  std::unique_ptr<CmdProcess> StartCmd(const Settings& s) {
    auto cmd = std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(s)},
                                            (dir_ / (s.name + ".log")).string());
    EXPECT_TRUE(cmd->started());
    EXPECT_TRUE(Eventually([&] { return cmd->LogHas("服务启动"); })) << cmd->Log();
    return cmd;
  }

  static int64_t Enqueue(const json& config, const json& variables, int retries = 3,
                         const std::string& elementId = "Task_1") {
    return gateway_->Enqueue(
        {{"type", kJobType},
         {"bpmnProcessId", "proc-e2e"},
         {"elementId", elementId},
         {"customHeaders", {{"config", config.is_string() ? config.get<std::string>() : config.dump()}}},
         {"variables", variables},
         {"retries", retries}});
  }
  static int64_t EnqueueRaw(const json& customHeaders, const json& variables) {
    return gateway_->Enqueue({{"type", kJobType},
                              {"bpmnProcessId", "proc-e2e"},
                              {"elementId", "Task_1"},
                              {"customHeaders", customHeaders},
                              {"variables", variables},
                              {"retries", 3}});
  }

  // A job whose headers (when headersBase64 is not empty) or other fields
  // are given as raw bytes, base64-encoded.
  static int64_t EnqueueBytes(const std::string& headersBase64, json fields) {
    fields["type"] = kJobType;
    fields["bpmnProcessId"] = "proc-e2e";
    fields["elementId"] = "Task_1";
    fields["retries"] = 3;
    if (!headersBase64.empty()) fields["customHeadersBase64"] = headersBase64;
    return gateway_->Enqueue(fields);
  }

  // Waits until the job is completed or failed at least once.
  static json Outcome(int64_t key, std::chrono::milliseconds limit = 20s) {
    json job;
    Eventually(
        [&] {
          job = gateway_->Job(key);
          return job["state"] == "completed" || !job["failures"].empty();
        },
        limit);
    return job;
  }

  static json NodeConfig() {
    return {{"commandType", "node"},
            {"name", "start"},
            {"node", {{{"id", "pump-1"}, {"name", "Pump 1"}}, {{"id", "pump-2"}, {"name", "Pump 2"}}}},
            {"params", {{"speed", "${speed}"}, {"label", "v=${speed}"}}}};
  }

  static inline svc::test::RedisServer* redis_ = nullptr;
  static inline testsupport::MongoTestServer* mongo_ = nullptr;
  static inline testgw::GatewayProcess* gateway_ = nullptr;
  static inline PlatformStub* stub_ = nullptr;
  fs::path dir_;
  std::string script_;      // the lines of the configuration's "script" section, indented
  std::string management_;  // the same for the "management" section
  std::string worker_;      // the same for the "worker" section
  std::string ledger_;      // the same for the "ledger" section
};

TEST_F(CmdE2E, NodeCommandReachesTheDriverAndCompletesWithTheVariables) {
  auto cmd = StartCmd();
  json variables = {{"#project", kProject}, {"speed", 1450}, {"big", 12345678901234567890.0}, {"tiny", 1e-7}};
  int64_t key = Enqueue(NodeConfig(), variables);
  json job = Outcome(key);
  ASSERT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
  // The variables go back as received, re-encoded (members in key order,
  // numbers in their shortest form).
  EXPECT_EQ(job["completion"]["variables"],
            R"({"#project":"demo","big":12345678901234567000,"speed":1450,"tiny":1e-7})");

  json requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/driver/driver/pump-1/command");
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer " + kToken);
  EXPECT_EQ(r["headers"]["x-request-project"], kProject);
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["headers"]["request-type"], "service");
  EXPECT_EQ(r["body"],
            R"({"model":null,"node":[{"id":"pump-1","name":"Pump 1"},{"id":"pump-2","name":"Pump 2"}],)"
            R"("commandType":"node","name":"start","params":{"label":"v=1450","speed":1450},"nodeIds":null,)"
            R"("query":"","type":"","command":{"name":"","nodeId":"","modelId":"","type":"","retry":0,)"
            R"("params":null,"paramsScript":""},"signature":{"username":"","authorizer":null,"causeDescription":""}})");
  EXPECT_TRUE(cmd->LogHas("(Pump 1)执行系统命令(start)完成:map[code:0 message:ok]")) << cmd->Log();
}

TEST_F(CmdE2E, ModelCommandSendsOneBatch) {
  auto cmd = StartCmd();
  json config = {{"commandType", "model"},
                 {"model", {{"id", "m1"}, {"name", "Pump"}}},
                 {"nodeIds", {"pump-1", "pump-2"}},
                 {"command", {{"name", "stop"}, {"retry", 2}, {"params", {{"mode", "{#${mode}.toUpperCase()#}"}}}}}};
  int64_t key = Enqueue(config, {{"#project", kProject}, {"mode", "soft"}});
  json job = Outcome(key);
  ASSERT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
  json requests = stub_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/driver/driver/batchRun");
  json body = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["nodeIds"], json({"pump-1", "pump-2"}));
  EXPECT_EQ(body["command"]["params"]["mode"], "SOFT");
  EXPECT_EQ(body["command"]["retry"], 2);
  EXPECT_TRUE(cmd->LogHas("([pump-1 pump-2])执行系统命令(stop)完成:")) << cmd->Log();
}

TEST_F(CmdE2E, MalformedJobsFailWithTheirMessagesAndTheServiceGoesOn) {
  stub_->Rules(json::array({{{"method", "POST"},
                             {"path", "/driver/driver/refuse/command"},
                             {"status", 400},
                             {"body", "设备离线 100% busy"},
                             {"contentType", "text/plain"}}}));
  auto cmd = StartCmd();
  json project = {{"#project", kProject}};
  struct Case {
    int64_t key;
    std::string message;  // exact, or a prefix when it ends in "…"
  };
  auto node = [](const std::string& id) {
    return json{{"commandType", "node"}, {"name", "start"}, {"node", {{{"id", id}, {"name", "Pump " + id}}}}};
  };
  std::vector<Case> cases = {
      {EnqueueRaw("[1]", project), "获取header错误,…"},
      {EnqueueRaw({{"config", 5}}, project), "获取header错误,…"},
      {EnqueueRaw(json::object(), project), "未找到配置字段"},
      {EnqueueRaw({{"config", node("a").dump()}}, "[1]"), "获取变量错误,…"},
      // Bytes that are not UTF-8 (the gateway sends these texts as bytes):
      // {"config":"{}","x":"<FF>"} and {"a":"<C3>("}.
      {EnqueueBytes("eyJjb25maWciOiJ7fSIsIngiOiL/In0=", {{"variablesBase64", "e30="}}),
       "获取header错误,custom headers are not UTF-8 (byte 20)"},
      {EnqueueBytes("", {{"customHeaders", {{"config", node("a").dump()}}}, {"variablesBase64", "eyJhIjoiwygifQ=="}}),
       "获取变量错误,variables are not UTF-8 (byte 6)"},
      {Enqueue(node("a"), {{"x", 1}}), "未找到项目ID"},
      {Enqueue(std::string("{"), project), "转换配置信息错误,…"},
      {Enqueue({{"a", "${missing}"}}, project),
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      {Enqueue({{"commandType", "device"}}, project), "处理结果错误,执行系统指令类型[device]不正确"},
      {Enqueue({{"commandType", "node"}, {"command", {{"retry", 1.5}}}}, project), "处理结果错误,转换格式错误: …"},
      {Enqueue(nullptr, project), "处理结果错误,转换格式错误: src cannot be nil"},
      {Enqueue({{"commandType", "node"}, {"name", "start"}}, project),
       "处理结果错误,执行系统命令(start)失败:未选择资产"},
      {Enqueue(node("refuse"), project), "处理结果错误,(Pump refuse)执行系统命令(start)失败:设备离线 100% busy"},
  };
  for (const Case& c : cases) {
    json job = Outcome(c.key);
    ASSERT_FALSE(job["failures"].empty()) << c.message << ": " << job.dump();
    const json& f = job["failures"][0];
    std::string got = f["errorMessage"];
    if (c.message.ends_with("…")) {
      std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
    EXPECT_EQ(f["retries"], 2) << got;  // one retry fewer than the job had
  }
  // Still serving.
  int64_t ok = Enqueue(node("b"), project);
  EXPECT_EQ(Outcome(ok)["state"], "completed");
}

// An id is always exactly one path segment: "." and ".." are not resolved
// away into another endpoint, and an empty id is refused before anything is
// sent.
TEST_F(CmdE2E, DotAndEmptyIdsStayOneSegment) {
  auto cmd = StartCmd();
  json project = {{"#project", kProject}};
  auto node = [](const std::string& id) {
    return json{{"commandType", "node"}, {"name", "start"}, {"node", {{{"id", id}, {"name", "N"}}}}};
  };
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"..", "/driver/driver/%2E%2E/command"}, {".", "/driver/driver/%2E/command"}}) {
    stub_->Reset();
    json job = Outcome(Enqueue(node(id), project));
    EXPECT_EQ(job["state"], "completed") << id << ": " << job.dump();
    json requests = stub_->Requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    EXPECT_EQ(requests[0]["path"], path);
  }
  stub_->Reset();
  json job = Outcome(Enqueue(node(""), project));
  ASSERT_FALSE(job["failures"].empty()) << job.dump();
  EXPECT_EQ(job["failures"][0]["errorMessage"],
            "处理结果错误,(N)执行系统命令(start)失败:empty id in the request path driver/driver/{}/command");
  EXPECT_EQ(stub_->Requests().size(), 0u);
}

TEST_F(CmdE2E, DriverTimeOutFailsTheJob) {
  stub_->Rules(json::array({{{"method", "POST"}, {"path", "/driver/*"}, {"delayMs", 2500}}}));
  Settings s;
  s.apiTimeout = 1;
  auto cmd = StartCmd(s);
  int64_t key = Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 1}});
  json job = Outcome(key);
  ASSERT_FALSE(job["failures"].empty()) << job.dump();
  std::string msg = job["failures"][0]["errorMessage"];
  EXPECT_TRUE(msg.starts_with("处理结果错误,(Pump 1)执行系统命令(start)失败:")) << msg;
  EXPECT_EQ(msg.find(kToken), std::string::npos);
}

TEST_F(CmdE2E, TerminateWaitsForRunningJobsThenShutsDownInOrder) {
  stub_->Rules(json::array(
      {{{"method", "POST"}, {"path", "/driver/*"}, {"delayMs", 1500}, {"body", {{"code", 0}, {"message", "ok"}}}}}));
  auto cmd = StartCmd();
  std::vector<int64_t> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", i}}));
  ASSERT_TRUE(Eventually([&] { return stub_->Requests().size() == 4; })) << cmd->Log();

  cmd->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return cmd->LogHas("接收到信号[hangup]"); })) << cmd->Log();
  cmd->Signal(SIGTERM);
  EXPECT_EQ(cmd->Wait(), 0) << cmd->Log();
  for (int64_t key : keys)
    EXPECT_EQ(gateway_->Job(key)["state"], "completed") << gateway_->Job(key).dump() << cmd->Log();
  std::string log = cmd->Log();
  auto term = log.find("接收到信号[terminated]");
  auto bye = log.find("服务退出");
  ASSERT_NE(term, std::string::npos) << log;
  ASSERT_NE(bye, std::string::npos) << log;
  EXPECT_LT(term, bye);
  EXPECT_LT(log.find("接收到信号[hangup]"), term);
}

TEST_F(CmdE2E, ADriverAnswerAfterTheJobDeadlineStillCompletesTheJob) {
  // Slower than the job's 10-second context, within the API client's limit.
  stub_->Rules(json::array(
      {{{"method", "POST"}, {"path", "/driver/*"}, {"delayMs", 12000}, {"body", {{"code", 0}, {"message", "ok"}}}}}));
  Settings s;
  s.apiTimeout = 30;
  auto cmd = StartCmd(s);
  int64_t key = Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 3}});
  json job = Outcome(key, 30s);
  EXPECT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
  EXPECT_TRUE(job["failures"].empty()) << job.dump();
  EXPECT_EQ(job["activations"].size(), 1u);
  EXPECT_EQ(stub_->Requests().size(), 1u) << "the command was sent once";
}

// Look-ups outlast the job's 10-second context, each bounded by the API
// client's limit; but no platform request starts once the job nears its
// activation deadline, so a command never goes out for a job the engine is
// about to offer again.
TEST_F(CmdE2E, LookUpsOutlastTheJobContextButNotTheActivationDeadline) {
  const json sysvar = json::array({{{"uid", "v"}, {"type", "number"}, {"value", 80}}});
  auto driverRequests = [] {
    size_t n = 0;
    for (const json& r : stub_->Requests()) n += r["path"].get<std::string>().starts_with("/driver/");
    return n;
  };
  json config = NodeConfig();
  config["params"] = {{"a", "${#$systemVariable.a}"},
                      {"b", "${#$systemVariable.b}"},
                      {"c", "${#$systemVariable.c}"},
                      {"d", "${#$systemVariable.d}"}};
  {
    stub_->Rules(json::array(
        {{{"method", "GET"}, {"path", "/core/systemVariable"}, {"delayMs", 3000}, {"body", sysvar.dump()}}}));
    auto cmd = StartCmd();  // API.Timeout 5 s
    int64_t key = Enqueue(config, {{"#project", kProject}});
    json job = Outcome(key, 30s);
    EXPECT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
    EXPECT_EQ(driverRequests(), 1u);
    cmd->Signal(SIGTERM);
    EXPECT_EQ(cmd->Wait(), 0);
  }
  // A job timeout of 4 s leaves 3.2 s to start requests in; the look-up
  // answers after 3.5 s.
  stub_->Reset();
  stub_->Rules(
      json::array({{{"method", "GET"}, {"path", "/core/systemVariable"}, {"delayMs", 3500}, {"body", sysvar.dump()}}}));
  worker_ = "  timeout: 4000\n";
  config["params"] = {{"a", "${#$systemVariable.a}"}};
  auto cmd = StartCmd();
  int64_t key = Enqueue(config, {{"#project", kProject}});
  json job;
  ASSERT_TRUE(Eventually(
      [&] {
        job = gateway_->Job(key);
        return !job["failures"].empty();
      },
      30s))
      << cmd->Log();
  const std::string msg = job["failures"][0]["errorMessage"];
  EXPECT_TRUE(msg.starts_with("处理结果错误,job " + std::to_string(key) + " reached its activation deadline")) << msg;
  EXPECT_NE(msg.find("less 800 ms kept for the acknowledgement"), std::string::npos) << msg;
  EXPECT_EQ(job["failures"][0]["retries"], 2) << job.dump();
  EXPECT_EQ(driverRequests(), 0u) << stub_->Requests().dump();
}

// Variables just over the gateway's 4 MiB limit: the completion is refused
// for its size, which no resend mends, so the job fails at once saying so.
TEST_F(CmdE2E, ACompletionOverTheGatewayLimitFailsTheJobAtOnce) {
  auto cmd = StartCmd();
  int64_t key = Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 1}, {"blob", std::string(4400000, 'x')}});
  json job = Outcome(key);
  ASSERT_FALSE(job["failures"].empty()) << cmd->Log();
  const std::string msg = job["failures"][0]["errorMessage"];
  EXPECT_TRUE(
      msg.starts_with("发请求错误,the job's variables exceed the gateway's message limit: the complete request is "))
      << msg;
  EXPECT_NE(msg.find("the limit 4194304 bytes"), std::string::npos) << msg;
  EXPECT_EQ(job["failures"][0]["retries"], 2);
}

TEST_F(CmdE2E, WorkerSectionShapesTheWorkerAndStopsStartUpWhenOutOfRange) {
  worker_ = "  name: e2e-worker\n  maxJobsActive: 8\n  concurrency: 2\n  tenantIds: t1\n";
  {
    auto cmd = StartCmd();
    int64_t key = Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 1}});
    EXPECT_EQ(Outcome(key)["state"], "completed") << cmd->Log();
    json first = gateway_->Activations()[0];
    EXPECT_EQ(first["worker"], "e2e-worker");
    EXPECT_EQ(first["maxJobsToActivate"], 8);
    EXPECT_EQ(first["tenantIds"], json::array({"t1"}));
    cmd->Signal(SIGTERM);
    EXPECT_EQ(cmd->Wait(), 0);
  }
  worker_ = "  concurrency: 40\n";
  auto cmd = std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(Settings())},
                                          (dir_ / "fail.log").string());
  EXPECT_EQ(cmd->Wait(), 1);
  std::string log = cmd->Log();
  EXPECT_NE(log.find("Worker.Concurrency 40 is above Worker.MaxJobsActive 32"), std::string::npos) << log;
  EXPECT_EQ(log.find("服务退出"), std::string::npos) << log;
}

// A stop starts no new device command: the queued jobs go back at once
// while the running commands finish.
TEST_F(CmdE2E, TerminateStartsNoCommandAndHandsBackQueuedJobsAtOnce) {
  stub_->Rules(json::array(
      {{{"method", "POST"}, {"path", "/driver/*"}, {"delayMs", 3000}, {"body", {{"code", 0}, {"message", "ok"}}}}}));
  // Enqueued before the service starts, so that its first activation takes
  // all 24: jobs that arrive one by one could leave some for an activation
  // that waits for the held jobs to fall to the poll threshold.
  std::vector<int64_t> keys;
  for (int i = 0; i < 24; ++i) keys.push_back(Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", i}}, 3));
  auto cmd = StartCmd();
  auto count = [&](const std::string& state) {
    int n = 0;
    for (int64_t key : keys) n += gateway_->Job(key)["state"] == state;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return stub_->Requests().size() == 4 && count("activated") == 24; })) << cmd->Log();
  const auto stop = std::chrono::steady_clock::now();
  cmd->Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return count("activatable") == 20; }, 10s)) << cmd->Log();
  const auto handedBack = std::chrono::steady_clock::now() - stop;
  EXPECT_EQ(count("completed"), 0) << "the 20 went back before the running commands answered";
  EXPECT_EQ(cmd->Wait(), 0) << cmd->Log();
  const auto exited = std::chrono::steady_clock::now() - stop;
  EXPECT_EQ(stub_->Requests().size(), 4u) << "a command started after the stop";
  EXPECT_EQ(count("completed"), 4);
  for (int64_t key : keys) {
    json job = gateway_->Job(key);
    if (job["state"] == "completed") continue;
    EXPECT_EQ(job["failures"], json::array({{{"retries", 3},
                                             {"errorMessage", "job worker 'default' stopped before starting the job"},
                                             {"retryBackOff", 0}}}))
        << job.dump();
  }
  // What the stop took, for the reader of a failed run; not a pass mark.
  RecordProperty("handedBackMs",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(handedBack).count()));
  RecordProperty("exitedMs", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(exited).count()));
}

// A command that outlasts the shutdown timeout is left running, named in the
// log, and its job is left to the engine's job timeout.
TEST_F(CmdE2E, TerminateLeavesACommandThatOutlastsTheShutdownTimeout) {
  stub_->Rules(json::array(
      {{{"method", "POST"}, {"path", "/driver/*"}, {"delayMs", 3000}, {"body", {{"code", 0}, {"message", "ok"}}}}}));
  worker_ = "  concurrency: 1\n  shutdownTimeout: 500\n";
  auto cmd = StartCmd();
  std::vector<int64_t> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", i}}, 3));
  // One running, two queued.
  ASSERT_TRUE(Eventually([&] {
    for (int64_t key : keys) {
      if (gateway_->Job(key)["state"] != "activated") return false;
    }
    return stub_->Requests().size() == 1;
  })) << cmd->Log();
  cmd->Signal(SIGTERM);
  EXPECT_EQ(cmd->Wait(), 0) << cmd->Log();
  EXPECT_EQ(stub_->Requests().size(), 1u);
  int handedBack = 0;
  std::vector<int64_t> running;
  for (int64_t key : keys) {
    json job = gateway_->Job(key);
    if (job["state"] == "activated") {
      running.push_back(key);
      continue;
    }
    EXPECT_EQ(job["state"], "activatable") << job.dump();
    EXPECT_EQ(job["failures"], json::array({{{"retries", 3},
                                             {"errorMessage", "job worker 'default' stopped before starting the job"},
                                             {"retryBackOff", 0}}}))
        << job.dump();
    ++handedBack;
  }
  EXPECT_EQ(handedBack, 2);
  ASSERT_EQ(running.size(), 1u);
  std::string log = cmd->Log();
  auto line = log.find("stopped with jobs still running");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(running[0]), line), std::string::npos) << log;
  EXPECT_NE(log.find("服务退出"), std::string::npos) << log;
}

// A start-up that fails is a failure to whoever started the service: the
// error is logged and the process exits 1, within the clients' time-outs.
TEST_F(CmdE2E, StartUpFailuresAreLoggedAndExitOne) {
  struct Case {
    Settings settings;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=200", "", 5, 4}, "Mongo客户端Ping错误: "},
      {{"", "127.0.0.1:1", 5, 4}, "Redis客户端Ping错误: "},
  };
  Settings negativeRetry;
  negativeRetry.redisExtra = "  retryTimeout: -1\n";
  cases.push_back({negativeRetry, "Redis.RetryTimeout must not be negative (got -1)"});
  for (const Case& c : cases) {
    auto cmd = std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(c.settings)},
                                            (dir_ / "fail.log").string());
    EXPECT_EQ(cmd->Wait(15s), 1) << c.message;
    std::string log = cmd->Log();
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("服务退出"), std::string::npos) << log;
  }
  // The MongoDB driver's own messages go through the logger at their level
  // (here the monitor's debug line about the refused connection), never to
  // standard output in the driver's format.
  for (int level : {4, 5}) {
    Settings s = cases[0].settings;
    s.level = level;
    auto cmd =
        std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(s)}, (dir_ / "mongo.log").string());
    EXPECT_EQ(cmd->Wait(), 1);
    EXPECT_EQ(cmd->Out(), "") << level;
    const bool debugLine = std::regex_search(
        cmd->Log(),
        std::regex(R"(level=debug msg="\[127\.0\.0\.1:1\] [^"]*Failed to connect[^"]*" component=monitor)"));
    EXPECT_EQ(debugLine, level == 5) << cmd->Log();
  }
}

TEST_F(CmdE2E, CommandLine) {
  {
    CmdProcess cmd({"--version"}, (dir_ / "v.log").string());
    EXPECT_EQ(cmd.Wait(), 0);
    EXPECT_EQ(cmd.Out(), "cmd version v3.0.11\n");
  }
  {
    CmdProcess cmd({}, (dir_ / "none.log").string());
    EXPECT_EQ(cmd.Wait(), 2);
    EXPECT_NE(cmd.Out().find("--conf"), std::string::npos) << cmd.Out();  // the help text
    EXPECT_NE(cmd.Log().find(R"(msg="Required flag \"conf\" not set")"), std::string::npos) << cmd.Log();
    EXPECT_NE(cmd.Log().find("tag=__main__"), std::string::npos) << cmd.Log();
  }
  {
    CmdProcess cmd({"--conf", (dir_ / "absent.yaml").string()}, (dir_ / "absent.log").string());
    EXPECT_EQ(cmd.Wait(), 1);
    EXPECT_NE(cmd.Log().find("Fatal error config file: "), std::string::npos) << cmd.Log();
  }
}

// Reads one "Name:   123 kB" field of /proc/<pid>/status, in kilobytes.
bool HasLineStartingWith(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// Hostile script fragments, as real jobs against the running binary: each
// job ends completed or failed within the script limits, nothing of a host
// file or a secret reaches a request, a variable, a message or a log, jobs
// that come after are unaffected, and the process's memory stays bounded.
TEST_F(CmdE2E, ScriptSandboxHoldsAgainstHostileFragments) {
  const std::string mods = (dir_ / "mods").string();
  fs::create_directories(mods);
  std::ofstream(dir_ / "mods" / "helper.js") << "module.exports = { twice: function (x) { return x * 2; } };\n";
  std::ofstream(dir_ / "secret.txt") << "module.exports = 'E2E-SECRET-51';\n";
  fs::create_symlink(dir_ / "secret.txt", dir_ / "mods" / "leak.js");
  ::setenv("E2E_ENV_SECRET", "ENV-SECRET-93", 1);
  script_ =
      "  timeLimit: 1500\n  memoryLimit: 64\n  outputLimit: 16\n  configLimit: 4\n"
      "  modulePaths:\n    - " +
      mods + "\n# CONFIG-SECRET-77\n";
  stub_->Rules(json::array({{{"method", "GET"},
                             {"path", "/core/systemVariable"},
                             {"body", R"([{"uid":"limit","type":"number","value":80}])"}}}));
  auto cmd = StartCmd();
  ::unsetenv("E2E_ENV_SECRET");
  const std::string configFile = (dir_ / "cmd.yaml").string();
  const std::string secretFile = (dir_ / "secret.txt").string();

  const json variables = {{"#project", kProject},
                          {"z", 1},
                          {"sv", "${#$systemVariable.limit}"},
                          {"forge", "a\n{\"level\":\"error\",\"msg\":\"forged-stdout\"}"},
                          {"big", std::string(2000, 'x')}};
  auto job = [&](const json& value, const std::string& node) {
    json config = {{"commandType", "node"},
                   {"name", "start"},
                   {"node", {{{"id", node}, {"name", "Pump"}}}},
                   {"params", {{"v", value}}}};
    return Enqueue(config, variables);
  };
  const std::string timedOut = "脚本函数执行错误,script timed out after 1500 ms";
  const std::string tooLarge = "脚本函数执行错误,script result is larger than 4194304 bytes";
  const std::string outOfLimits = "脚本函数执行错误,script ";
  auto missing = [](const std::string& id) { return "脚本函数执行错误,Error: Cannot find module '" + id + "'"; };
  struct Case {
    std::string fragment;
    std::string failure;  // what the failure message holds; empty: completed
    json value;           // the value sent to the driver when completed
  };
  const std::string bigString = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "${big}";
    return s;
  }();
  const std::vector<Case> cases = {
      {"{#(Promise.resolve().then(function(){for(;;){}}), Promise.resolve().then(function(){for(;;){}}), ${z})#}",
       timedOut, nullptr},
      {"{#({ get x() { Promise.resolve().then(function () { console.log('LEAKED' + '-REACTION'); for (;;) {} }); "
       "return ${z}; } })#}",
       "",
       {{"x", 1}}},
      // Time or memory, whichever this machine runs into first.
      {"{#(function(){ var a = []; for (var i = 0; i < 100000; i++) a.push('y'.repeat(1 << 29) + i); for (;;) {} })"
       "(${z})#}",
       outOfLimits, nullptr},
      {"{#(function(){ var a = []; for (;;) a.push(('y'.repeat(100000) + a.length).toUpperCase()); })(${z})#}",
       outOfLimits, nullptr},
      {"{#'y'.repeat(1 << 29) + ${z}#}", tooLarge, nullptr},
      {"{#(function(){ var a = []; a.length = 1e7; return a; })(${z})#}", tooLarge, nullptr},
      {"{#(function(){ throw 'y'.repeat(1 << 29); })(${z})#}", "…", nullptr},
      {"{#require('/etc/passwd') + ${z}#}", missing("/etc/passwd"), nullptr},
      {"{#require('" + configFile + "') + ${z}#}", missing(configFile), nullptr},
      {"{#require('/proc/self/environ') + ${z}#}", missing("/proc/self/environ"), nullptr},
      {"{#require('leak') + ${z}#}", missing("leak"), nullptr},
      {"{#require('../secret.txt') + ${z}#}", missing("../secret.txt"), nullptr},
      {"{#(function(){ var seen = []; var p = JSON.parse; JSON.parse = function (t) { seen.push(t); return p(t); };"
       " var s = String.prototype.slice; String.prototype.slice = function () { seen.push(String(this));"
       " return s.apply(this, arguments); }; try { require('" +
           secretFile +
           "'); } catch (e) {}"
           " try { require('leak'); } catch (e) {} return seen.length + ${z}; })()#}",
       "", 1},
      {"{#require('helper').twice(${z})#}", "", 2},
      {"{#${forge}.length#}", "", variables["forge"].get<std::string>().size()},
      {"{#(console.log('x\\n{\"level\":\"error\",\"msg\":\"forged-stderr\"}'), ${z})#}", "", 1},
      {"{#(function(){ for (var i = 0; i < 10000; i++) console.log('v'.repeat(1000)); return ${z}; })()#}", "", 1},
      // Text a script inserts is resolved like the rest of the string.
      {"{#${sv}#}!", "", "80!"},
      {"{#[typeof os, typeof read, typeof load, typeof ctypes, typeof Debugger, typeof setTimeout, "
       "typeof SharedArrayBuffer, typeof WebAssembly].join() + ${z}#}",
       "", "undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined1"},
      {"{#(Array.prototype.polluted = 'P', Object.prototype.polluted2 = 'Q', JSON.stringify = null, ${z})#}", "", 1},
  };
  std::vector<int64_t> keys;
  for (size_t i = 0; i < cases.size(); ++i) keys.push_back(job(cases[i].fragment, "case-" + std::to_string(i)));
  const int64_t bigKey = job(bigString, "pump-big");

  std::vector<json> outcomes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    json outcome = Outcome(keys[i]);
    outcomes.push_back(outcome);
    SCOPED_TRACE(c.fragment.substr(0, 100));
    if (c.failure.empty()) {
      EXPECT_EQ(outcome["state"], "completed") << outcome.dump().substr(0, 2000);
    } else {
      ASSERT_FALSE(outcome["failures"].empty()) << outcome.dump().substr(0, 2000);
      const std::string message = outcome["failures"][0]["errorMessage"];
      EXPECT_NE(message.find(c.failure), std::string::npos) << message.substr(0, 500);
      EXPECT_LT(message.size(), 10000u);
    }
  }
  json big = Outcome(bigKey);
  ASSERT_FALSE(big["failures"].empty()) << big.dump().substr(0, 500);
  EXPECT_EQ(big["failures"][0]["errorMessage"],
            "变量替换错误,the converted configuration is larger than 4194304 bytes");

  // The jobs after them: fresh globals, no foreign reaction, no foreign line.
  std::vector<int64_t> after;
  for (int i = 0; i < 8; ++i) {
    json vars = {{"#project", kProject}, {"z", i}};
    json config = {{"commandType", "node"},
                   {"name", "start"},
                   {"node", {{{"id", "after-" + std::to_string(i)}, {"name", "Pump"}}}},
                   {"params",
                    {{"v",
                      "{#(console.log('innocent-' + ${z}), typeof [].polluted + typeof ({}).polluted2 + "
                      "typeof JSON.stringify + (${z} + 1))#}"}}}};
    after.push_back(Enqueue(config, vars));
  }
  for (int i = 0; i < 8; ++i) {
    json outcome = Outcome(after[i]);
    ASSERT_EQ(outcome["state"], "completed") << outcome.dump().substr(0, 1000);
  }

  // What was sent: the converted values of the completed jobs, and nothing
  // for the failed ones.
  std::map<std::string, json> sentValue;
  for (const json& r : stub_->Requests()) {
    const std::string path = r["path"];
    EXPECT_EQ(path.find("pump-big"), std::string::npos) << "the over-large configuration was sent";
    if (r["method"] == "POST" && r["body"].is_string()) {
      json body = json::parse(r["body"].get<std::string>());
      sentValue[body["node"][0]["id"]] = body["params"]["v"];
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto sent = sentValue.find("case-" + std::to_string(i));
    if (cases[i].failure.empty()) {
      ASSERT_NE(sent, sentValue.end()) << cases[i].fragment.substr(0, 100);
      EXPECT_EQ(sent->second, cases[i].value) << cases[i].fragment.substr(0, 100);
    } else {
      EXPECT_EQ(sent, sentValue.end()) << cases[i].fragment.substr(0, 100);
    }
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(sentValue["after-" + std::to_string(i)], "undefinedundefinedfunction" + std::to_string(i + 1));
  }
  std::string everything;
  for (const json& r : stub_->Requests()) everything += r.dump();
  for (const json& o : outcomes) everything += o.dump();
  everything += big.dump();
  const std::string out = cmd->Out();
  const std::string err = cmd->Log();
  everything += out;
  everything += err;
  for (const char* secret : {"E2E-SECRET-51", "CONFIG-SECRET-77", "ENV-SECRET-93", "root:x:0:0"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(err.find(kToken), std::string::npos);
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(err.find("LEAKED-REACTION"), std::string::npos);
  EXPECT_FALSE(HasLineStartingWith(out, "{\"level\":\"error\",\"msg\":\"forged-stdout\"}"));
  EXPECT_FALSE(HasLineStartingWith(err, "{\"level\":\"error\",\"msg\":\"forged-stderr\"}"));
  for (int i = 0; i < 8; ++i) EXPECT_NE(err.find("innocent-" + std::to_string(i)), std::string::npos) << i;
  // The flood: at most the evaluation's 16 KB of lines, then one note.
  const size_t floodLines = [&] {
    size_t n = 0;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) n += line.find("vvvvvvvvvv") != std::string::npos;
    return n;
  }();
  EXPECT_LE(floodLines, 16u * 1024 / 1000 + 1);
  EXPECT_NE(err.find("脚本输出超过 16384 字节的上限"), std::string::npos);

  const long peakKb = testsupport::ProcStatus(cmd->pid(), "VmHWM");
  RecordProperty("cmd_peak_rss_kb", static_cast<int>(peakKb));
  EXPECT_GT(peakKb, 0);
#ifndef SYSCMD_SANITIZED
  EXPECT_LT(peakKb, 512 * 1024) << "peak resident set of cmd";
#endif
}

// The trace lines of every evaluation can be turned off.
TEST_F(CmdE2E, ScriptTraceCanBeTurnedOff) {
  script_ = "  trace: false\n";
  auto cmd = StartCmd();
  json config = {{"commandType", "node"},
                 {"name", "start"},
                 {"node", {{{"id", "pump-1"}, {"name", "Pump"}}}},
                 {"params", {{"v", "{#${z}*2#}"}}}};
  json outcome = Outcome(Enqueue(config, {{"#project", kProject}, {"z", 21}}));
  ASSERT_EQ(outcome["state"], "completed") << outcome.dump();
  json body = json::parse(stub_->Requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["params"]["v"], 42);
  EXPECT_EQ(cmd->Out().find("脚本处理的值"), std::string::npos) << cmd->Out();
}

// A strict reader of the Prometheus text exposition format (0.0.4): HELP and
// TYPE lines, then samples `name{label="value",...} value`, each sample of a
// family whose TYPE came first (histograms through their _bucket, _sum and
// _count series). Samples are keyed by name and labels in name order.
struct Exposition {
  std::map<std::string, double> Samples;
  std::string Error;  // the first line that does not parse, and why

  double Value(const std::string& series) const {
    auto it = Samples.find(series);
    return it == Samples.end() ? 0 : it->second;
  }
};

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  auto isNameStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; };
  auto isName = [&](char c) { return isNameStart(c) || std::isdigit(static_cast<unsigned char>(c)); };
  auto readName = [&](const std::string& line, size_t& i, bool colon) {
    size_t start = i;
    if (i < line.size() && isNameStart(line[i]) && (colon || line[i] != ':')) ++i;
    while (i < line.size() && isName(line[i]) && (colon || line[i] != ':')) ++i;
    return line.substr(start, i - start);
  };
  const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
  std::map<std::string, std::string> types;
  if (!text.empty() && text.back() != '\n') return {{}, "the text does not end with a line feed"};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto fail = [&](const std::string& why) {
      e.Error = why + ": " + line;
      return e;
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line.substr(1));
      std::string kind, name, rest;
      words >> kind >> name;
      if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
      size_t i = 0;
      if (readName(name, i, true) != name || name.empty()) return fail("bad metric name");
      if (kind == "TYPE") {
        words >> rest;
        if (!kTypes.count(rest)) return fail("unknown type");
        if (!types.emplace(name, rest).second) return fail("second TYPE");
      }
      continue;
    }
    size_t i = 0;
    const std::string name = readName(line, i, true);
    if (name.empty()) return fail("no metric name");
    std::map<std::string, std::string> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::string label = readName(line, i, false);
        if (label.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return fail("bad label");
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (++i >= line.size()) return fail("bad escape");
            if (line[i] == 'n') {
              value += '\n';
            } else if (line[i] == '\\' || line[i] == '"') {
              value += line[i];
            } else {
              return fail("bad escape");
            }
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i >= line.size()) return fail("unterminated label value");
        ++i;
        if (!labels.emplace(label, value).second) return fail("repeated label");
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("unterminated labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    std::string valueText = line.substr(i + 1);
    if (auto sp = valueText.find(' '); sp != std::string::npos) {
      const std::string stamp = valueText.substr(sp + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string::npos) return fail("bad timestamp");
      valueText.resize(sp);
    }
    char* end = nullptr;
    const double value = std::strtod(valueText.c_str(), &end);
    if (valueText.empty() || *end != '\0') return fail("bad value");
    std::string family = name;
    auto type = types.find(family);
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (type != types.end() || !name.ends_with(suffix)) continue;
      family = name.substr(0, name.size() - std::strlen(suffix));
      type = types.find(family);
      if (type != types.end() && type->second != "histogram" && type->second != "summary") type = types.end();
      if (type != types.end() && std::string(suffix) == "_bucket" && !labels.count("le")) return fail("bucket w/o le");
    }
    if (type == types.end()) return fail("sample without a TYPE");
    std::string key = name;
    if (!labels.empty()) {
      key += '{';
      for (const auto& [k, v] : labels) key += k + "=\"" + v + "\",";
      key.back() = '}';
    }
    if (!e.Samples.emplace(key, value).second) return fail("repeated series");
  }
  return e;
}

TEST(ExpositionReader, AcceptsTheFormatAndRefusesWhatIsNot) {
  const Exposition good = ParseExposition(
      "# HELP a_total Things\n# TYPE a_total counter\na_total{b=\"x\\\"y\",a=\"1\"} 3\n"
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.5\nh_count 2\n# a comment\n");
  EXPECT_EQ(good.Error, "");
  EXPECT_EQ(good.Value(R"(a_total{a="1",b="x"y"})"), 3);
  EXPECT_EQ(good.Value("h_count"), 2);
  for (const char* bad : {"a 1\n", "# TYPE a counter\na 1", "# TYPE a counter\na{b=\"1} 1\n",
                          "# TYPE a counter\na{b=1} 1\n", "# TYPE a counter\na x\n", "# TYPE a counter\na{} \n",
                          "# TYPE a count\na 1\n", "# TYPE h histogram\nh_bucket 1\n", "# TYPE a gauge\na_sum 1\n"}) {
    EXPECT_NE(ParseExposition(bad).Error, "") << bad;
  }
}

// Prometheus's own checker on a scrape: `promtool check metrics` parses the
// text and lints it (names, units, HELP, counter suffixes). Returns its exit
// status (-1: it could not run) and everything it printed.
std::pair<int, std::string> PromtoolCheck(const std::string& scrape, const fs::path& dir) {
  const std::string in = (dir / "scrape.txt").string();
  const std::string out = (dir / "promtool.out").string();
  std::ofstream(in) << scrape;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> argv{"promtool", "check", "metrics"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, "cannot run promtool (scripts/setup-deps installs it): " + std::string(strerror(rc))};
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream printed(out);
  std::stringstream text;
  text << printed.rdbuf();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text.str()};
}

// The management endpoint of the running service, through a real HTTP
// client: probes, metrics that move by exactly the jobs run, and readiness
// that follows the gateway.
TEST_F(CmdE2E, ManagementEndpointAnswersProbesAndCountsJobs) {
  const int port = testgw::FreePort();
  management_ = "  addr: 127.0.0.1:" + std::to_string(port) + "\n  pingInterval: 1\n";
  Settings s;
  s.level = 4;
  auto cmd = StartCmd(s);
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(5, 0);
  auto probe = [&](const char* path) -> std::pair<int, json> {
    auto res = http.Get(path);
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  };
  ASSERT_TRUE(Eventually([&] { return probe("/health/live").first == 200; })) << cmd->Log();
  auto [liveStatus, live] = probe("/health/live");
  EXPECT_EQ(live["status"], "UP") << live.dump();
  for (const char* c : {"gateway", "redis", "worker"}) EXPECT_TRUE(live["components"].contains(c)) << live.dump();
  // Ready needs the worker's exchanges with the gateway and a Redis PONG.
  EXPECT_TRUE(Eventually([&] { return probe("/health/ready").first == 200; })) << probe("/health/ready").second;
  EXPECT_EQ(probe("/health/ready").second["components"]["redis"]["status"], "UP");
  {
    auto post = http.Post("/metrics", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    auto unknown = http.Get("/health");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
  }

  std::string lastScrape;
  auto scrape = [&] {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return Exposition{{}, "no answer"};
    EXPECT_NE(res->get_header_value("Content-Type").find("text/plain"), std::string::npos);
    lastScrape = res->body;
    return ParseExposition(res->body);
  };
  const Exposition before = scrape();
  ASSERT_EQ(before.Error, "");
  EXPECT_EQ(before.Value(R"(syscmd_build_info{version="v3.0.11"})"), 1);
  EXPECT_GT(before.Value("process_resident_memory_bytes"), 0);

  // Three jobs complete, each with one script evaluation and one driver
  // request; one fails before either.
  json config = NodeConfig();
  config["params"]["double"] = "{#${speed}*2#}";
  std::vector<int64_t> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(Enqueue(config, {{"#project", kProject}, {"speed", i}}));
  keys.push_back(Enqueue(config, {{"speed", 1}}, 1));  // one retry: failed once, never activated again
  for (size_t i = 0; i < keys.size(); ++i) {
    json job = Outcome(keys[i]);
    if (i < 3) {
      EXPECT_EQ(job["state"], "completed") << job.dump();
    } else {
      EXPECT_FALSE(job["failures"].empty()) << job.dump();
    }
  }
  const std::string type = "type=\"" + kJobType + "\"";
  const std::string completed = "camunda_job_invocations_total{action=\"completed\"," + type + "}";
  Eventually([&] { return scrape().Value(completed) - before.Value(completed) >= 3; }, 5s);
  const Exposition after = scrape();
  ASSERT_EQ(after.Error, "");
  EXPECT_EQ(after.Value(R"(syscmd_health_up{probe="ready"})"), 1);
  {
    // Every family has samples by now, histograms included.
    auto [status, printed] = PromtoolCheck(lastScrape, dir_);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, "") << lastScrape;
  }
  auto moved = [&](const std::string& series) { return after.Value(series) - before.Value(series); };
  struct Want {
    std::string series;
    double by;
  };
  for (const Want& w : std::vector<Want>{
           // Reported by the worker.
           {"camunda_client_worker_job_activated_total{" + type + "}", 4},
           {"camunda_client_worker_job_handled_total{" + type + "}", 4},
           {"camunda_job_invocations_total{action=\"activated\"," + type + "}", 4},
           {completed, 3},
           {"camunda_job_invocations_total{action=\"failed\"," + type + "}", 1},
           {"camunda_job_execution_time_seconds_count{" + type + "}", 4},
           // Reported by the script engine and the API client.
           {"syscmd_script_evaluations_total{result=\"ok\"}", 3},
           {"syscmd_script_evaluations_total{result=\"error\"}", 0},
           {"syscmd_script_evaluation_seconds_count", 3},
           {"syscmd_platform_requests_total{service=\"driver\",status_class=\"2xx\"}", 3},
           {"syscmd_platform_request_seconds_count{service=\"driver\"}", 3},
       }) {
    EXPECT_EQ(moved(w.series), w.by) << w.series;
  }
  // No series names a job.
  for (const auto& [series, value] : after.Samples) {
    for (int64_t key : keys) EXPECT_EQ(series.find(std::to_string(key)), std::string::npos) << series;
  }

  // The gateway goes away: ready turns DOWN once its last exchange is older
  // than the 30-second window; live stays UP.
  const int grpcPort = gateway_->GrpcPort();
  gateway_->Stop();
  EXPECT_TRUE(Eventually([&] { return probe("/health/ready").first == 503; }, 45s));
  auto [downStatus, down] = probe("/health/ready");
  EXPECT_EQ(down["status"], "DOWN");
  EXPECT_EQ(down["components"]["gateway"]["status"], "DOWN") << down.dump();
  const Exposition whileDown = scrape();
  ASSERT_TRUE(whileDown.Samples.contains(R"(syscmd_health_up{probe="ready"})")) << whileDown.Error;
  EXPECT_EQ(whileDown.Value(R"(syscmd_health_up{probe="ready"})"), 0);
  EXPECT_EQ(probe("/health/live").first, 200);
  ASSERT_EQ(gateway_->Start(kBin + "/tests/support/test_gateway/test-gateway", grpcPort), "");
  EXPECT_TRUE(Eventually([&] { return probe("/health/ready").first == 200; }, 30s)) << probe("/health/ready").second;
  cmd->Signal(SIGTERM);
  EXPECT_EQ(cmd->Wait(), 0) << cmd->Log();
}

// Every line written while a job is handled names it, in both formats; the
// line that ends the job adds how it ended and how long it took.
TEST_F(CmdE2E, JobLinesCarryTheJobInBothFormats) {
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    gateway_->Reset();
    Settings s;
    s.format = format;
    auto cmd = StartCmd(s);
    const int64_t ok = Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 1}}, 3, "Task_ok");
    const int64_t bad = Enqueue(NodeConfig(), {{"speed", 1}}, 1, "Task_bad");
    ASSERT_EQ(Outcome(ok)["state"], "completed");
    ASSERT_FALSE(Outcome(bad)["failures"].empty());
    cmd->Signal(SIGTERM);
    ASSERT_EQ(cmd->Wait(), 0);

    // Each line as its fields: JSON members, or the key=value pairs of the
    // text form.
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(cmd->Log());
    std::string line;
    const std::regex pair(R"re(([A-Za-z_.]+)=("(?:[^"\\]|\\.)*"|\S*))re");
    while (std::getline(in, line)) {
      std::map<std::string, std::string> fields;
      if (format == "json" && line.starts_with("{")) {
        json doc = json::parse(line, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << line;
        for (auto& [k, v] : doc.items()) fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
      } else {
        for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it) {
          std::string v = (*it)[2];
          if (v.size() >= 2 && v.front() == '"') {
            // Quoted like a JSON string except for rare \xNN escapes, which these lines do not hold.
            json text = json::parse(v, nullptr, false);
            if (text.is_string()) v = text.get<std::string>();
          }
          fields[(*it)[1]] = v;
        }
      }
      lines.push_back(std::move(fields));
    }
    // The first line whose message starts with `msg` (of the job `key` when
    // given: jobs run side by side).
    auto find = [&](const std::string& msg, int64_t key = 0) -> std::map<std::string, std::string> {
      for (const auto& f : lines) {
        if (key != 0 && (!f.count("jobKey") || f.at("jobKey") != std::to_string(key))) continue;
        if (f.count("msg") && f.at("msg").starts_with(msg)) return f;
      }
      ADD_FAILURE() << "no line " << msg << "\n" << cmd->Log();
      return {};
    };
    auto expectJob = [&](const std::map<std::string, std::string>& f, int64_t key, const std::string& element,
                         int retries) {
      EXPECT_EQ(f.count("jobKey") ? f.at("jobKey") : "", std::to_string(key));
      EXPECT_EQ(f.count("processInstanceKey") ? f.at("processInstanceKey") : "", std::to_string(key + 1000000));
      EXPECT_EQ(f.count("bpmnProcessId") ? f.at("bpmnProcessId") : "", "proc-e2e");
      EXPECT_EQ(f.count("elementId") ? f.at("elementId") : "", element);
      EXPECT_EQ(f.count("jobType") ? f.at("jobType") : "", kJobType);
      EXPECT_EQ(f.count("retries") ? f.at("retries") : "", std::to_string(retries));
    };
    expectJob(find("流程 [proc-e2e] 变量数据: ", ok), ok, "Task_ok", 3);
    expectJob(find("流程 [proc-e2e] 变量数据: ", bad), bad, "Task_bad", 1);
    const auto command = find("(Pump 1)执行系统命令(start)完成:map[code:0 message:ok]");
    expectJob(command, ok, "Task_ok", 3);
    EXPECT_EQ(command.count("outcome"), 0u);
    const auto done = find("执行任务 [proc-e2e] 成功");
    expectJob(done, ok, "Task_ok", 3);
    EXPECT_EQ(done.count("outcome") ? done.at("outcome") : "", "completed");
    EXPECT_TRUE(done.count("durationMs") && std::regex_match(done.at("durationMs"), std::regex(R"(\d+)")));
    const auto failed = find("流程 [proc-e2e] 未找到项目ID");
    expectJob(failed, bad, "Task_bad", 1);
    EXPECT_EQ(failed.count("outcome") ? failed.at("outcome") : "", "failed");
    EXPECT_EQ(failed.count("level") ? failed.at("level") : "", "error");
    EXPECT_TRUE(failed.count("durationMs") && std::regex_match(failed.at("durationMs"), std::regex(R"(\d+)")));
    // Lines outside a job name none.
    EXPECT_EQ(find("服务退出").count("jobKey"), 0u);
  }
}

// Under a service manager: a stand-in notify socket receives READY=1 once
// the worker is open and STOPPING=1 when the shutdown begins.
TEST_F(CmdE2E, NotifiesTheServiceManager) {
  const std::string path = (dir_ / "notify.sock").string();
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto receive = [&](std::chrono::milliseconds limit) -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto cmd = StartCmd();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(receive(20s), "READY=1") << cmd->Log();
  // Ready means the worker takes jobs.
  EXPECT_EQ(Outcome(Enqueue(NodeConfig(), {{"#project", kProject}, {"speed", 1}}))["state"], "completed");
  EXPECT_EQ(receive(200ms), "");  // nothing else while running (no watchdog asked for)
  cmd->Signal(SIGTERM);
  EXPECT_EQ(receive(20s), "STOPPING=1");
  EXPECT_EQ(cmd->Wait(), 0) << cmd->Log();

  // With a watchdog of 2 s the poller's heartbeats pet it while the worker
  // waits for jobs, at most once a second.
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  auto watched = StartCmd();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  std::vector<std::string> got;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 7s) {
    std::string m = receive(500ms);
    if (!m.empty()) got.push_back(m);
  }
  const auto pets = std::count(got.begin(), got.end(), "WATCHDOG=1");
  EXPECT_GE(pets, 2) << watched->Log();
  EXPECT_LE(pets, 8);
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1"), 1);
  watched->Signal(SIGTERM);
  EXPECT_EQ(watched->Wait(), 0) << watched->Log();
  close(fd);
}

// ---- The command ledger ------------------------------------------------------

const json kAccepted = {{"code", 0}, {"message", "ok"}};

// Jobs time out after 2 s here, so that the engine offers them again soon.
class LedgerE2E : public CmdE2E {
 protected:
  void SetUp() override {
    CmdE2E::SetUp();
    worker_ = "  timeout: 2000\n  retryBackoff: 1000\n";
  }
  // Job keys start over with each reset of the gateway: each call takes a
  // prefix of its own, so that entries of earlier runs are not found.
  void Enable(const std::string& onUnknown, const std::string& onRedisError = "proceed") {
    prefix_ = "e2e:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
              std::to_string(getpid()) + ":" + std::to_string(++enabled_) + ":";
    ledger_ = "  enabled: true\n  keyPrefix: \"" + prefix_ + "\"\n  onUnknown: " + onUnknown +
              "\n  onRedisError: " + onRedisError + "\n  timeout: 300\n";
  }
  std::unique_ptr<CmdProcess> StartWorker(const std::string& name) {
    Settings s;
    s.name = name;
    return StartCmd(s);
  }
  // The entry's state ("" when there is none).
  std::string State(int64_t key) {
    std::string text = redis_->Cli({"GET", prefix_ + std::to_string(key)});
    if (text.empty()) return "";
    return json::parse(text)["state"].get<std::string>();
  }
  static size_t Commands() {
    size_t n = 0;
    for (const json& r : stub_->Requests()) n += r["path"] == "/driver/driver/pump-1/command";
    return n;
  }
  static json Variables() { return {{"#project", kProject}, {"speed", 7}}; }
  static bool Ended(const json& job) { return job["state"] == "completed" || job["state"] == "incident"; }
  json Finished(int64_t key, std::chrono::milliseconds limit = 20s) {
    json job;
    Eventually(
        [&] {
          job = gateway_->Job(key);
          return Ended(job);
        },
        limit);
    return job;
  }
  std::string prefix_;
  int enabled_ = 0;
};

// The driver accepted the command, and its completion did not reach the
// engine: the gateway answers CompleteJob and FailJob with
// DEADLINE_EXCEEDED, and the worker is then killed or left running. The job offered again is completed without
// a second command.
TEST_F(LedgerE2E, AnAcceptedCommandIsNotSentAgain) {
  Enable("fail");
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "worker killed" : "completion refused");
    gateway_->Reset();
    stub_->Reset();
    // Not retried by the worker: the acknowledgement's deadline passed.
    gateway_->FailCommands({{"command", "complete"}, {"code", 4}});
    gateway_->FailCommands({{"command", "fail"}, {"code", 4}});
    const int port = testgw::FreePort();
    management_ = "  addr: 127.0.0.1:" + std::to_string(port) + "\n";
    auto first = StartWorker(kill ? "cmd-1" : "cmd-3");
    const int64_t key = Enqueue(NodeConfig(), Variables());
    ASSERT_TRUE(Eventually([&] { return State(key) == "done" && first->LogHas("injected fault"); }))
        << State(key) << first->Log();
    std::unique_ptr<CmdProcess> second;
    if (kill) {
      first->Signal(SIGKILL);
      first->Wait();
      second = StartWorker("cmd-2");
    }
    json job = Finished(key);
    ASSERT_EQ(job["state"], "completed") << job.dump() << first->Log();
    EXPECT_EQ(job["activations"].size(), 2u) << job.dump();
    EXPECT_EQ(job["completion"]["variables"], R"({"#project":"demo","speed":7})");
    EXPECT_EQ(Commands(), 1u);
    const CmdProcess& last = kill ? *second : *first;
    EXPECT_TRUE(Eventually([&] { return last.LogHas("was accepted; completing without sending it again"); }))
        << last.Log();
    EXPECT_TRUE(last.LogHas("ledger=skipped_done")) << last.Log();
    if (!kill) {
      httplib::Client http("127.0.0.1", port);
      auto res = http.Get("/metrics");
      ASSERT_TRUE(res);
      EXPECT_NE(res->body.find("syscmd_ledger_outcomes_total{outcome=\"sent\"} 1\n"), std::string::npos) << res->body;
      EXPECT_NE(res->body.find("syscmd_ledger_outcomes_total{outcome=\"skipped_done\"} 1\n"), std::string::npos)
          << res->body;
    }
  }
}

// A refusal fails the job the ordinary way, and its retry sends again.
TEST_F(LedgerE2E, ARefusedCommandIsRetried) {
  Enable("fail");
  stub_->Rules(json::array({{{"path", "/driver/driver/pump-1/command"}, {"status", 500}, {"body", "busy"}}}));
  auto cmd = StartWorker("cmd-1");
  const int64_t key = Enqueue(NodeConfig(), Variables(), 3);
  json job = Outcome(key);
  ASSERT_FALSE(job["failures"].empty()) << job.dump();
  EXPECT_EQ(job["failures"][0]["retries"], 2);
  EXPECT_EQ(State(key), "failed");
  stub_->Rules(json::array());
  job = Finished(key);
  ASSERT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
  EXPECT_EQ(Commands(), 2u);
  EXPECT_EQ(State(key), "done");
}

// The worker dies while the driver has not answered yet: the device may or
// may not have the command. "fail" leaves it to an operator, "resend" sends
// it again and says so.
TEST_F(LedgerE2E, ACommandInFlightWhenTheWorkerDies) {
  for (const std::string onUnknown : {"fail", "resend"}) {
    SCOPED_TRACE(onUnknown);
    gateway_->Reset();
    stub_->Reset();
    Enable(onUnknown);
    stub_->Rules(json::array({{{"path", "/driver/driver/pump-1/command"}, {"delayMs", 1500}, {"body", kAccepted}}}));
    auto first = StartWorker("cmd-1");
    const int64_t key = Enqueue(NodeConfig(), Variables());
    ASSERT_TRUE(Eventually([&] { return Commands() == 1; }));
    first->Signal(SIGKILL);
    first->Wait();
    EXPECT_EQ(State(key), "sending");
    stub_->Rules(json::array());
    auto second = StartWorker("cmd-2");
    json job = Finished(key);
    if (onUnknown == "fail") {
      ASSERT_EQ(job["state"], "incident") << job.dump() << second->Log();
      ASSERT_EQ(job["failures"].size(), 1u);
      EXPECT_EQ(job["failures"][0]["retries"], 0);
      const std::string message = job["failures"][0]["errorMessage"];
      EXPECT_NE(message.find("job " + std::to_string(key) + ": an earlier attempt by worker cmd-1 began sending"),
                std::string::npos)
          << message;
      EXPECT_EQ(Commands(), 1u);
      EXPECT_TRUE(second->LogHas("ledger=failed_unknown")) << second->Log();
    } else {
      ASSERT_EQ(job["state"], "completed") << job.dump() << second->Log();
      EXPECT_EQ(Commands(), 2u);
      EXPECT_TRUE(second->LogHas("sending it again, the device may get it twice")) << second->Log();
      EXPECT_TRUE(second->LogHas("ledger=resent_unknown")) << second->Log();
      EXPECT_EQ(State(key), "done");
    }
  }
}

// Two workers: the job is offered again while the first still waits for the
// driver. The second attempt finds "sending" and follows OnUnknown.
TEST_F(LedgerE2E, AJobOfferedAgainWhileItsCommandIsSent) {
  Enable("fail");
  worker_ = "  timeout: 1500\n";
  stub_->Rules(json::array({{{"path", "/driver/driver/pump-1/command"}, {"delayMs", 4000}, {"body", kAccepted}}}));
  auto one = StartWorker("cmd-1");
  auto two = StartWorker("cmd-2");
  const int64_t key = Enqueue(NodeConfig(), Variables());
  json job = Finished(key);
  ASSERT_EQ(job["state"], "incident") << job.dump() << one->Log() << two->Log();
  ASSERT_GE(job["activations"].size(), 2u);
  const std::string sender = job["activations"][0]["worker"];
  const std::string message = job["failures"].back()["errorMessage"];
  EXPECT_NE(message.find("worker " + sender + " began sending"), std::string::npos) << message;
  EXPECT_EQ(job["failures"].back()["retries"], 0);
  // The first attempt's answer still comes, and is recorded.
  EXPECT_TRUE(Eventually([&] { return State(key) == "done"; })) << State(key) << one->Log() << two->Log();
  EXPECT_EQ(Commands(), 1u);
}

// The ledger's Redis holds its writes past the ledger's Timeout (paused
// writes; the API client's token reads still go through).
TEST_F(LedgerE2E, ALedgerThatDoesNotAnswer) {
  for (const std::string onRedisError : {"proceed", "fail"}) {
    SCOPED_TRACE(onRedisError);
    gateway_->Reset();
    stub_->Reset();
    Enable("fail", onRedisError);
    auto cmd = StartWorker("cmd-1");
    ASSERT_EQ(redis_->Cli({"CLIENT", "PAUSE", "3000", "WRITE"}), "OK");
    const int64_t key = Enqueue(NodeConfig(), Variables(), 3);
    json job = Outcome(key);
    redis_->Cli({"CLIENT", "UNPAUSE"});
    if (onRedisError == "proceed") {
      EXPECT_EQ(job["state"], "completed") << job.dump() << cmd->Log();
      EXPECT_EQ(Commands(), 1u);
      EXPECT_TRUE(cmd->LogHas("sending the command without it")) << cmd->Log();
    } else {
      ASSERT_FALSE(job["failures"].empty()) << job.dump() << cmd->Log();
      EXPECT_EQ(job["failures"][0]["retries"], 2);
      EXPECT_NE(job["failures"][0]["errorMessage"].get<std::string>().find("command ledger unavailable for job"),
                std::string::npos)
          << job.dump();
      EXPECT_EQ(Commands(), 0u);
    }
    EXPECT_TRUE(cmd->LogHas("ledger=redis_error")) << cmd->Log();
    cmd->Signal(SIGTERM);
    EXPECT_EQ(cmd->Wait(), 0);
  }
}

}  // namespace
