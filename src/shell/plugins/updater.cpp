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
    if (auto key = test_flag(shell.args(), "--halvane-test-updater-key="); !key.empty()) {
      key_ = key;
      // For the install program behind the test build's stand-in for pkexec.
      install_environment_.push_back({"HALVANE_TEST_UPDATER_KEY", key});
    }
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
    // One update job per process: a check while it runs (the page was
    // reloaded) offers its release, and installing that offer joins it.
    if (job_) return reply(offer(shell, job_->release, false));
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
    if (job_) {
      if (job_->release.version != held->release.version) {
        return reply(fail("another update is being installed; check for updates again once it is done"));
      }
      // The one running job: this offer follows it from where it is.
      job_->waiting.push_back({*rid, reply});
      if (job_->started) emit(shell, *rid, "Started", started_data(*job_->started));
      if (job_->bytes > 0) emit(shell, *rid, "Progress", {{"chunkLength", job_->bytes}});
      if (job_->finished) emit(shell, *rid, "Finished", nullptr);
      return;
    }
    auto job = std::make_shared<Job>();
    job->release = held->release;
    job->waiting.push_back({*rid, reply});
    job_ = job;
    updater::InstallTarget target{program_start().package_kind, program_path(program_start()), pkexec_,
                                  shell.config().version_text,  HALVANE_INSTALL_PROGRAM,       install_environment_};
    background_.run([this, &shell, job, target, fetch = fetch_, key = key_](GCancellable* cancellable,
                                                                            const updater::Background::Post& post) {
      // Each event is kept on the job, for an offer that joins later, and
      // sent to every offer that follows it.
      auto to_all = [this, &shell, &post, job](std::function<void(Job&)> note, std::string event, nlohmann::json data) {
        post([this, &shell, job, note = std::move(note), event = std::move(event), data = std::move(data)] {
          note(*job);
          for (const auto& [rid, reply] : job->waiting) emit(shell, rid, event, data);
        });
      };
      const updater::JobEvents events{
          [&to_all](std::optional<std::uint64_t> length) {
            auto note = [length](Job& j) {
              j.started = length;
              j.bytes = 0;
            };
            to_all(note, "Started", started_data(length));
          },
          [&to_all](std::uint64_t chunk) {
            to_all([chunk](Job& j) { j.bytes += chunk; }, "Progress", {{"chunkLength", chunk}});
          },
          [&to_all] { to_all([](Job& j) { j.finished = true; }, "Finished", nullptr); },
      };
      Status installed = updater::download_and_install(fetch, key, job->release, target, events, cancellable);
      // Posted after the events, so each page has them all before the answer.
      post([this, job, installed = std::move(installed)] {
        if (installed) installed_ = job->release;
        if (job_ == job) job_.reset();
        for (const auto& [rid, reply] : job->waiting) reply(null_answer(installed));
      });
    });
  }

  static nlohmann::json started_data(std::optional<std::uint64_t> length) {
    nlohmann::json data = nlohmann::json::object();
    if (length) data["contentLength"] = *length;
    return data;
  }

  static void emit(Shell& shell, std::int64_t rid, const std::string& event, const nlohmann::json& data) {
    nlohmann::json payload = {{"rid", rid}, {"event", event}};
    if (!data.is_null()) payload["data"] = data;
    shell.emit(kProgressEvent, payload);
  }

  // The download and installation under way, on the main loop only.
  struct Job {
    updater::Release release;
    std::vector<std::pair<std::int64_t, Reply>> waiting;  // each offer that follows it
    std::optional<std::optional<std::uint64_t>> started;  // the length, once the download began
    std::uint64_t bytes = 0;
    bool finished = false;
  };

  std::string endpoint_;
  std::string key_;
  std::string pkexec_;
  std::vector<std::pair<std::string, std::string>> install_environment_;
  updater::FetchSettings fetch_;
  std::shared_ptr<Job> job_;
  // The version this process installed, on the main loop only: the program
  // on disk is already that version until a restart.
  std::optional<updater::Release> installed_;
  // Last: its close (also on destruction) ends the threads that use the rest.
  updater::Background background_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace halvane
