#pragma once
// One running instance per user: the first start listens on a Unix socket in a private folder
// of $XDG_RUNTIME_DIR; a later start hands its argument list and working folder to it and ends.
// The folder is 0700, the socket 0600, and a peer of another user id is refused (SO_PEERCRED).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

struct InstanceRequest {
  std::vector<std::string> args;  // the second start's arguments, program path excluded
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};

// The socket folder: $XDG_RUNTIME_DIR/<name>; an error when the variable is unset or relative.
Result<std::filesystem::path> instance_dir(const std::string& name);

// What acquire() found.
struct InstanceClaim {
  // Set when this process is the first instance: the listener, which calls the handler on its
  // own accept thread for every request, until it is destroyed.
  std::unique_ptr<SingleInstance> listener;
  // True when the request was handed to a running instance; this process should end.
  bool forwarded = false;
  // The running instance's refusal of a forwarded request: why it cannot be carried out.
  std::optional<std::string> refused;
};

// Answers whether the running instance takes a request: an error is the reason it cannot carry
// it out, sent back to the second start.
using InstanceHandler = std::function<Status(InstanceRequest)>;

// Becomes the first instance in dir, or forwards the request to the one that runs there.
Result<InstanceClaim> acquire_single_instance(const std::filesystem::path& dir, const InstanceRequest& request,
                                              InstanceHandler handler);

}  // namespace vorsaline::platform
