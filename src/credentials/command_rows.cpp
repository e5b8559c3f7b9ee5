/*
 * Exposes the credential commands as table rows. Each handler takes its string arguments, builds
 * the place from the host's app identifier and data directory, and calls the credential store.
 */
#include "credentials/command_rows.h"

#include "credentials/credential_store.h"

namespace halvane::credentials {

namespace {

CredentialPlace credential_place(const HostContext& host) {
  return {service_name_for(host.app.identifier()), host.app.data_dir()};
}

CommandResult load(const Arguments&, HostContext& host) {
  HALVANE_TRY(map, credentials_load(credential_place(host)));
  nlohmann::json object = nlohmann::json::object();
  // Moves each stored string into a JSON object under its own key; an empty record answers {}.
  for (auto& [key, value] : map) object[key] = std::move(value);
  return object;
}

CommandResult set(const Arguments& args, HostContext& host) {
  HALVANE_TRY(key, args.string("key"));
  HALVANE_TRY(value, args.string("value"));
  return null_answer(credential_set(credential_place(host), key, value));
}

CommandResult remove(const Arguments& args, HostContext& host) {
  HALVANE_TRY(key, args.string("key"));
  return null_answer(credential_delete(credential_place(host), key));
}

// clang-format off
constexpr CommandEntry kRows[] = {
    {"credentials_load", load},
    {"credential_set", set},
    {"credential_delete", remove},
};
// clang-format on

}  // namespace

// The array converts to a span over static storage, so the rows outlive every call.
CommandRows command_rows() { return kRows; }

}  // namespace halvane::credentials
