// Runs the configuration start-up steps the way the service does, for tests
// of the paths that end the process: MustLoad once per argument, in turn,
// then PrintWithJSON, then "FlowTypeName=<value>" on standard output.
#include <cstdio>

#include "app/config/config.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) app::config::MustLoad({argv[i]});
  app::config::PrintWithJSON();
  std::printf("FlowTypeName=%s\n", app::config::C.FlowTypeName.c_str());
  return 0;
}
