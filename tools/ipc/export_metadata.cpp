// vorsaline-metadata OUT.json: writes the command and event metadata the page's bindings are
// generated from.
#include <cstdio>

#include "src/base/json_util.h"
#include "src/commands/record_types.h"
#include "src/ipc/command_table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorsaline-metadata OUT.json\n");
    return 2;
  }
  vorsaline::commands::add_record_types();
  auto st = vorsaline::write_json_file(argv[1], vorsaline::ipc::metadata_json());
  if (!st) {
    std::fprintf(stderr, "vorsaline-metadata: %s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
