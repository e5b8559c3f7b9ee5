/*
 * Writes or updates the desktop entry that makes the program the handler of its URL scheme, and
 * runs outside tools without waiting for them. desktop_exec_value builds the Exec string once, and
 * both new_desktop_entry and write_desktop_entry use it, so a created entry and an updated one
 * carry identical text. write_desktop_entry compares against that text to decide whether to save.
 * run_tool starts a process with no shell and reports its end through a callback.
 */
#include "shell/desktop_entry.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/glib_ptr.h"

namespace halvane {

namespace {

constexpr const char* kGroup = "Desktop Entry";

}  // namespace

// For example, the program /opt/a"b becomes "/opt/a\"b" after the first pass, then "/opt/a\\"b"
// after the second. A percent sign is doubled: /x%y gives "/x%%y".
std::string desktop_exec_value(const std::string& program) {
  // Inside a quoted argument: ", `, $ and \ take a backslash.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  // Then the escapes of a string value, and "%" doubled for field codes.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  // %u is the field code the launcher replaces with the URL being opened.
  return value + " %u";
}

std::string new_desktop_entry(const std::string& product_name, const std::string& program, const std::string& scheme) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         product_name +
         "\n"
         "Exec=" +
         desktop_exec_value(program) +
         "\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/" +
         scheme +
         "\n"
         "NoDisplay=true\n";
}

Outcome<EntryUpdate> write_desktop_entry(const std::filesystem::path& file, const std::string& product_name,
                                         const std::string& program, const std::string& scheme) {
  const std::string mime = "x-scheme-handler/" + scheme;
  const std::string exec = desktop_exec_value(program);
  gchar* raw_text = nullptr;
  gsize length = 0;
  // A file that cannot be read, including one that does not exist, is created from scratch below.
  if (g_file_get_contents(file.c_str(), &raw_text, &length, nullptr)) {
    GCharPtr text(raw_text);
    KeyFilePtr entry(g_key_file_new());
    // A file that can be read is someone's: one GKeyFile cannot make sense of
    // is kept as it is, byte for byte, like one without our section.
    if (!g_key_file_load_from_data(entry.get(), text.get(), length,
                                   GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr) ||
        !g_key_file_has_group(entry.get(), kGroup)) {
      return EntryUpdate::LeftAlone;
    }
    bool changed = false;
    gsize count = 0;
    // When the key is absent, count stays 0. Our type is appended only when missing, keeping the
    // existing types in their order.
    StrvPtr types(g_key_file_get_string_list(entry.get(), kGroup, "MimeType", &count, nullptr));
    std::vector<std::string> list;
    for (gsize i = 0; i < count; ++i) list.emplace_back(types.get()[i]);
    if (std::find(list.begin(), list.end(), mime) == list.end()) {
      list.push_back(mime);
      std::vector<const gchar*> raw;
      for (const auto& type : list) raw.push_back(type.c_str());
      g_key_file_set_string_list(entry.get(), kGroup, "MimeType", raw.data(), raw.size());
      changed = true;
    }
    GCharPtr current(g_key_file_get_value(entry.get(), kGroup, "Exec", nullptr));
    // Exec is replaced whenever it differs from the computed value, for example after the program
    // has moved.
    if (!current || exec != current.get()) {
      g_key_file_set_value(entry.get(), kGroup, "Exec", exec.c_str());
      changed = true;
    }
    // Nothing is saved when nothing changed, so the file is not rewritten.
    if (!changed) return EntryUpdate::Unchanged;
    GError* raw_error = nullptr;
    const bool saved = g_key_file_save_to_file(entry.get(), file.c_str(), &raw_error);
    ErrorPtr error(raw_error);
    if (!saved) return fail("could not update " + file.string() + ": " + message_or(error, "write failed"));
    return EntryUpdate::Updated;
  }

  std::ofstream out(file, std::ios::binary | std::ios::trunc);  // 0666 less the umask
  out << new_desktop_entry(product_name, program, scheme);
  out.flush();
  // The check comes after flush, so a failed write is reported as well as a failed open.
  if (!out) return fail("could not write " + file.string());
  return EntryUpdate::Created;
}

void run_tool(const std::vector<std::string>& argv, ToolDone done) {
  std::vector<const gchar*> raw;
  for (const auto& arg : argv) raw.push_back(arg.c_str());
  // g_subprocess_newv needs a null-terminated vector.
  raw.push_back(nullptr);
  GError* raw_error = nullptr;
  // GSubprocess looks the program up on PATH, as a shell would, without one.
  ObjectPtr<GSubprocess> process(g_subprocess_newv(
      raw.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &raw_error));
  ErrorPtr error(raw_error);
  // When spawning fails, done runs before run_tool returns, not from the main loop.
  if (!process) return done(fail("could not run " + argv.front() + ": " + message_or(error, "spawn failed")));
  struct Waiting {
    std::string name;
    ToolDone done;
  };
  // The callback's state lives on the heap until the wait ends; the unique_ptr in the callback
  // frees it on every path.
  auto* waiting = new Waiting{argv.front(), std::move(done)};
  g_subprocess_wait_async(
      process.get(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
        auto* ended = G_SUBPROCESS(source);
        GError* raw_wait_error = nullptr;
        const bool waited = g_subprocess_wait_finish(ended, result, &raw_wait_error);
        ErrorPtr wait_error(raw_wait_error);
        if (!waited) {
          return waiting->done(
              fail("could not wait for " + waiting->name + ": " + message_or(wait_error, "wait failed")));
        }
        // Success means the process exited with status 0.
        if (g_subprocess_get_successful(ended)) return waiting->done(halvane::done());
        // A process that did not exit normally, such as one killed by a signal, is reported with
        // status -1.
        const int code = g_subprocess_get_if_exited(ended) ? g_subprocess_get_exit_status(ended) : -1;
        waiting->done(fail(waiting->name + " exited with status " + std::to_string(code)));
      },
      waiting);
}

}  // namespace halvane
