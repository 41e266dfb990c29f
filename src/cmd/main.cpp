// Entry point of the system command service: `cmd --conf FILE`.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "service/logger/logger.h"

namespace {

// Runs the command line; a failure is the error to log.
svc::errors::Status RunCommandLine(int argc, char** argv, const svc::Context& mainCtx) {
  using svc::errors::Error;
  using svc::errors::Fail;
  CLI::App cli("系统指令服务", "cmd");
  std::string conf;
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)");
  cli.set_version_flag("-v,--version", std::string("cmd version ") + app::kVersion);
  // Positional arguments are not read; undefined options are usage errors.
  cli.allow_extras();

  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << cli.help();
    return svc::errors::Ok();
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return svc::errors::Ok();
  } catch (const CLI::ParseError& e) {
    std::cout << "Incorrect Usage. " << e.what() << "\n\n" << cli.help();
    return Fail(Error(e.what()));
  }
  for (const std::string& extra : cli.remaining()) {
    if (extra.size() > 1 && extra[0] == '-') {
      std::string msg = "flag provided but not defined: " + extra;
      std::cout << "Incorrect Usage. " << msg << "\n\n" << cli.help();
      return Fail(Error(msg));
    }
  }
  if (cli.count("--conf") == 0) {
    std::cout << cli.help();
    return Fail(Error("Required flag \"conf\" not set"));
  }

  return app::Run(mainCtx, {app::SetConfigFile(conf), app::SetVersion(app::kVersion)});
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that drops a connection must show up as a failed write, not end
  // the process.
  signal(SIGPIPE, SIG_IGN);
  svc::logger::SetVersion(app::kVersion);
  svc::Context mainCtx = svc::logger::NewTagContext(svc::Context::Background(), "__main__");
  if (auto st = RunCommandLine(argc, argv, mainCtx); !st) {
    svc::logger::WithContext(mainCtx).Errorf("{}", st.error().Text());
  }
  return 0;
}
