#pragma once
// The private Secret Service of scripts/with-test-keyring as tests see it:
// the record's items looked at and changed directly through libsecret, apart
// from the code under test, and the default collection locked and unlocked.

#include <map>
#include <string>
#include <vector>

namespace halvane::testing {

// Empty when the process runs under scripts/with-test-keyring; otherwise the
// reason the keyring tests refuse to run (they would change the user's own
// keyring).
std::string test_keyring_problem();

struct StoredItem {
  std::map<std::string, std::string> attributes;
  std::string secret;
  std::string content_type;
};

// Every item carrying the record's three attributes for `service_name`.
std::vector<StoredItem> record_items(const std::string& service_name);
// Removes them all.
void remove_record_items(const std::string& service_name);
// Adds one more item with the record's attributes (never replacing one) that
// holds `secret` as given, valid UTF-8 or not.
void add_record_item(const std::string& service_name, const std::string& secret);

void lock_default_collection();
// With the test password, without any prompt.
void unlock_default_collection();

}  // namespace halvane::testing
