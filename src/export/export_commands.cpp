/*
 * Wraps each export operation for the router as a function taking already extracted arguments. The
 * operation runs inside guarded, so an exception becomes failure text, and the answer overloads
 * turn a string outcome into a JSON string and a plain status into JSON null. The stream commands
 * share host.export_streams, so a token returned by begin is looked up there by append, finish and
 * abort.
 */
#include "export/export_commands.h"

#include <exception>
#include <string>

#include "app/export_streams.h"
#include "export/recovery_copy.h"
#include "export/recovery_stream.h"
#include "export/reveal.h"
#include "export/save_as.h"

namespace halvane::exports {

namespace {

// No exception crosses the router. One that unwinds through the streams' lock
// has already marked the registry broken; later stream commands say so.
template <class Work>
CommandResult guarded(Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    // The exception's message is kept after a fixed prefix; a thrown non-exception value gets the
    // prefix alone.
    return fail(std::string("the export stopped on an unexpected error: ") + error.what());
  } catch (...) {
    return fail("the export stopped on an unexpected error");
  }
}

CommandResult answer(Outcome<std::string> outcome) {
  // A failure passes through as the command's failure text.
  if (!outcome) return outcome.failure();
  return nlohmann::json(std::move(outcome).value());
}

CommandResult answer(Status status) {
  if (!status) return status.failure();
  // Success without a value is answered as JSON null.
  return nlohmann::json(nullptr);
}

}  // namespace

CommandResult recovery_copy(HostContext& host, const CommandRequest& request) {
  return guarded([&] { return answer(save_recovery_copy(host.app, request)); });
}

CommandResult recovery_begin(HostContext& host, const std::string& filename) {
  // The stream opened here is registered in host.export_streams, where later commands find it by
  // its token.
  return guarded([&] { return answer(begin_recovery_stream(host.app, host.export_streams, filename)); });
}

CommandResult recovery_append(HostContext& host, const CommandRequest& request) {
  return guarded([&] { return answer(append_recovery_chunk(host.export_streams, request)); });
}

CommandResult recovery_finish(HostContext& host, const std::string& token, const std::string& hash) {
  return guarded([&] { return answer(finish_recovery_stream(host.export_streams, token, hash)); });
}

CommandResult recovery_abort(HostContext& host, const std::string& token) {
  return guarded([&] { return answer(abort_recovery_stream(host.export_streams, token)); });
}

CommandResult save(const CommandRequest& request) {
  return guarded([&] { return answer(save_export(request)); });
}

CommandResult copy_recovery(HostContext& host, const std::string& source, const std::string& destination) {
  return guarded([&] { return answer(copy_recovery_export(host.app, source, destination)); });
}

CommandResult reveal_copy(HostContext& host, const std::string& path) {
  return guarded([&] { return answer(reveal_recovery_copy(host.app, path)); });
}

}  // namespace halvane::exports
