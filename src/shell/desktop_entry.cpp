#include "shell/desktop_entry.h"

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace halvane {

namespace {

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

constexpr const char* kGroup = "Desktop Entry";

std::string take_error(GError* error, const std::string& fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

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
  return value + " %u";
}

std::string new_desktop_entry(const std::string& product_name, const std::string& program,
                              const std::string& scheme) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + product_name + "\n"
         "Exec=" + desktop_exec_value(program) + "\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/" + scheme + "\n"
         "NoDisplay=true\n";
}

Outcome<EntryUpdate> write_desktop_entry(const std::filesystem::path& file, const std::string& product_name,
                                         const std::string& program, const std::string& scheme) {
  const std::string mime = "x-scheme-handler/" + scheme;
  const std::string exec = desktop_exec_value(program);
  KeyFile entry(g_key_file_new());
  if (g_key_file_load_from_file(entry.get(), file.c_str(),
                                GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr)) {
    if (!g_key_file_has_group(entry.get(), kGroup)) return EntryUpdate::LeftAlone;
    bool changed = false;
    gsize count = 0;
    gchar** types = g_key_file_get_string_list(entry.get(), kGroup, "MimeType", &count, nullptr);
    std::vector<std::string> list;
    for (gsize i = 0; i < count; ++i) list.emplace_back(types[i]);
    g_strfreev(types);
    if (std::find(list.begin(), list.end(), mime) == list.end()) {
      list.push_back(mime);
      std::vector<const gchar*> raw;
      for (const auto& type : list) raw.push_back(type.c_str());
      g_key_file_set_string_list(entry.get(), kGroup, "MimeType", raw.data(), raw.size());
      changed = true;
    }
    gchar* current = g_key_file_get_value(entry.get(), kGroup, "Exec", nullptr);
    if (current == nullptr || exec != current) {
      g_key_file_set_value(entry.get(), kGroup, "Exec", exec.c_str());
      changed = true;
    }
    g_free(current);
    if (!changed) return EntryUpdate::Unchanged;
    GError* error = nullptr;
    if (!g_key_file_save_to_file(entry.get(), file.c_str(), &error)) {
      return fail("could not update " + file.string() + ": " + take_error(error, "write failed"));
    }
    return EntryUpdate::Updated;
  }

  std::ofstream out(file, std::ios::binary | std::ios::trunc);  // 0666 less the umask
  out << new_desktop_entry(product_name, program, scheme);
  out.flush();
  if (!out) return fail("could not write " + file.string());
  return EntryUpdate::Created;
}

Status run_tool(const std::vector<std::string>& argv) {
  std::vector<gchar*> raw;
  for (const auto& arg : argv) raw.push_back(const_cast<gchar*>(arg.c_str()));
  raw.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    return fail("could not run " + argv.front() + ": " + take_error(error, "spawn failed"));
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return fail(argv.front() + " exited with status " + std::to_string(code));
  }
  return done();
}

}  // namespace halvane
