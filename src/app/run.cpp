/*
 * Assembles the desktop shell and runs it until the process ends. The export-stream registry is
 * registered first, then the plug-ins, the setup hook and one command handler that sends every
 * request through a single static table. The configuration is then built on its own thread, the
 * SQLite version is checked, and the shell is built and run; its exit status becomes the process
 * status. Every start-up failure prints one line to stderr and ends the process with status 101,
 * and test flags can force each of those paths.
 */
#include "app/run.h"

#include <pthread.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/setup_hook.h"
#include "app/startup_faults.h"
#include "app_icon/command_rows.h"
#include "base/os_error.h"
#include "commands/router.h"
#include "credentials/command_rows.h"
#include "export/chosen_paths.h"
#include "export/command_rows.h"
#include "export/export_streams.h"
#include "shell/main_window.h"
#include "shell/plugins/plugins.h"
#include "shell/shell.h"
#include "sqlite/command_rows.h"

namespace halvane {

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes, the "8MiB" named in the failure text.
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;
constexpr int kMinimumSqlite = 3038000;  // sqlite3_error_offset

// `std::_Exit` runs no atexit handlers or static destructors and flushes no streams, so the
// explicit flush is what gets the message out.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

// Shared by `build_config` and its thread. The thread writes either `config` or `error`, and both
// are read only after `pthread_join`, so no lock is needed.
struct ConfigJob {
  bool fault = false;
  std::optional<AppConfig> config;
  std::string error;
};

// Exceptions are caught on this thread and handed back as text, so a failed build reaches `die`
// with its message.
void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    if (job->fault) throw std::runtime_error("test fault while building the configuration");
    job->config = build_app_config(embedded_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// The configuration is built on a thread of its own with a generous stack.
AppConfig build_config(const std::vector<std::string>& args) {
  ConfigJob job;
  job.fault = startup_fault(args, StartupStep::Config);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStack);
  // The injected fault stands in for a failed `pthread_attr_setstacksize`, so the message-and-exit
  // path below runs without a real system failure.
  if (startup_fault(args, StartupStep::ConfigThread)) rc = EAGAIN;
  pthread_t thread;
  // `rc` carries the first failure, so no thread is started once setting the stack size has
  // failed.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    die("unable to create thread with 8MiB stack: " + os_error_text(rc));
  }
  // `job` lives on this stack, so the join must come before it is read or goes out of scope.
  pthread_join(thread, nullptr);
  if (!job.config) die("the generated application context failed during creation: " + job.error);
  return std::move(*job.config);
}

// Every module's command rows, in the order the router looks through them.
const CommandTable& application_commands() {
  // A function-local static, built on the first request and kept for the life of the process.
  static const CommandTable table{sqlite::command_rows(), credentials::command_rows(), exports::command_rows(),
                                  app_icon::command_rows()};
  return table;
}

std::optional<std::string> check_sqlite() {
  // `sqlite3_libversion_number` encodes X.Y.Z as X*1000000 + Y*1000 + Z, so 3.38.0 is 3038000; the
  // library the process actually loaded is the one checked.
  if (sqlite3_libversion_number() >= kMinimumSqlite) return std::nullopt;
  return std::string("SQLite 3.38 or later is required, this system has ") + sqlite3_libversion();
}

}  // namespace

void run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  ShellBuilder builder;
  builder.manage(std::make_shared<ExportStreams>());
  builder.plugin(make_single_instance_plugin(on_second_launch));
  builder.plugin(make_window_state_plugin());
  builder.plugin(make_opener_plugin());
  // A path chosen in the save dialog is the only one the export writes may use.
  builder.plugin(make_dialog_plugin([](const std::string& path) { remember_chosen_save_path(path); }));
  builder.plugin(make_process_plugin());
  builder.plugin(make_updater_plugin());
  builder.plugin(make_deep_link_plugin());
  builder.setup(setup_app);
  builder.commands([](const CommandRequest& request, Shell& shell) {
    // A fresh `HostContext` is made for each request from the shell and its managed state.
    HostContext host{shell, shell.managed_state()};
    return application_commands().route(request, host);
  });

  AppConfig config = build_config(args);

  const char* failed_build = "error while running the desktop application: ";
  if (auto problem = check_sqlite()) die(failed_build + *problem);
  if (startup_fault(args, StartupStep::Build)) die(std::string(failed_build) + "test fault while building the shell");
  auto shell = builder.build(std::move(config), args);
  if (!shell) die(failed_build + shell.error());

  std::string setup_error;
  // `run` fills `setup_error` when the setup hook fails, and that failure overrides the loop's
  // status.
  const int status = (*shell)->run(&setup_error);
  if (!setup_error.empty()) die("Failed to setup app: " + setup_error);
  // `std::exit` destroys no automatic objects, so the shell is destroyed explicitly first.
  shell->reset();
  std::exit(status);
}

}  // namespace halvane
