// Opens the store at the path given, sets one value and ends at once: only the exit can save it.
#include "src/settings/kv_store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vorsaline::KvStore::open(argv[1])->set("settings", vorsaline::Json{{"late", true}});
  return 0;
}
