// Process entry: parse the command line, then hand the record to the run.
#include <cstdio>
#include <string>
#include <vector>

#include "src/app/run.h"
#include "src/cli.h"
#include "src/web/front_end.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = vorsaline::cli::parse_args(args);
  if (!parsed) {
    std::fputs(parsed.error().text.c_str(), parsed.error().status == 0 ? stdout : stderr);
    return parsed.error().status;
  }
  vorsaline::app::run(std::move(*parsed), vorsaline::web::embedded_front_end());
}
