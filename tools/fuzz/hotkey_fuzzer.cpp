// libFuzzer target: the input as a binding string. A chord that reads must read back the same from
// its own canonical text.
#include <cstdint>
#include <string_view>

#include "keys/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hotkey = keffa_keys::parse_hotkey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hotkey) return 0;
  (void)hotkey->display();
  (void)hotkey->debug();
  auto again = keffa_keys::parse_hotkey(hotkey->to_string());
  if (!again || !(*again == *hotkey)) __builtin_trap();
  return 0;
}
