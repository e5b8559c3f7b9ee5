#pragma once
// The credential record as one item of the freedesktop Secret Service, found
// by its attributes `service`, `username` and `target`, and read and written as
// text over the encrypted session.

#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "base/glib_ptr.h"
#include "base/outcome.h"
#include "credentials/keyring_wait.h"

namespace halvane::credentials {

inline constexpr const char* kRecordUser = "session";
inline constexpr const char* kRecordTarget = "default";
inline constexpr const char* kRecordContentType = "text/plain";
// A record set aside keeps its `service` and `username` and takes this
// `target`, so no search for the record finds it again; the moment it was set
// aside is in the attribute kSetAsideAt.
inline constexpr const char* kSetAsideTarget = "set-aside";
inline constexpr const char* kSetAsideAt = "set-aside-at";
// The failures of read() for an item that is there but whose content is no
// record: told apart from the service failing, since only such an item may be
// set aside.
inline constexpr const char* kNotUtf8 = "Secret Service: secret is not UTF-8";
inline constexpr const char* kSeveralItems = "Secret Service: more than one matching item";
// The only transport the secret may take; libsecret would silently fall back
// to "plain" when the provider refuses it.
inline constexpr const char* kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The item's attributes: service = `service_name`, username = "session",
// target = "default". The caller owns the table.
HashTablePtr record_attributes(const std::string& service_name);

// Every call to the service waits within the command's KeyringWait, which
// must outlive the entry.
class SecretEntry {
 public:
  // Connects to the Secret Service with the encrypted session. The
  // failure text is fixed by the caller; the library's message is dropped,
  // since nothing here is shown beyond the caller's text.
  static Outcome<SecretEntry> open(const std::string& service_name, KeyringWait& wait);

  // The secret's text, or nullopt when no item matches. A failure is every
  // other answer: the service failing, more than one matching item, an item
  // still locked after the unlock attempt, a secret that is not UTF-8.
  Outcome<std::optional<std::string>> read() const;

  // Replaces the secret of the one matching item, or creates the item in the
  // default collection when there is none.
  Status write(const std::string& text) const;

  // Moves every matching item aside (kSetAsideTarget, with `moment` in
  // kSetAsideAt): the items and their secrets stay in the keyring, and the
  // next write creates the record anew.
  Status set_aside(const std::string& moment) const;

 private:
  SecretEntry(ObjectPtr<SecretService> service, std::string service_name, KeyringWait& wait)
      : service_(std::move(service)), service_name_(std::move(service_name)), wait_(&wait) {}

  // Every matching item, locked ones unlocked first where the service lets us.
  Outcome<ObjectListPtr> matching_items(bool load_secrets) const;
  // Whether the object is unlocked afterwards; unlocking may prompt the user.
  bool unlock(gpointer object) const;

  ObjectPtr<SecretService> service_;
  std::string service_name_;
  KeyringWait* wait_;
};

}  // namespace halvane::credentials
