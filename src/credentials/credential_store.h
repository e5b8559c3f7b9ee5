#pragma once
// The credential commands: the interface's durable secrets as one flat map of
// strings in the Secret Service, with whatever an earlier build left in the
// legacy file "credentials.json" migrated into it on every read. The keys mean
// nothing here.
//
// Every command runs under CREDENTIAL_LOCK and reads the store afresh: read
// (and migrate), change, write back. Nothing of the record is cached. A
// record that cannot be read (not an object of strings, not UTF-8, several
// items) fails the load; a set or delete moves it aside in the keyring
// (SecretEntry::set_aside) and starts from an empty record.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/outcome.h"
#include "credentials/credential_lock.h"
#include "credentials/credential_map.h"
#include "credentials/secret_entry.h"

namespace halvane::credentials {

// The interface reads this key, retires the session that lived in the legacy
// file, and clears it.
inline constexpr const char* kMigrationMarkerKey = "halvane.auth.credentialMigration";
inline constexpr const char* kMigrationMarkerValue = "pending-session-rotation";

inline constexpr const char* kStoreUnavailable = "The OS credential store is unavailable";
inline constexpr const char* kRecordUnreadable = "The OS credential record cannot be read";
inline constexpr const char* kLegacyUnreadable = "The legacy credential file cannot be read";
inline constexpr const char* kMigrationSaveFailed = "Credential migration could not save to the OS store";
inline constexpr const char* kMigrationVerifyFailed = "Credential migration could not verify the OS store";
inline constexpr const char* kMigrationMismatch = "Credential migration verification failed";
inline constexpr const char* kMigrationClearFailed = "Credential migration could not clear the legacy file";
inline constexpr const char* kUpdateFailed = "Could not update the OS credential store";

// The failure of a command whose keyring did not answer within `budget`:
// nothing was changed, or, once a change had been sent, it may not have been
// stored.
std::string keyring_timed_out(std::chrono::seconds budget, bool change_sent);

// Where the record and the legacy file live.
struct CredentialPlace {
  // The item's `service` attribute: the application identifier followed by
  // ".credentials".
  std::string service_name;
  // The application data directory, which holds the legacy file.
  std::filesystem::path data_dir;
  // How long one command waits for the Secret Service.
  std::chrono::seconds keyring_wait = kKeyringWait;
};

std::string service_name_for(const std::string& app_identifier);

// The commands.
Outcome<CredentialMap> credentials_load(const CredentialPlace& place);
Status credential_set(const CredentialPlace& place, const std::string& key, const std::string& value);
Status credential_delete(const CredentialPlace& place, const std::string& key);

// The stored map with the legacy file's content merged in (see migrate_legacy).
// Writes nothing when the legacy file is absent, empty or unparsable.
Outcome<CredentialMap> secure_read(const SecretEntry& entry, const std::filesystem::path& data_dir);

// Writes `text` as the record's secret.
using SaveStep = std::function<Status(const std::string& text)>;
// Reads the record's secret back; an absent record is a failure here.
using ReadBackStep = std::function<Outcome<std::string>()>;

// Merges the legacy map under the stored one (a stored value wins), sets the
// migration marker, saves the merged record, reads it back and compares it byte
// for byte, and only then empties the legacy file to "{}". Any failure before
// that leaves the legacy file as it was, so the next command repeats the whole
// migration and converges on the same map.
Outcome<CredentialMap> migrate_legacy(const std::filesystem::path& legacy_path, const CredentialMap& stored,
                                      const CredentialMap& legacy, const SaveStep& save, const ReadBackStep& read_back);

}  // namespace halvane::credentials
