// Self-update from the configured release manifest. The network and the
// installation run on threads the plug-in owns (updater/background.h):
// progress events and the answer come back through the main loop, the
// events first, and closing the program ends them before the shell goes.
#include <sys/utsname.h>

#include <atomic>
#include <optional>

#include "commands/arguments.h"
#include "config/build_settings.h"
#include "config/test_flags.h"
#include "shell/plugins/plugins.h"
#include "shell/program_path.h"
#include "shell/shell.h"
#include "shell/updater/background.h"
#include "shell/updater/fetch.h"
#include "shell/updater/manifest.h"
#include "shell/updater/system_program.h"
#include "shell/updater/update_job.h"

namespace halvane {

namespace {

constexpr std::string_view kProgressEvent = "updater://download-progress";

// Test builds: "--halvane-test-updater-ca=<file>" (the only authorities
// trusted), "--halvane-test-updater-key=<Base64>" (in place of the built-in
// key), "--halvane-test-pkexec=<program>" (in place of pkexec).
std::string test_flag(const std::vector<std::string>& args, std::string_view flag) {
  return test_flags::value(args, flag).value_or("");
}

std::string machine_arch() {
  struct utsname name {};
  return uname(&name) == 0 ? name.machine : "unknown";
}

struct HeldUpdate {
  updater::Release release;
  // Installed earlier in this process: there is nothing left to download.
  bool installed = false;
  std::atomic<bool> started{false};
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  Status initialize(Shell& shell) override {
    const auto& settings = shell.config().plugin_settings("updater");
    if (auto endpoints = settings.find("endpoints");
        endpoints != settings.end() && endpoints->is_array() && !endpoints->empty() && endpoints->front().is_string()) {
      endpoint_ = endpoints->front().get<std::string>();
    }
    if (auto key = settings.find("pubkey"); key != settings.end() && key->is_string()) key_ = key->get<std::string>();
    if (auto key = test_flag(shell.args(), "--halvane-test-updater-key="); !key.empty()) key_ = key;
    fetch_.ca_file = test_flag(shell.args(), "--halvane-test-updater-ca=");
    pkexec_ = updater::find_system_program("pkexec");
    if (auto pkexec = test_flag(shell.args(), "--halvane-test-pkexec="); !pkexec.empty()) pkexec_ = pkexec;
    return done();
  }

  // Before the window and the shell go: nothing may run on after them.
  void exiting(Shell&) override { background_.close(); }

  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry&,
               const Reply& reply) override {
    if (command == "check") return check(shell, reply), true;
    if (command == "download_and_install") return download_and_install(shell, request, reply), true;
    if (command == "download" || command == "install") {
      // The interface installs in one step; the two halves are not offered.
      return reply(fail("not available in this build")), true;
    }
    return false;
  }

 private:
  void check(Shell& shell, const Reply& reply) {
    const std::string kind = program_start().package_kind;
    if (kind.empty()) {
      reply(fail("this copy was not installed from a package, so it cannot update itself"));
      return;
    }
    // Without its image an image build would replace its own mounted executable.
    if (kind == "appimage" && program_path(program_start()) != program_start().appimage) {
      reply(fail("this copy is not running from its AppImage, so it cannot update itself"));
      return;
    }
    // An update installed earlier in this process (the page was reloaded
    // since) is answered as it is: downloading it again would install it
    // twice, with a second password prompt.
    if (installed_) return reply(offer(shell, *installed_, true));
    const std::string current = shell.config().version_text;
    background_.run([this, &shell, reply, kind, fetch = fetch_, endpoint = endpoint_, current](
                        GCancellable* cancellable, const updater::Background::Post& post) {
      auto offered = [&]() -> Outcome<std::optional<updater::Release>> {
        HALVANE_TRY(text, updater::fetch_text(fetch, endpoint, cancellable));
        return updater::read_manifest(text, current, machine_arch(), kind);
      }();
      post([this, &shell, reply, offered = std::move(offered)] {
        if (!offered) return reply(offered.failure());
        if (!offered->has_value()) return reply(nlohmann::json(nullptr));
        reply(offer(shell, **offered, false));
      });
    });
  }

  nlohmann::json offer(Shell& shell, const updater::Release& release, bool installed) {
    auto held = std::make_shared<HeldUpdate>();
    held->release = release;
    held->installed = installed;
    nlohmann::json answer = {{"currentVersion", shell.config().version_text},
                             {"version", release.version},
                             {"date", release.pub_date},
                             {"body", release.notes}};
    answer["rid"] = shell.add_resource(held);
    return answer;
  }

  void download_and_install(Shell& shell, const CommandRequest& request, const Reply& reply) {
    auto rid = Arguments(request).i64("rid");
    if (!rid) return reply(rid.failure());
    auto held = shell.resource<HeldUpdate>(*rid);
    if (!held) return reply(fail("this update was released; check for updates again"));
    if (held->started.exchange(true)) return reply(fail("this update is already being downloaded"));
    if (held->installed) return reply(nlohmann::json(nullptr));
    updater::InstallTarget target{program_start().package_kind, program_path(program_start()), pkexec_,
                                  shell.config().version_text};
    background_.run([this, &shell, reply, held, target, rid = *rid, fetch = fetch_, key = key_](
                        GCancellable* cancellable, const updater::Background::Post& post) {
      auto emit = [&shell, &post, rid](std::string event, nlohmann::json data) {
        nlohmann::json payload = {{"rid", rid}, {"event", std::move(event)}};
        if (!data.is_null()) payload["data"] = std::move(data);
        post([&shell, payload = std::move(payload)] { shell.emit(kProgressEvent, payload); });
      };
      const updater::JobEvents events{
          [&emit](std::optional<std::uint64_t> length) {
            nlohmann::json data = nlohmann::json::object();
            if (length) data["contentLength"] = *length;
            emit("Started", std::move(data));
          },
          [&emit](std::uint64_t chunk) {
            emit("Progress", {{"chunkLength", chunk}});
          },
          [&emit] { emit("Finished", nullptr); },
      };
      Status installed = updater::download_and_install(fetch, key, held->release, target, events, cancellable);
      // Posted after the events, so the page has them all before the answer.
      post([this, reply, held, installed = std::move(installed)] {
        if (installed) installed_ = held->release;
        reply(null_answer(installed));
      });
    });
  }

  std::string endpoint_;
  std::string key_;
  std::string pkexec_;
  updater::FetchSettings fetch_;
  // The version this process installed, on the main loop only: the program
  // on disk is already that version until a restart.
  std::optional<updater::Release> installed_;
  // Last: its close (also on destruction) ends the threads that use the rest.
  updater::Background background_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace halvane
