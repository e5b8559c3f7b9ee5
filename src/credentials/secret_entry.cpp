/*
 * Reads and writes the credential record as one Secret Service item, with every call passed
 * through the command's KeyringWait. open connects and insists on the encrypted session algorithm.
 * read, write and set_aside each begin with matching_items, a search on the three record
 * attributes that also tries to unlock locked items. write creates the item in the default
 * collection when no item matches, unlocking that collection first. A null result from the wait
 * means the budget is spent and becomes "no answer"; change_sent is marked before every call that
 * alters the keyring.
 */
#include "credentials/secret_entry.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "base/utf8.h"

namespace halvane::credentials {

namespace {

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Matches items by the three attributes alone. The flag keeps libsecret from
// also matching on an "xdg:schema" attribute of its own, which items written
// by other clients of the same record do not carry.
const SecretSchema* record_schema() {
  // Built once on first use. The entry with a null name ends libsecret's attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.halvane.desktop.credentials";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Example: service "halvane" gives "Halvane credentials (user session, service halvane, target
// default)".
std::string item_label(const std::string& service_name) {
  return std::string("Halvane credentials (user ") + kRecordUser + ", service " + service_name + ", target " +
         kRecordTarget + ")";
}

Failure service_failure(const char* what) { return fail(std::string("Secret Service: ") + what); }

}  // namespace

HashTablePtr record_attributes(const std::string& service_name) {
  // The table frees its keys and values with g_free, which is why every insert passes g_strdup
  // copies.
  HashTablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(service_name.c_str()));
  g_hash_table_insert(attributes.get(), g_strdup("username"), g_strdup(kRecordUser));
  g_hash_table_insert(attributes.get(), g_strdup("target"), g_strdup(kRecordTarget));
  return attributes;
}

Outcome<SecretEntry> SecretEntry::open(const std::string& service_name, KeyringWait& wait) {
  // The process-wide connection: it keeps one encrypted session for every
  // command (libsecret never closes a session it opened), and libsecret drops
  // it when the service leaves the bus, so a restarted keyring is found again.
  auto answered = wait.run([](GAsyncReadyCallback done, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, done, data);
  });
  // A null result means the budget ran out, and every later call of this command is refused as
  // well.
  if (!answered) return service_failure("no answer");
  GError* raw_error = nullptr;
  ObjectPtr<SecretService> service(secret_service_get_finish(answered.get(), &raw_error));
  ErrorPtr error(raw_error);
  if (error || !service) return service_failure("cannot connect");
  const gchar* algorithms = secret_service_get_session_algorithms(service.get());
  // A null list means no session was opened; any other algorithm, "plain" included, is refused.
  if (algorithms == nullptr || std::strcmp(algorithms, kSessionAlgorithm) != 0) {
    return service_failure("no encrypted session");
  }
  return SecretEntry(std::move(service), service_name, wait);
}

Outcome<ObjectListPtr> SecretEntry::matching_items(bool load_secrets) const {
  HashTablePtr attributes = record_attributes(service_name_);
  // SECRET_SEARCH_ALL returns every match instead of the first one, SECRET_SEARCH_UNLOCK may
  // prompt the user, and secrets are loaded only when read asks for them.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  auto answered = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_search(service_.get(), record_schema(), attributes.get(), flags, nullptr, done, data);
  });
  if (!answered) return service_failure("no answer");
  GError* raw_error = nullptr;
  ObjectListPtr items(secret_service_search_finish(service_.get(), answered.get(), &raw_error));
  ErrorPtr error(raw_error);
  if (error) return service_failure("search failed");
  return items;
}

bool SecretEntry::unlock(gpointer object) const {
  // The unlock call takes a list, so the single object is wrapped in a one-link list on the stack.
  GList objects{object, nullptr, nullptr};
  auto answered = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_unlock(service_.get(), &objects, nullptr, done, data);
  });
  if (!answered) return false;
  GError* raw_error = nullptr;
  // count is the number of objects unlocked, so 1 means this object is now unlocked.
  const gint count = secret_service_unlock_finish(service_.get(), answered.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  return !error && count == 1;
}

Outcome<std::optional<std::string>> SecretEntry::read() const {
  HALVANE_TRY(items, matching_items(/*load_secrets=*/true));
  // Zero items means there is no record, two or more is an error, and exactly one goes on.
  guint count = g_list_length(items.get());
  if (count == 0) return std::optional<std::string>();
  if (count > 1) return fail(kSeveralItems);
  auto* item = static_cast<SecretItem*>(items->data);
  // The search already tried to unlock the item, so still locked means the unlock was refused or
  // not answered.
  if (secret_item_get_locked(item)) return service_failure("item is locked");
  SecretValuePtr value(secret_item_get_secret(item));
  // Null when the search did not load the secret.
  if (!value) return service_failure("secret not loaded");
  gsize length = 0;
  // The bytes are taken by length, not up to a NUL.
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Checked here rather than through secret_value_get_text, which also
  // depends on the content type the writer chose. A NUL byte is UTF-8 (GLib's
  // check would refuse it): such a text is a record that is not JSON.
  if (invalid_utf8_offset(std::string_view(bytes, length)) != std::string_view::npos) {
    return fail(kNotUtf8);
  }
  return std::optional<std::string>(std::string(bytes, length));
}

Status SecretEntry::set_aside(const std::string& moment) const {
  HALVANE_TRY(items, matching_items(/*load_secrets=*/false));
  // A failure returns at once, and any items moved before it stay moved.
  for (GList* link = items.get(); link != nullptr; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    if (secret_item_get_locked(item)) return service_failure("item is locked");
    HashTablePtr attributes = record_attributes(service_name_);
    // Inserting an existing key replaces its value, so only target changes here.
    g_hash_table_insert(attributes.get(), g_strdup("target"), g_strdup(kSetAsideTarget));
    g_hash_table_insert(attributes.get(), g_strdup(kSetAsideAt), g_strdup(moment.c_str()));
    // Marked before the call, so a time-out while the call is open still counts as a possible
    // change.
    wait_->change_sent();
    // No schema, as for the item's creation: none of libsecret's own attributes are added.
    auto answered = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
      secret_item_set_attributes(item, nullptr, attributes.get(), nullptr, done, data);
    });
    if (!answered) return service_failure("no answer");
    GError* raw_error = nullptr;
    const gboolean moved = secret_item_set_attributes_finish(item, answered.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (error || !moved) return service_failure("cannot set the item aside");
  }
  return done();
}

Status SecretEntry::write(const std::string& text) const {
  HALVANE_TRY(items, matching_items(/*load_secrets=*/false));
  guint count = g_list_length(items.get());
  // Refused before anything is sent, so nothing changes when several items match.
  if (count > 1) return fail(kSeveralItems);
  // Built once and used by either branch: replacing the existing secret or creating a new item.
  SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), kRecordContentType));

  if (count == 1) {
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return service_failure("item is locked");
    wait_->change_sent();
    auto answered = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
      secret_item_set_secret(item, value.get(), nullptr, done, data);
    });
    if (!answered) return service_failure("no answer");
    GError* raw_error = nullptr;
    const gboolean stored = secret_item_set_secret_finish(item, answered.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (error || !stored) return service_failure("cannot replace the secret");
    return done();
  }

  auto found = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
    // SECRET_COLLECTION_NONE loads none of the collection's items; only the collection itself is
    // needed.
    secret_collection_for_alias(service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, done, data);
  });
  if (!found) return service_failure("no answer");
  GError* raw_error = nullptr;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), &raw_error));
  ErrorPtr alias_error(raw_error);
  if (alias_error || !collection) return service_failure("no default collection");
  // Unlocking is tried only for a locked collection and may prompt the user.
  if (secret_collection_get_locked(collection.get()) && !unlock(collection.get())) {
    return service_failure("default collection is locked");
  }
  // No schema here: libsecret would add an "xdg:schema" attribute of its own,
  // and the item would no longer be the one other clients of the record find
  // and replace.
  HashTablePtr attributes = record_attributes(service_name_);
  const std::string label = item_label(service_name_);
  wait_->change_sent();
  auto answered = wait_->run([&](GAsyncReadyCallback done, gpointer data) {
    secret_item_create(collection.get(), nullptr, attributes.get(), label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                       nullptr, done, data);
  });
  if (!answered) return service_failure("no answer");
  // Reset because the alias lookup already used this variable.
  raw_error = nullptr;
  ObjectPtr<SecretItem> created(secret_item_create_finish(answered.get(), &raw_error));
  ErrorPtr create_error(raw_error);
  if (create_error || !created) return service_failure("cannot create the item");
  return done();
}

}  // namespace halvane::credentials
