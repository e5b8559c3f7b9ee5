/*
 * Builds the export command table. Each row reads its named arguments, and a missing one fails
 * before any export work runs. It then calls the export function inside guarded, which turns any
 * exception into failure text. answer turns a string outcome into a JSON string, and null_answer
 * is used for the calls that produce no value.
 */
#include "export/command_rows.h"

#include <exception>
#include <string>

#include "export/export_streams.h"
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
  // std::exception keeps its message in the failure text; any other thrown value gets the fixed
  // text.
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(std::string("the export stopped on an unexpected error: ") + error.what());
  } catch (...) {
    return fail("the export stopped on an unexpected error");
  }
}

CommandResult answer(Outcome<std::string> outcome) {
  // The failure passes through unchanged, so the page receives the export's own error text.
  if (!outcome) return outcome.failure();
  return nlohmann::json(std::move(outcome).value());
}

// The stream registry lives in the host's shared state, so begin, append, finish and abort across
// separate commands all see the same streams.
ExportStreams& streams(const HostContext& host) { return host.state.get<ExportStreams>(); }

CommandResult recovery_copy(const Arguments& args, HostContext& host) {
  return guarded([&] { return answer(save_recovery_copy(host.app, args.request())); });
}

CommandResult recovery_begin(const Arguments& args, HostContext& host) {
  // Read outside the guard, so a missing or non-string argument gives the argument's own error.
  HALVANE_TRY(filename, args.string("filename"));
  return guarded([&] { return answer(begin_recovery_stream(host.app, streams(host), filename)); });
}

CommandResult recovery_append(const Arguments& args, HostContext& host) {
  // The whole request is passed on, since the chunk's fields are read by append_recovery_chunk
  // itself.
  return guarded([&] { return null_answer(append_recovery_chunk(streams(host), args.request())); });
}

CommandResult recovery_finish(const Arguments& args, HostContext& host) {
  HALVANE_TRY(token, args.string("token"));
  HALVANE_TRY(hash, args.string("hash"));
  return guarded([&] { return answer(finish_recovery_stream(streams(host), token, hash)); });
}

CommandResult recovery_abort(const Arguments& args, HostContext& host) {
  HALVANE_TRY(token, args.string("token"));
  return guarded([&] { return null_answer(abort_recovery_stream(streams(host), token)); });
}

// Needs no host state: the path check goes through the process-wide record of chosen save paths.
CommandResult save(const Arguments& args, HostContext&) {
  return guarded([&] { return null_answer(save_export(args.request())); });
}

CommandResult copy_recovery(const Arguments& args, HostContext& host) {
  HALVANE_TRY(source, args.string("source"));
  HALVANE_TRY(destination, args.string("destination"));
  return guarded([&] { return null_answer(copy_recovery_export(host.app, source, destination)); });
}

CommandResult reveal_copy(const Arguments& args, HostContext& host) {
  HALVANE_TRY(path, args.string("path"));
  return guarded([&] { return null_answer(reveal_recovery_copy(host.app, path)); });
}

// clang-format off
constexpr CommandEntry kRows[] = {
    {"export_recovery_copy", recovery_copy},
    {"export_recovery_begin", recovery_begin},
    {"export_recovery_append", recovery_append},
    {"export_recovery_finish", recovery_finish},
    {"export_recovery_abort", recovery_abort},
    {"export_save", save},
    {"export_copy_recovery", copy_recovery},
    {"export_reveal_copy", reveal_copy},
};
// clang-format on

}  // namespace

// The array has static storage, so the rows stay valid for the whole program.
CommandRows command_rows() { return kRows; }

}  // namespace halvane::exports
