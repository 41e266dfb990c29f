// Entry point of the system command service: `cmd --conf FILE`, and the
// tools beside it: `cmd render` (what one job's configuration resolves to)
// and `cmd check` (a configuration file before a rollout).
#include <absl/synchronization/mutex.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tools/check.h"
#include "app/tools/render.h"
#include "service/logger/logger.h"

namespace {

// Exit status of a command line that cannot be used, the service's or a
// tool's.
constexpr int kUsage = 2;
// Exit status of a failed start-up of the service.
constexpr int kStartUpFailed = 1;

struct Tools {
  CLI::App* render = nullptr;
  app::tools::RenderOptions renderOptions;
  CLI::App* check = nullptr;
  app::tools::CheckOptions checkOptions;
};

void AddTools(CLI::App& cli, Tools& t) {
  t.render = cli.add_subcommand("render", "显示作业配置的解析结果(不连接任何服务)");
  t.render->allow_extras(false);
  t.render->add_option("--job", t.renderOptions.JobFile, "作业文件(JSON: config, variables, ...)")->required();
  t.render->add_option("--records", t.renderOptions.RecordsFile, "平台记录文件(JSON)");
  t.render->add_option("--now", t.renderOptions.Now, "固定的当前时间, 如 2026-01-02T03:04:05Z");
  t.render->add_option("--format", t.renderOptions.Format, "输出格式: text 或 json")
      ->check(CLI::IsMember({"text", "json"}));
  t.render->add_option("-c,--conf", t.renderOptions.ConfigFile, "配置文件(仅脚本限制与日志级别)");

  t.check = cli.add_subcommand("check", "检查配置文件");
  t.check->allow_extras(false);
  t.check->add_option("-c,--conf", t.checkOptions.ConfigFile, "配置文件(.json,.yaml,.toml)")->required();
  t.check->add_flag("--connect", t.checkOptions.Connect, "同时连接流程引擎网关、Redis 与 MongoDB");
}

// A command line the service cannot run with: the message goes to the log.
int UsageError(const svc::Context& mainCtx, const std::string& message) {
  svc::logger::WithContext(mainCtx).Errorf("{}", message);
  return kUsage;
}

// Runs the command line. A usage error or a tool's outcome comes back as the
// exit status; a failed start-up of the service as the error to log.
svc::errors::Result<std::optional<int>> RunCommandLine(int argc, char** argv, const svc::Context& mainCtx) {
  using svc::errors::Fail;
  CLI::App cli("系统指令服务", "cmd");
  std::string conf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  cli.set_version_flag("-v,--version", std::string("cmd version ") + app::kVersion);
  // Positional arguments are not read; undefined options are usage errors.
  cli.allow_extras();
  Tools tools;
  AddTools(cli, tools);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << cli.help();
    return std::optional<int>();
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return std::optional<int>();
  } catch (const CLI::ParseError& e) {
    for (CLI::App* tool : {tools.render, tools.check}) {
      if (tool->parsed()) {
        std::cerr << "cmd " << tool->get_name() << ": " << e.what() << "\n\n" << tool->help();
        return std::optional<int>(kUsage);
      }
    }
    std::cout << "Incorrect Usage. " << e.what() << "\n\n" << cli.help();
    return std::optional<int>(UsageError(mainCtx, e.what()));
  }
  if (tools.render->parsed()) return std::optional<int>(app::tools::Render(tools.renderOptions, std::cout, std::cerr));
  if (tools.check->parsed()) return std::optional<int>(app::tools::Check(tools.checkOptions, std::cout));

  for (const std::string& extra : cli.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') {
      std::string msg = "flag provided but not defined: " + extra;
      std::cout << "Incorrect Usage. " << msg << "\n\n" << cli.help();
      return std::optional<int>(UsageError(mainCtx, msg));
    }
  }
  if (cli.count("--conf") == 0) {
    std::cout << cli.help();
    return std::optional<int>(UsageError(mainCtx, "Required flag \"conf\" not set"));
  }

  auto st = app::Run(mainCtx, {app::SetConfigFile(conf), app::SetVersion(app::kVersion)});
  if (!st) return Fail(st.error());
  return std::optional<int>();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that drops a connection must show up as a failed write, not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // Debian's abseil is built with its mutex deadlock detection on, which
  // keeps a lock-order graph for every mutex gRPC takes: measurable on the
  // job path, and of no use in production.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  svc::logger::SetVersion(app::kVersion);
  svc::Context mainCtx = svc::logger::NewTagContext(svc::Context::Background(), "__main__");
  auto status = RunCommandLine(argc, argv, mainCtx);
  if (!status) {
    // A service that could not start is a failure to whoever started it
    // (a service manager restarting on failure, an init container, a script).
    svc::logger::WithContext(mainCtx).Errorf("{}", status.error().Text());
    return kStartUpFailed;
  }
  std::cout.flush();
  return status->value_or(0);
}
