// The native save dialog. The application is told of the chosen path before
// the page is (start-up remembers it for the one write the page may make).
#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "config/test_flags.h"
#include "shell/main_window.h"
#include "shell/plugins/plugins.h"
#include "shell/shell.h"

namespace halvane {

namespace {

// The options the page may pass to save: a suggested path and named filters, each with its
// extensions.
struct SaveOptions {
  std::string default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// Having no arguments, arguments that are not an object, or no "options" key gives empty defaults,
// not an error. Only a non-object "options" fails. A defaultPath that is not a string is ignored.
// Filters that are not objects or lack a string name are skipped, and extensions that are not
// strings are dropped.
Outcome<SaveOptions> read_options(const CommandRequest& request) {
  SaveOptions options;
  const nlohmann::json* args = request.arguments();
  if (args == nullptr || !args->is_object() || !args->contains("options")) return options;
  const nlohmann::json& given = (*args)["options"];
  if (!given.is_object()) return fail("invalid args `options` for command `" + request.name + "`: expected an object");
  if (auto it = given.find("defaultPath"); it != given.end() && it->is_string()) options.default_path = *it;
  if (auto it = given.find("filters"); it != given.end() && it->is_array()) {
    for (const auto& filter : *it) {
      if (!filter.is_object() || !filter.value("name", nlohmann::json()).is_string()) continue;
      std::vector<std::string> extensions;
      for (const auto& extension : filter.value("extensions", nlohmann::json::array())) {
        if (extension.is_string()) extensions.push_back(extension);
      }
      options.filters.emplace_back(filter["name"], std::move(extensions));
    }
  }
  return options;
}

// Test builds: "--halvane-test-dialog-answers=<file>" answers each dialog with
// the file's first line (a path, or "cancel") and removes that line.
std::optional<std::optional<std::string>> scripted_answer(const std::vector<std::string>& args) {
  // Only the first such flag is used, since the loop returns on its first pass. An unreadable file
  // gives an empty first line, which counts as cancel. No flag returns nullopt, meaning a real
  // dialog; an empty inner value means cancel.
  for (const auto& file : test_flags::values(args, "--halvane-test-dialog-answers=")) {
    std::ifstream in(file);
    std::string first, rest, line;
    std::getline(in, first);
    while (std::getline(in, line)) rest += line + "\n";
    in.close();
    // Rewrites the file with the remaining lines, each ending in a newline, so the next dialog
    // reads the next line.
    std::ofstream(file, std::ios::trunc) << rest;
    if (first.empty() || first == "cancel") return std::optional<std::string>();
    return std::optional<std::string>(first);
  }
  return std::nullopt;
}

void answer_path(const SavePathChosen& on_chosen, const Reply& reply, std::optional<std::string> path) {
  // A cancel answers null without calling on_chosen.
  if (!path) return reply(nlohmann::json(nullptr));
  if (on_chosen) on_chosen(*path);
  reply(nlohmann::json(*path));
}

// Lives from the dialog's showing until its response and owns the chooser reference from
// gtk_file_chooser_native_new.
struct PendingDialog {
  GtkFileChooserNative* chooser;
  SavePathChosen on_chosen;
  Reply reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The unique_ptr takes ownership, so the entry is deleted when the handler returns.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::optional<std::string> path;
  // Any response other than accept, or an accept with no file name, answers as a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  answer_path(pending->on_chosen, pending->reply, std::move(path));
  g_object_unref(pending->chooser);
}

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(SavePathChosen on_chosen) : on_chosen_(std::move(on_chosen)) {}

  std::string_view name() const override { return "dialog"; }

  bool command(Shell& shell, std::string_view command, const CommandRequest& request, const CapabilityEntry&,
               const Reply& reply) override {
    if (command != "save") return false;
    auto options = read_options(request);
    // Replies with the failure and still reports the command as handled.
    if (!options) return reply(options.failure()), true;
    // A scripted answer skips the dialog entirely and replies at once.
    if (auto scripted = scripted_answer(shell.args()))
      return answer_path(on_chosen_, reply, std::move(*scripted)), true;

    // With no main window the dialog has no parent.
    GtkWindow* parent = shell.main_window() != nullptr ? shell.main_window()->window() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (!options->default_path.empty()) {
      // "/tmp/report.txt" selects that file in its folder; "report.txt" only suggests the name in
      // the chooser's current folder.
      if (options->default_path.find('/') != std::string::npos) {
        gtk_file_chooser_set_filename(files, options->default_path.c_str());
      } else {
        gtk_file_chooser_set_current_name(files, options->default_path.c_str());
      }
    }
    for (const auto& [label, extensions] : options->filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, label.c_str());
      // Each extension becomes a glob: "png" becomes "*.png".
      for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(files, filter);
    }
    // The pending entry holds a copy of the reply and is freed in on_response.
    auto* pending = new PendingDialog{chooser, on_chosen_, reply};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
  }

 private:
  SavePathChosen on_chosen_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin(SavePathChosen on_chosen) {
  return std::make_unique<DialogPlugin>(std::move(on_chosen));
}

}  // namespace halvane
