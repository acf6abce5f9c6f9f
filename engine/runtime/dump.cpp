/*
 * Writes selected graph tensors and host arrays to disk as a raw float file with a JSON
 * description beside it, and names and flags tensors so that their values can still be read later.
 * One process-wide state, behind a mutex, holds the switch, the folder and the scope prefixes.
 * dump_init has to run first; until then the dump and scope calls do nothing. While the graph is
 * built, mark flags a tensor; after it has computed, dump_tensor copies the values to host memory
 * and passes them to write_files, which dump_host_f32 reaches directly with its caller's array.
 */
#include "runtime/dump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "runtime/env.h"

namespace transcribe {
namespace {

// Runs of different models may dump at once (the wrapper serialises per model only), so the state
// is guarded.
struct DumpState {
  // Held for a whole dump, file writes included, so dumps from several threads run one after
  // another. It is not recursive: code that holds it must not call dump_enabled, dump_mark_output
  // or the scope functions.
  std::mutex mutex;
  bool initialised = false;
  bool enabled = false;
  std::string dir;
  // One stack for all threads, not one per thread; a push in one thread shows in the names another
  // thread dumps.
  std::vector<std::string> scopes;
};

DumpState& state() {
  static DumpState s;
  return s;
}

// Refusing both kinds of slash keeps a name a single path component: "enc.0" passes, "enc/0" does
// not.
bool safe_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

struct Stats {
  double min, max, mean;
};

// n must be above zero, which both dump functions check. A NaN fails both comparisons and so
// leaves min and max alone, but it turns the sum, and with it the mean, into NaN.
Stats stats_of(const float* v, size_t n) {
  float mn = std::numeric_limits<float>::infinity(), mx = -std::numeric_limits<float>::infinity();
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < mn) mn = v[i];
    if (v[i] > mx) mx = v[i];
    sum += v[i];
  }
  return {mn, mx, sum / static_cast<double>(n)};
}

std::string number(double x) {
  // JSON has no literal for infinity or NaN.
  if (!std::isfinite(x)) return "null";
  char buf[64];
  // Nine significant digits are enough to tell any two floats apart: 0.1f is written as
  // 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", x);
  return buf;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are; as negative chars they
  // would fall into the control-character branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Writes both files; false after a message.
bool write_files(const char* fn, const char* name, const std::string& path_base, const float* data, size_t n,
                 const std::string& json_name, const std::vector<int64_t>& shape, const char* stage) {
  const std::string f32_path = path_base + ".f32";
  {
    File f(std::fopen(f32_path.c_str(), "wb"), &std::fclose);
    if (!f) {
      debug_log("%s(\"%s\"): cannot open %s for write", fn, name, f32_path.c_str());
      return false;
    }
    // The flush brings buffered write errors, such as a full disk, to light here, since the result
    // of fclose in the deleter is dropped.
    if (std::fwrite(data, sizeof(float), n, f.get()) != n || std::fflush(f.get()) != 0) {
      debug_log("%s(\"%s\"): write failed for %s", fn, name, f32_path.c_str());
      return false;
    }
  }
  // The raw file is closed by now and stays on disk even if writing the JSON fails below.
  const Stats st = stats_of(data, n);
  std::string json = "{\n  \"name\": " + json_string(json_name) + ",\n";
  if (stage != nullptr && *stage != '\0') json += "  \"stage\": " + json_string(stage) + ",\n";
  json += "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) json += (i ? ", " : "") + std::to_string(shape[i]);
  json += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
  json += "  \"min\": " + number(st.min) + ",\n  \"max\": " + number(st.max) + ",\n  \"mean\": " + number(st.mean) + ",\n";
  json += "  \"source\": { \"kind\": \"cpp\" }\n}\n";
  const std::string json_path = path_base + ".json";
  File f(std::fopen(json_path.c_str(), "wb"), &std::fclose);
  if (!f) {
    debug_log("%s(\"%s\"): cannot open %s for write", fn, name, json_path.c_str());
    return false;
  }
  if (std::fwrite(json.data(), 1, json.size(), f.get()) != json.size() || std::fflush(f.get()) != 0) {
    debug_log("%s(\"%s\"): write failed for %s", fn, name, json_path.c_str());
    return false;
  }
  return true;
}

// The innermost scope prefix followed by the name. Empty when the whole name is unsafe: a prefix
// must not lead a dump outside the dump folder either.
bool full_name(DumpState& s, const char* name, std::string& out) {
  // Prefixes do not add up: with "a." and then "b." pushed, the name "x" becomes "b.x". The caller
  // holds the state's mutex.
  out = (s.scopes.empty() ? std::string() : s.scopes.back()) + name;
  return safe_name(out);
}

}  // namespace

// Takes no lock, so it may be called while the state's mutex is held.
void debug_log(const char* format, ...) {
  std::fputs("transcribe-debug: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

bool dump_init() {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.initialised) return s.enabled;
  // Set before the variable is looked up, so that an unset one also counts as read and later calls
  // return the same answer.
  s.initialised = true;
  if (auto dir = env_string("TRANSCRIBE_DUMP_DIR")) {
    s.dir = *dir;
    s.enabled = true;
    debug_log("dumping tensors to %s", s.dir.c_str());
  }
  return s.enabled;
}

bool dump_enabled() {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  return s.initialised && s.enabled;
}

const char* dump_scope_push(const char* prefix) {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  // A null prefix, or a push while dumping is off, adds nothing; a pop paired with it would remove
  // an outer scope if dumping is on by then. Hence dump_init belongs before the first push.
  if (s.initialised && s.enabled && prefix != nullptr) s.scopes.emplace_back(prefix);
  return prefix;
}

void dump_scope_pop() {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.initialised && s.enabled && !s.scopes.empty()) s.scopes.pop_back();
}

ggml_tensor* dump_mark_output(ggml_tensor* tensor) {
  // The output flag stops ggml's graph allocator from reusing the tensor's memory for later nodes,
  // so it must be set before the graph is allocated.
  if (tensor != nullptr && dump_enabled()) ggml_set_output(tensor);
  return tensor;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.initialised || !s.enabled) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (tensor == nullptr) {
    debug_log("dump_tensor(\"%s\"): null tensor", shown);
    return;
  }
  std::string full;
  // The bare name is tested as well, because an empty one would pass once a prefix stands before
  // it.
  if (name == nullptr || !safe_name(name) || !full_name(s, name, full)) {
    debug_log("dump_tensor: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    debug_log("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(tensor);
  if (nbytes == 0) {
    debug_log("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    debug_log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    return;
  }
  std::unique_ptr<float, void (*)(void*)> host(static_cast<float*>(std::malloc(nbytes)), &std::free);
  if (!host) {
    debug_log("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    return;
  }
  // Reads through the backend, as the tensor may lie in device memory; the graph must have been
  // computed by now.
  ggml_backend_tensor_get(tensor, host.get(), 0, nbytes);
  // ggml stores the innermost dimension first and pads to four with ones. Trailing ones are
  // dropped, at least one dimension is kept, and the order is reversed: ne {80, 100, 1, 1} gives
  // the shape [100, 80].
  int kept = 4;
  while (kept > 1 && tensor->ne[kept - 1] == 1) --kept;
  std::vector<int64_t> shape;
  for (int i = kept - 1; i >= 0; --i) shape.push_back(tensor->ne[i]);
  write_files("dump_tensor", name, s.dir + "/" + full, host.get(), nbytes / sizeof(float), name, shape, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage) {
  DumpState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.initialised || !s.enabled) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (data == nullptr || n_elem <= 0) {
    debug_log("dump_host_f32(\"%s\"): null data or zero elements", shown);
    return;
  }
  std::string full;
  if (name == nullptr || !safe_name(name) || !full_name(s, name, full)) {
    debug_log("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (shape == nullptr || n_dims <= 0) {
    debug_log("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  for (int i = 0; i < n_dims; ++i) {
    if (shape[i] < 1) {
      debug_log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    // Dividing first avoids signed overflow. A product that would not fit becomes -1, which ends
    // the loop and can never equal n_elem, known to be positive here, so the shape is rejected
    // below.
    product = shape[i] > 0 && product > INT64_MAX / shape[i] ? -1 : product * shape[i];
    if (product < 0) break;
  }
  if (product != n_elem) {
    debug_log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
              static_cast<long long>(n_elem));
    return;
  }
  write_files("dump_host_f32", name, s.dir + "/" + full, data, static_cast<size_t>(n_elem), full,
              std::vector<int64_t>(shape, shape + n_dims), stage);
}

ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr && name != nullptr) ggml_set_name(tensor, name);
  return tensor;
}

// The name is set in every run, the output flag only while dumping is on, so ordinary runs keep
// their memory reuse.
ggml_tensor* mark(ggml_tensor* tensor, const char* name) { return dump_mark_output(name_tensor(tensor, name)); }

ggml_tensor* named_input(ggml_tensor* tensor, const char* name) {
  name_tensor(tensor, name);
  if (tensor != nullptr) ggml_set_input(tensor);
  return tensor;
}

// Sets the output flag whether or not dumping is on, unlike mark, for results the program itself
// reads back. The tensor must not be null.
ggml_tensor* named_output(ggml_tensor* tensor, const char* name) {
  ggml_set_output(name_tensor(tensor, name));
  return tensor;
}

}  // namespace transcribe
