// The credential store over the Secret Service (gnome-keyring, KWallet and others) via libsecret.
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "platform/linux/linux_platform.h"
#include "platform/secrets.h"

namespace vorsaline::platform {
namespace {

// Keeps API keys in the desktop keyring through libsecret's synchronous calls, addressing a secret
// by two text attributes. The factory at the end gives null when no session bus is found or the
// service cannot be reached; otherwise the store object takes over the service reference and
// releases it on destruction. Lookup, store and remove build their attribute table the same way
// and pass this one schema, so what one writes the others match. Lookup and store report a locked
// keyring as an error.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "com.tollmere.vorsaline.ApiKey";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"collection", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

// Frees the error after copying its text, so the caller must not touch the pointer again. Null is
// accepted and gives the fallback text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

// The table frees its keys and values with g_free, so even the literal keys are duplicated. The
// views need not end in a zero byte, hence g_strndup with a size. The caller must unref the table.
GHashTable* attributes(std::string_view collection, std::string_view name) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("collection"), g_strndup(collection.data(), collection.size()));
  g_hash_table_insert(table, g_strdup("name"), g_strndup(name.data(), name.size()));
  return table;
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  // Searches without the unlock flag, so a locked keyring is reported instead of prompting.
  Result<std::optional<std::string>> lookup(std::string_view collection, std::string_view name) override {
    GHashTable* attrs = attributes(collection, name);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_, schema(), attrs, SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error));
    std::optional<std::string> found;
    bool locked = false;
    // A locked item is noted and passed over; the first unlocked one with a secret ends the loop.
    for (GList* l = items; l && !found; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        // Copied by length and before the unref, which may free the buffer.
        found = std::string(text, length);
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    // Keeps a locked keyring apart from a missing key: the latter is a success holding an empty
    // optional.
    if (!found && locked) return fail("the keyring is locked");
    return found;
  }

  Status store(std::string_view collection, std::string_view name, std::string_view secret) override {
    // Checked first, so a locked or absent default collection fails before the secret is handed to
    // libsecret.
    if (auto st = default_collection_unlocked(); !st) return st;
    GHashTable* attrs = attributes(collection, name);
    std::string label = "Vorsaline API key (" + std::string(name) + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!ok) return fail(take_error(error));
    return {};
  }

  Status remove(std::string_view collection, std::string_view name) override {
    GHashTable* attrs = attributes(collection, name);
    GError* error = nullptr;
    // The return value is also false when nothing matched, so only the error decides: removing a
    // key that does not exist succeeds.
    secret_service_clear_sync(service_, schema(), attrs, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error) return fail(take_error(error));
    return {};
  }

  std::string_view kind() const override { return "Secret Service"; }

 private:
  Status default_collection_unlocked() {
    GError* error = nullptr;
    SecretCollection* c =
        secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) return fail(take_error(error));
    // A missing alias is no error to libsecret; it comes back as null.
    if (!c) return fail("the keyring has no default collection");
    bool locked = secret_collection_get_locked(c);
    g_object_unref(c);
    if (locked) return fail("the keyring is locked");
    return {};
  }

  SecretService* service_;
};

// Without a session bus address GDBus would try to autolaunch one; there is then no service.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload makes a failed check count as false instead of throwing.
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() {
  if (!session_bus_known()) return nullptr;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_unique<SecretServiceStore>(service);
}

}  // namespace vorsaline::platform
