#pragma once
// The private Secret Service of scripts/with-test-keyring as tests see it:
// the record's items looked at and changed directly through libsecret, apart
// from the code under test, and the default collection locked and unlocked.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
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
// The items the program moved aside from the record (`target` "set-aside").
std::vector<StoredItem> set_aside_items(const std::string& service_name);
// Removes them all, and those set aside.
void remove_record_items(const std::string& service_name);
// Adds one more item with the record's attributes (never replacing one) that
// holds `secret` as given, valid UTF-8 or not.
void add_record_item(const std::string& service_name, const std::string& secret);

void lock_default_collection();
// With the test password, without any prompt.
void unlock_default_collection();

// A suite on the record of `service_name`: it refuses to run outside the
// private keyring, and each test starts and ends with the default collection
// unlocked and no item of the record.
class RecordTest : public ::testing::Test {
 protected:
  explicit RecordTest(std::string service_name) : service_name_(std::move(service_name)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string service_name_;
};

}  // namespace halvane::testing
