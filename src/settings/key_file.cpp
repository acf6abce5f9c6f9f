/*
 * Looks up, stores and removes secrets by reading and parsing the whole JSON file again on each
 * call, so nothing is cached between calls. Storing and removing share one routine that edits the
 * parsed document and writes the whole file back. One mutex is held from the read to the end of
 * the write, so two changes through the same object cannot lose each other's result.
 */
#include "src/settings/key_file.h"

#include "src/base/file_util.h"
#include "src/base/json_util.h"

namespace vorsaline::settings {
namespace fs = std::filesystem;

KeyFile::KeyFile(fs::path path) : path_(std::move(path)) {}

// A missing file holds no keys; a damaged one is an error, so that nothing overwrites it.
Result<Json> KeyFile::read_locked() const {
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link is not taken for a missing file with no
  // keys.
  if (!fs::exists(fs::symlink_status(path_, ec))) return Json::object();
  auto text = read_file(path_, 1 << 20);
  if (!text) return fail(text.error());
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return fail("the key file " + path_.string() + " is damaged");
  return std::move(*doc);
}

Result<std::optional<std::string>> KeyFile::lookup(std::string_view collection, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto doc = read_locked();
  if (!doc) return fail(doc.error());
  auto c = doc->find(std::string(collection));
  // A missing collection or one of the wrong type is an absent secret, not an error.
  if (c == doc->end() || !c->is_object()) return std::optional<std::string>{};
  auto n = c->find(std::string(name));
  if (n == c->end() || !n->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(n->get<std::string>());
}

Status KeyFile::change(std::string_view collection, std::string_view name, const std::optional<std::string_view>& secret) {
  std::lock_guard lock(mutex_);
  auto doc = read_locked();
  if (!doc) return fail(doc.error());
  Json& c = (*doc)[std::string(collection)];
  // Indexing a new collection inserts null, which this line turns into an object before a name is
  // set or erased.
  if (!c.is_object()) c = Json::object();
  if (secret) c[std::string(name)] = std::string(*secret);
  else c.erase(std::string(name));
  if (auto st = ensure_private_dir(path_.parent_path()); !st) return st;
  std::string text;
  // dump throws on text that is not UTF-8; as this happens before the write, the stored file keeps
  // its old content.
  try {
    text = doc->dump(2) + "\n";
  } catch (const Json::exception&) {
    return fail("the key is not valid UTF-8 text");
  }
  return write_file_atomic(path_, text, 0600);
}

Status KeyFile::store(std::string_view collection, std::string_view name, std::string_view secret) {
  return change(collection, name, secret);
}

Status KeyFile::remove(std::string_view collection, std::string_view name) { return change(collection, name, std::nullopt); }

}  // namespace vorsaline::settings
