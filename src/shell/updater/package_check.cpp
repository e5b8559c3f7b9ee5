#include "shell/updater/package_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "shell/updater/manifest.h"
#include "shell/updater/system_program.h"

namespace halvane::updater {

namespace {

constexpr std::string_view kNotInstalled = "; it was not installed";

std::string head_of(const std::filesystem::path& file, std::size_t length) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string shown_kind(std::string_view kind) {
  if (kind == "deb") return "a Debian package";
  if (kind == "rpm") return "a Red Hat package";
  if (kind == "executable") return "an executable image";
  return "not a package this program knows";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string package_kind_of(const std::filesystem::path& file) {
  const std::string head = head_of(file, 21);
  // An ar archive whose first member is debian-binary.
  if (head.size() >= 21 && head.compare(0, 8, "!<arch>\n") == 0 && head.compare(8, 13, "debian-binary") == 0) {
    return "deb";
  }
  if (head.size() >= 4 && std::memcmp(head.data(), "\xED\xAB\xEE\xDB", 4) == 0) return "rpm";
  if (head.size() >= 4 && head.compare(0, 4,
                                       "\x7F"
                                       "ELF") == 0)
    return "executable";
  if (head.size() >= 2 && head.compare(0, 2, "#!") == 0) return "executable";
  return "";
}

Outcome<std::string> package_version(std::string_view kind, const std::filesystem::path& file,
                                     GCancellable* cancellable) {
  std::vector<std::string> argv;
  if (kind == "deb") {
    const std::string reader = find_system_program("dpkg-deb");
    if (reader.empty()) return fail("dpkg-deb is not installed, so the update's version cannot be read");
    argv = {reader, "--field", file.string(), "Version"};
  } else if (kind == "rpm") {
    const std::string reader = find_system_program("rpm");
    if (reader.empty()) return fail("rpm is not installed, so the update's version cannot be read");
    // The file's minisign signature is already checked; rpm's own keys are not ours.
    argv = {reader,       "--query",       "--package",  "--nosignature",
            "--nodigest", "--queryformat", "%{VERSION}", file.string()};
  } else {
    return fail("the version of " + shown_kind(kind) + " cannot be read");
  }
  auto output = run_for_output(argv, cancellable);
  if (!output) return fail("the update's version could not be read: " + output.error());
  return trimmed(std::move(*output));
}

Status check_package(std::string_view copy_kind, const std::filesystem::path& file, std::string_view offered,
                     std::string_view running, GCancellable* cancellable) {
  const std::string found = package_kind_of(file);
  const std::string wanted = copy_kind == "appimage" ? "executable" : std::string(copy_kind);
  if (found != wanted) {
    return fail("the update is " + shown_kind(found) + ", but this copy needs " + shown_kind(wanted) +
                std::string(kNotInstalled));
  }
  if (wanted == "executable") return done();
  HALVANE_TRY(version, package_version(found, file, cancellable));
  if (version != offered) {
    return fail("the update's package is version \"" + version + "\", not the " + std::string(offered) +
                " the release manifest offered" + std::string(kNotInstalled));
  }
  if (!is_newer_version(version, running)) {
    return fail("the update's package is version " + version + ", which is not newer than the running " +
                std::string(running) + std::string(kNotInstalled));
  }
  return done();
}

}  // namespace halvane::updater
