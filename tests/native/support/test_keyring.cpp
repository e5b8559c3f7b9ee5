/*
 * Drives the Secret Service on the session bus for the keyring tests. Records are matched by
 * service name, the fixed username "session" and a target of either "default" or the set-aside
 * value. They can be read back with their attributes and secret, added to the default collection,
 * or deleted. Service and bus errors are reported with ADD_FAILURE, and the helper then returns
 * what it has. RecordTest refuses to run without the password variable; before and after each test
 * it unlocks the default collection and removes both kinds of record.
 */
#include "support/test_keyring.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/glib_ptr.h"

namespace halvane::testing {

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kPasswordVariable = "HALVANE_TEST_KEYRING_PASSWORD";

// Takes ownership of the error and frees it; a null error gives a placeholder text.
std::string take_message(GError* error) {
  if (error == nullptr) return "no error";
  std::string message = error->message;
  g_error_free(error);
  return message;
}

ObjectPtr<SecretService> open_service() {
  GError* error = nullptr;
  ObjectPtr<SecretService> service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) ADD_FAILURE() << "cannot reach the Secret Service: " << take_message(error);
  return service;
}

HashTablePtr attributes_for(const std::string& service_name, const char* target = "default") {
  // Keys and values are g_strdup copies that the table frees, so the caller's strings need not
  // outlive it.
  HashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service_name.c_str()));
  g_hash_table_insert(table.get(), g_strdup("username"), g_strdup("session"));
  g_hash_table_insert(table.get(), g_strdup("target"), g_strdup(target));
  return table;
}

ObjectListPtr search(SecretService* service, const std::string& service_name, const char* target = "default") {
  auto attributes = attributes_for(service_name, target);
  GError* error = nullptr;
  ObjectListPtr items(secret_service_search_sync(
      service, nullptr, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error));
  // An empty list without an error is a normal search with no matches.
  if (error != nullptr) ADD_FAILURE() << "search failed: " << take_message(error);
  return items;
}

// The `target` of a record the program moved aside.
constexpr const char* kSetAside = "set-aside";

ObjectPtr<SecretCollection> default_collection(SecretService* service) {
  GError* error = nullptr;
  ObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (!collection) ADD_FAILURE() << "no default collection: " << take_message(error);
  return collection;
}

VariantPtr call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                GVariant* parameters) {
  GError* error = nullptr;
  // The timeout of -1 uses the bus default, and any failed reply is reported here.
  VariantPtr reply(g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, parameters, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) ADD_FAILURE() << interface << "." << method << " failed: " << take_message(error);
  return reply;
}

std::vector<StoredItem> items_of(const std::string& service_name, const char* target) {
  std::vector<StoredItem> found;
  auto service = open_service();
  if (!service) return found;
  auto items = search(service.get(), service_name, target);
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    StoredItem stored;
    HashTablePtr attributes(secret_item_get_attributes(item));
    GHashTableIter iter;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&iter, attributes.get());
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      stored.attributes.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    // The secret can be null if it was not loaded, and then the stored secret and content type
    // stay empty.
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // Assigning with an explicit length keeps any embedded zero bytes.
      stored.secret.assign(bytes, length);
      stored.content_type = secret_value_get_content_type(secret);
      secret_value_unref(secret);
    }
    found.push_back(std::move(stored));
  }
  return found;
}

void remove_items(const ObjectListPtr& items) {
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    GError* error = nullptr;
    // A failed deletion is reported for that item, and the loop carries on with the rest.
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error)) {
      ADD_FAILURE() << "cannot remove an item: " << take_message(error);
    }
  }
}

}  // namespace

std::string test_keyring_problem() {
  // Empty text means the tests may run; only the variable's presence is checked, not its value.
  if (std::getenv(kPasswordVariable) != nullptr) return "";
  return "these tests change the Secret Service: run them through scripts/with-test-keyring "
         "(for example: scripts/with-test-keyring ctest --test-dir build-test)";
}

std::vector<StoredItem> record_items(const std::string& service_name) { return items_of(service_name, "default"); }

std::vector<StoredItem> set_aside_items(const std::string& service_name) { return items_of(service_name, kSetAside); }

void remove_record_items(const std::string& service_name) {
  auto service = open_service();
  if (!service) return;
  // Clears both the live records and the set-aside ones.
  for (const char* target : {"default", kSetAside}) remove_items(search(service.get(), service_name, target));
}

void add_record_item(const std::string& service_name, const std::string& secret) {
  auto service = open_service();
  if (!service) return;
  auto collection = default_collection(service.get());
  if (!collection) return;
  auto attributes = attributes_for(service_name);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), nullptr, attributes.get(), "test item", value,
                                                     SECRET_ITEM_CREATE_NONE, nullptr, &error));
  // The value is released whether or not the item was created.
  secret_value_unref(value);
  if (!item) ADD_FAILURE() << "cannot add an item: " << take_message(error);
}

void lock_default_collection() {
  auto service = open_service();
  if (!service) return;
  auto collection = default_collection(service.get());
  if (!collection) return;
  // A single-node list on the stack passes the one collection without allocating.
  GList objects{collection.get(), nullptr, nullptr};
  GError* error = nullptr;
  // The result is the number of objects locked, so anything other than 1 counts as a failure.
  if (secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, &error) != 1) {
    ADD_FAILURE() << "cannot lock the default collection: " << take_message(error);
  }
}

void unlock_default_collection() {
  const char* password = std::getenv(kPasswordVariable);
  // Without the password this does nothing; SetUp has already failed in that case.
  if (password == nullptr) return;
  GError* error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    ADD_FAILURE() << "no session bus: " << take_message(error);
    return;
  }
  auto alias =
      call(bus.get(), kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (!alias) return;
  const gchar* collection_path = nullptr;
  // The "&o" format borrows the path from the reply, so it stays valid only while alias is alive,
  // which is until the function ends.
  g_variant_get(alias.get(), "(&o)", &collection_path);

  // gnome-keyring's own interface takes the password directly; a plain
  // session is enough on a private bus.
  auto session = call(bus.get(), kSecretsPath, "org.freedesktop.Secret.Service", "OpenSession",
                      g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!session) return;
  GVariant* output = nullptr;
  const gchar* session_path = nullptr;
  g_variant_get(session.get(), "(v&o)", &output, &session_path);
  // The plain algorithm's output is not needed and is freed at once; session_path still borrows
  // from the session reply.
  g_variant_unref(output);

  auto bytes = [](const char* data, gsize length) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, 1);
  };
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session_path, bytes("", 0), bytes(password, std::strlen(password)), "text/plain");
  call(bus.get(), kSecretsPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
       g_variant_new("(o@(oayays))", collection_path, secret));
  // Closes the session, whether or not the unlock succeeded.
  call(bus.get(), session_path, "org.freedesktop.Secret.Session", "Close", nullptr);
}

void RecordTest::SetUp() {
  const std::string problem = test_keyring_problem();
  // GTEST_FAIL returns from SetUp, so a missing password stops the test before the keyring is
  // touched.
  if (!problem.empty()) GTEST_FAIL() << problem;
  unlock_default_collection();
  remove_record_items(service_name_);
}

void RecordTest::TearDown() {
  // Skips cleanup when SetUp refused to run.
  if (!test_keyring_problem().empty()) return;
  unlock_default_collection();
  remove_record_items(service_name_);
}

}  // namespace halvane::testing
