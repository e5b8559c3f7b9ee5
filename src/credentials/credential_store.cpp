/*
 * Implements the credential commands around one frame, change_record. It holds the process-wide
 * lock, opens the Secret Service entry under a time budget, reads the record with legacy
 * migration, applies a change and writes the result back. A load uses the same frame with an empty
 * change, so it also writes back the record it read. secure_read combines the keyring record with
 * the legacy file and hands a non-empty legacy map to migrate_legacy, whose save and read-back
 * steps write and reread the same entry.
 */
#include "credentials/credential_store.h"

#include <utility>

#include <glib.h>

#include "credentials/legacy_file.h"

namespace halvane::credentials {

CredentialLock CREDENTIAL_LOCK;

namespace {

std::string utc_now() {
  GDateTime* now = g_date_time_new_now_utc();
  // ISO 8601 time in UTC, passed to set_aside to mark when the unreadable record was moved.
  gchar* text = g_date_time_format_iso8601(now);
  std::string moment(text);
  g_free(text);
  g_date_time_unref(now);
  return moment;
}

// The command frame: lock, read (and migrate), change, write back, unlock.
// A keyring that did not answer in time is named as such, whichever step
// gave up. A change (never a load) finds an unreadable record moved aside,
// kept in the keyring, and starts from an empty one: else the record could
// never be written again, and every sign-in would fail.
Outcome<CredentialMap> change_record(const CredentialPlace& place, bool is_change,
                                     const std::function<void(CredentialMap&)>& change) {
  return CREDENTIAL_LOCK.run([&]() -> Outcome<CredentialMap> {
    KeyringWait wait(place.keyring_wait);
    auto changed = [&]() -> Outcome<CredentialMap> {
      auto entry = SecretEntry::open(place.service_name, wait);
      if (!entry) return fail(kStoreUnavailable);
      auto read = secure_read(*entry, place.data_dir);
      // Only kRecordUnreadable on a set or delete triggers the move aside and one re-read; a load,
      // or any other error, returns the failure as it is.
      if (!read && read.error() == kRecordUnreadable && is_change) {
        if (!entry->set_aside(utc_now())) return fail(kUpdateFailed);
        read = secure_read(*entry, place.data_dir);
      }
      if (!read) return read.failure();
      CredentialMap map = std::move(*read);
      change(map);
      HALVANE_TRY(text, compact_json(map));
      if (!entry->write(text)) return fail(kUpdateFailed);
      return map;
    }();
    if (!changed && wait.timed_out()) return fail(keyring_timed_out(wait.budget(), wait.was_change_sent()));
    return changed;
  });
}

}  // namespace

std::string service_name_for(const std::string& app_identifier) { return app_identifier + ".credentials"; }

std::string keyring_timed_out(std::chrono::seconds budget, bool change_sent) {
  // With a 10 s budget the text reads "...did not answer within 10 s; nothing was changed".
  return "The OS credential store did not answer within " + std::to_string(budget.count()) + " s; " +
         (change_sent ? "the change may not have been stored" : "nothing was changed");
}

Outcome<CredentialMap> credentials_load(const CredentialPlace& place) {
  return change_record(place, /*is_change=*/false, [](CredentialMap&) {});
}

Status credential_set(const CredentialPlace& place, const std::string& key, const std::string& value) {
  HALVANE_CHECK(
      change_record(place, /*is_change=*/true, [&](CredentialMap& map) { map.insert_or_assign(key, value); }));
  return done();
}

Status credential_delete(const CredentialPlace& place, const std::string& key) {
  HALVANE_CHECK(change_record(place, /*is_change=*/true, [&](CredentialMap& map) { map.erase(key); }));
  return done();
}

Outcome<CredentialMap> secure_read(const SecretEntry& entry, const std::filesystem::path& data_dir) {
  auto secret = entry.read();
  if (!secret)
    return fail(secret.error() == kNotUtf8 || secret.error() == kSeveralItems ? kRecordUnreadable : kStoreUnavailable);
  CredentialMap stored;
  // An absent secret leaves stored empty rather than failing.
  if (secret->has_value()) {
    auto parsed = parse_credential_map(**secret);
    // The damaged record is left as it is: nothing is written over it.
    if (!parsed) return fail(kRecordUnreadable);
    stored = std::move(*parsed);
  }

  const std::filesystem::path legacy_path = data_dir / kLegacyFileName;
  auto content = read_whole_file(legacy_path);
  // A read error fails the command, but an absent file is treated like an empty one.
  if (!content) return fail(kLegacyUnreadable);
  CredentialMap legacy;
  if (content->has_value()) {
    auto parsed = parse_credential_map(**content);
    if (parsed) {
      legacy = std::move(*parsed);
    } else {
      // An unparsable legacy file is moved away and migration is skipped; the stored map is
      // returned alone.
      put_aside(legacy_path);
    }
  }
  if (legacy.empty()) return stored;

  return migrate_legacy(
      legacy_path, stored, legacy, [&](const std::string& text) { return entry.write(text); },
      [&]() -> Outcome<std::string> {
        auto read_back = entry.read();
        if (!read_back || !read_back->has_value()) return fail(kMigrationVerifyFailed);
        return std::move(**read_back);
      });
}

Outcome<CredentialMap> migrate_legacy(const std::filesystem::path& legacy_path, const CredentialMap& stored,
                                      const CredentialMap& legacy, const SaveStep& save,
                                      const ReadBackStep& read_back) {
  CredentialMap merged = legacy;
  // Stored values overwrite legacy ones: legacy {a:1,b:2} and stored {b:3} merge to {a:1,b:3},
  // plus the marker.
  for (const auto& [key, value] : stored) merged.insert_or_assign(key, value);
  merged.insert_or_assign(kMigrationMarkerKey, kMigrationMarkerValue);

  auto text = compact_json(merged);
  if (!text || !save(*text)) return fail(kMigrationSaveFailed);
  auto stored_text = read_back();
  if (!stored_text) return fail(kMigrationVerifyFailed);
  if (*stored_text != *text) return fail(kMigrationMismatch);
  if (!write(legacy_path, CredentialMap{})) return fail(kMigrationClearFailed);
  return merged;
}

}  // namespace halvane::credentials
