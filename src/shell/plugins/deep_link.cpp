/*
 * Handles the deep-link plug-in. initialize reads the configured schemes, then checks the launch
 * arguments through handle_args, which keeps the current link under the mutex and emits the
 * new-url event. get_current answers that list. register_schemes writes a desktop entry and runs
 * two tools for each scheme through a chain of callbacks, which the shared Registration keeps
 * alive until done is called.
 */
#include "shell/plugins/deep_link.h"

#include <glib.h>
#include <strings.h>
#include <unistd.h>

#include "config/app_config.h"
#include "shell/desktop_entry.h"
#include "shell/plugins/plugins.h"
#include "shell/program_path.h"
#include "shell/shell.h"

namespace halvane {

namespace {

// One registration under way: what the entry holds, the schemes, and where
// the answer goes.
struct Registration {
  std::filesystem::path folder;
  std::string file_name;
  std::string product_name;
  std::string program;
  std::vector<std::string> schemes;
  std::function<void(Status)> done;
};

// Scheme by scheme: the entry, then update-desktop-database, then xdg-mime.
void register_from(std::shared_ptr<Registration> registration, std::size_t index) {
  if (index == registration->schemes.size()) return registration->done(done());
  const std::string& scheme = registration->schemes[index];
  auto written = write_desktop_entry(registration->folder / registration->file_name, registration->product_name,
                                     registration->program, scheme);
  if (!written) return registration->done(written.failure());
  run_tool({"update-desktop-database", registration->folder.string()}, [registration, index](Status updated) {
    if (!updated) return registration->done(updated);
    const std::string& scheme = registration->schemes[index];
    run_tool({"xdg-mime", "default", registration->file_name, "x-scheme-handler/" + scheme},
             [registration, index](Status defaulted) {
               if (!defaulted) return registration->done(defaulted);
               register_from(registration, index + 1);
             });
  });
}

}  // namespace

Status DeepLinkPlugin::initialize(Shell& shell) {
  for (const auto& scheme : shell.config().plugin_settings("deep-link")["desktop"]["schemes"]) {
    // Entries that are not strings are skipped.
    if (scheme.is_string()) schemes_.push_back(scheme);
  }
  // Runs on the launch's own arguments, so a link the program was started with becomes current
  // before the page asks.
  handle_args(shell, shell.program_args());
  return done();
}

void DeepLinkPlugin::handle_args(Shell& shell, const std::vector<std::string>& argv) {
  // Exactly the program path plus one link; any other count is ignored.
  if (argv.size() != 2) return;
  const std::string& link = argv[1];
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return;
  const std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  bool known = false;
  // Schemes are compared without regard to case, and the loop checks every configured scheme.
  for (const auto& configured : schemes_) known |= strcasecmp(configured.c_str(), scheme.c_str()) == 0;
  if (!known) return;
  {
    std::lock_guard lock(mutex_);
    // The list is replaced, not appended to: it holds only the latest link.
    current_ = {link};
  }
  shell.emit(kNewUrlEvent, nlohmann::json::array({link}));
}

std::vector<std::string> DeepLinkPlugin::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool DeepLinkPlugin::command(Shell&, std::string_view command, const CommandRequest&, const CapabilityEntry&,
                             const Reply& reply) {
  if (command != "get_current") return false;
  const auto links = current();
  // An empty list answers null rather than an empty array.
  reply(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
  return true;
}

void DeepLinkPlugin::register_schemes(Shell& shell, std::function<void(Status)> done) {
  // The entry folder is the applications folder under the user's data directory.
  const std::filesystem::path folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // On failure no tool has run yet, and done gets the error.
  if (error) return done(fail("could not create " + folder.string() + ": " + error.message()));
  // The entry is named after the executable itself, also inside a package
  // file, so its name does not change with the package file's.
  const ProgramStart& start = program_start();
  auto registration = std::make_shared<Registration>(
      Registration{folder, std::filesystem::path(start.executable).filename().string() + "-handler.desktop",
                   shell.config().product_name, program_path(start), schemes_, std::move(done)});
  register_from(std::move(registration), 0);
}

std::unique_ptr<Plugin> make_deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace halvane
