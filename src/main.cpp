// Process entry.
#include <CLI/CLI.hpp>

#include "src/app_info.h"

int main(int argc, char** argv) {
  CLI::App app{"Vorsaline: dictation with a local speech engine"};
  app.set_version_flag("--version", std::string(vorsaline::app_version()));
  CLI11_PARSE(app, argc, argv);
  return 0;
}
