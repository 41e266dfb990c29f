// End-to-end tests of the `cmd` binary against the stand-in peers: the test
// gateway, a real redis-server, the MongoDB test server and the platform
// stand-in. Each test starts its own `cmd` process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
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
  };

  std::string WriteConfig(const Settings& s) {
    std::string path = (dir_ / "cmd.yaml").string();
    std::ofstream out(path);
    out << "runMode: test\nflowTypeName: " << kJobType << "\n"
        << "log:\n  level: " << s.level << "\n  format: text\n  output: stderr\n"
        << "mongo:\n  addr: \"" << (s.mongo.empty() ? mongo_->uri() : s.mongo) << "\"\n  poolSize: 4\n"
        << "redis:\n  type: single\n  addrs: " << (s.redis.empty() ? redis_->addr() : s.redis) << "\n"
        << "api:\n  schema: http\n  host: 127.0.0.1:" << stub_->port() << "\n  timeout: " << s.apiTimeout << "\n"
        << "zeebe:\n  gatewayAddress: " << gateway_->Address() << "\n  usePlaintextConnection: true\n";
    return path;
  }

  std::unique_ptr<CmdProcess> StartCmd() { return StartCmd(Settings()); }
  std::unique_ptr<CmdProcess> StartCmd(const Settings& s) {
    auto cmd = std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(s)},
                                            (dir_ / "cmd.log").string());
    EXPECT_TRUE(cmd->started());
    EXPECT_TRUE(Eventually([&] { return cmd->LogHas("服务启动"); })) << cmd->Log();
    return cmd;
  }

  static int64_t Enqueue(const json& config, const json& variables, int retries = 3,
                         const std::string& elementId = "Task_1") {
    return gateway_->Enqueue({{"type", kJobType},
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

  // Waits until the job is completed or failed at least once.
  static json Outcome(int64_t key) {
    json job;
    Eventually([&] {
      job = gateway_->Job(key);
      return job["state"] == "completed" || !job["failures"].empty();
    });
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
  stub_->Rules(json::array({{{"method", "POST"}, {"path", "/driver/driver/refuse/command"}, {"status", 400},
                             {"body", "设备离线 100% busy"}, {"contentType", "text/plain"}}}));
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
      {Enqueue(node("a"), {{"x", 1}}), "未找到项目ID"},
      {Enqueue(std::string("{"), project), "转换配置信息错误,…"},
      {Enqueue({{"a", "${missing}"}}, project), "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      {Enqueue({{"commandType", "device"}}, project), "处理结果错误,执行系统指令类型[device]不正确"},
      {Enqueue({{"commandType", "node"}, {"command", {{"retry", 1.5}}}}, project), "处理结果错误,转换格式错误: …"},
      {Enqueue(nullptr, project), "处理结果错误,转换格式错误: src cannot be nil"},
      {Enqueue({{"commandType", "node"}, {"name", "start"}}, project), "处理结果错误,执行系统命令(start)失败:未选择资产"},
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
  for (int64_t key : keys) EXPECT_EQ(gateway_->Job(key)["state"], "completed") << gateway_->Job(key).dump() << cmd->Log();
  std::string log = cmd->Log();
  auto term = log.find("接收到信号[terminated]");
  auto bye = log.find("服务退出");
  ASSERT_NE(term, std::string::npos) << log;
  ASSERT_NE(bye, std::string::npos) << log;
  EXPECT_LT(term, bye);
  EXPECT_LT(log.find("接收到信号[hangup]"), term);
}

TEST_F(CmdE2E, StartUpFailuresAreLoggedAndExitZero) {
  struct Case {
    Settings settings;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=200", "", 5, 4}, "Mongo客户端Ping错误: "},
      {{"", "127.0.0.1:1", 5, 4}, "Redis客户端Ping错误: "},
  };
  for (const Case& c : cases) {
    auto cmd = std::make_unique<CmdProcess>(std::vector<std::string>{"--conf", WriteConfig(c.settings)},
                                            (dir_ / "fail.log").string());
    EXPECT_EQ(cmd->Wait(), 0) << c.message;
    std::string log = cmd->Log();
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("服务退出"), std::string::npos) << log;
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
    EXPECT_EQ(cmd.Wait(), 0);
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

}  // namespace
