/*
 * Identifies a downloaded update by its first bytes, reads versions from .deb and .rpm files
 * through dpkg-deb, dpkg-query and rpm, and checks that a download is the kind this copy installs.
 * package_kind_of reads up to an ELF64 header's worth of bytes and classes the file as deb, rpm,
 * executable, elf or empty. ELF images are compared in class, byte order and machine with this
 * program's own header, read once from /proc/self/exe. check_package matches the kind first; for
 * packages it then requires the package's own version to equal the offered one and be newer than
 * the running one.
 */
#include "shell/updater/package_check.h"

#include <elf.h>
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
  // An unreadable file yields an empty string, which package_kind_of classes as "".
  if (!fd) return "";
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    // Reads until `length` bytes, end of file or an error; a short file gives a shorter string.
    const ssize_t n = ::read(fd.get(), bytes.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// What an ELF header says: class, byte order, type, machine, entry point.
struct ElfFacts {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
};

std::uint64_t read_number(const std::string& bytes, std::size_t at, std::size_t width, bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Reads the bytes in the header's own order: little-endian 0x01 0x02 reads index at+1 first
    // and gives 0x0201.
    const auto byte = static_cast<unsigned char>(bytes[big_endian ? at + i : at + width - 1 - i]);
    value = value << 8 | byte;
  }
  return value;
}

std::optional<ElfFacts> elf_facts(const std::string& head) {
  if (head.size() < EI_NIDENT || head.compare(0, SELFMAG, ELFMAG) != 0) return std::nullopt;
  ElfFacts facts;
  facts.elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  facts.data = static_cast<unsigned char>(head[EI_DATA]);
  const bool wide = facts.elf_class == ELFCLASS64;
  // A truncated header still reports class and byte order, with type, machine and entry left 0,
  // which executable_type rejects.
  if (head.size() < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return facts;
  const bool big = facts.data == ELFDATA2MSB;
  // Offsets 16, 18 and 24 hold e_type, e_machine and e_entry in both 32- and 64-bit headers; only
  // the entry's width differs.
  facts.type = static_cast<std::uint16_t>(read_number(head, 16, 2, big));
  facts.machine = static_cast<std::uint16_t>(read_number(head, 18, 2, big));
  facts.entry = read_number(head, 24, wide ? 8 : 4, big);
  return facts;
}

std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "AArch64";
    case EM_RISCV: return "RISC-V";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC 64";
    case EM_S390: return "S/390";
    case EM_MIPS: return "MIPS";
    default: return "machine " + std::to_string(machine);
  }
}

bool executable_type(const ElfFacts& facts) {
  // ET_DYN counts as executable only when its entry point is nonzero.
  return facts.type == ET_EXEC || (facts.type == ET_DYN && facts.entry != 0);
}

// "for x86-64 (64-bit)"
std::string elf_target(const ElfFacts& facts) {
  const char* bits = facts.elf_class == ELFCLASS64   ? "64-bit"
                     : facts.elf_class == ELFCLASS32 ? "32-bit"
                                                     : "unknown class";
  return "for " + machine_name(facts.machine) + " (" + bits + (facts.data == ELFDATA2MSB ? ", big-endian" : "") + ")";
}

std::string shown_elf(const ElfFacts& facts) {
  return std::string(executable_type(facts) ? "an executable " : "an ELF file that is not an executable, ") +
         elf_target(facts);
}

// This program's own header: what an image must match to start here.
const std::optional<ElfFacts>& own_elf() {
  // Read once; when this program's own header cannot be read the result is nullopt and runs_here
  // is false for every file.
  static const std::optional<ElfFacts> facts = elf_facts(head_of("/proc/self/exe", sizeof(Elf64_Ehdr)));
  return facts;
}

bool runs_here(const ElfFacts& facts) {
  const auto& own = own_elf();
  return own && facts.elf_class == own->elf_class && facts.data == own->data && facts.machine == own->machine &&
         executable_type(facts);
}

// `file` is read only for "elf", to say what that ELF file is built for.
std::string shown_kind(std::string_view kind, const std::filesystem::path& file = {}) {
  if (kind == "deb") return "a Debian package";
  if (kind == "rpm") return "a Red Hat package";
  if (kind == "executable") return "an executable image";
  if (kind == "elf") {
    const auto facts = elf_facts(head_of(file, sizeof(Elf64_Ehdr)));
    return facts ? shown_elf(*facts) : std::string("an ELF file");
  }
  return "not a package this program knows";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string package_kind_of(const std::filesystem::path& file) {
  const std::string head = head_of(file, sizeof(Elf64_Ehdr));
  // An ar archive whose first member is debian-binary.
  if (head.size() >= 21 && head.compare(0, 8, "!<arch>\n") == 0 && head.compare(8, 13, "debian-binary") == 0) {
    return "deb";
  }
  if (head.size() >= 4 && std::memcmp(head.data(), "\xED\xAB\xEE\xDB", 4) == 0) return "rpm";
  // Only an executable ELF file matching this program's class, byte order and machine counts as
  // "executable"; any other ELF file is "elf".
  if (const auto elf = elf_facts(head)) return runs_here(*elf) ? "executable" : "elf";
  // A script with a #! line counts as executable without further checks.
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
  // Trimming makes output such as "1.2.3\n" compare equal to the offered "1.2.3".
  return trimmed(std::move(*output));
}

Outcome<std::optional<std::string>> installed_version(std::string_view kind, const std::filesystem::path& file,
                                                      const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> name_argv, installed_argv;
  if (kind == "deb") {
    const std::string reader = find_system_program("dpkg-deb", folders);
    const std::string query = find_system_program("dpkg-query", folders);
    if (reader.empty() || query.empty())
      return fail("dpkg-query is not installed, so the installed version cannot be read");
    HALVANE_TRY(name, run_for_output({reader, "--field", file.string(), "Package"}));
    // Status and version of each package of that name; none when dpkg knows none.
    auto listed =
        run_for_output({query, "--show", "--showformat=${db:Status-Abbrev}|${Version}\n", "--", trimmed(name)});
    if (!listed) {
      // dpkg-query fails when it knows no package of that name; that message means "none
      // installed", not an error.
      if (listed.error().find("no packages found") != std::string::npos) return std::optional<std::string>();
      return fail("the installed version could not be read: " + listed.error());
    }
    std::size_t start = 0;
    while (start < listed->size()) {
      std::size_t end = listed->find('\n', start);
      if (end == std::string::npos) end = listed->size();
      const std::string line = listed->substr(start, end - start);
      start = end + 1;
      const auto bar = line.find('|');
      // Its files are there in every state but not-installed and config-files:
      // held ("hi"), or half-configured by an installation that failed ("iF").
      if (bar != std::string::npos && bar >= 2 && line[1] != 'n' && line[1] != 'c')
        return std::optional(trimmed(line.substr(bar + 1)));
    }
    return std::optional<std::string>();
  }
  if (kind == "rpm") {
    const std::string rpm = find_system_program("rpm", folders);
    if (rpm.empty()) return fail("rpm is not installed, so the installed version cannot be read");
    HALVANE_TRY(name, run_for_output({rpm, "--query", "--package", "--nosignature", "--nodigest", "--queryformat",
                                      "%{NAME}", file.string()}));
    // --all with a name: nothing (and status 0) when none is installed.
    HALVANE_TRY(listed, run_for_output({rpm, "--query", "--all", "--queryformat", "%{VERSION}\n", trimmed(name)}));
    // Only the first listed version is used when several of that name are installed.
    const std::string first = trimmed(listed.substr(0, listed.find('\n')));
    if (first.empty()) return std::optional<std::string>();
    return std::optional(first);
  }
  return fail("the installed version of " + shown_kind(kind) + " cannot be read");
}

Status check_package(std::string_view copy_kind, const std::filesystem::path& file, std::string_view offered,
                     std::string_view running, GCancellable* cancellable) {
  const std::string found = package_kind_of(file);
  // An appimage copy accepts only a file classed "executable".
  const std::string wanted = copy_kind == "appimage" ? "executable" : std::string(copy_kind);
  if (found != wanted) {
    std::string needed = shown_kind(wanted);
    // For image copies the message adds this program's own target, such as "an executable image
    // for x86-64 (64-bit)".
    if (wanted == "executable" && own_elf()) needed += " " + elf_target(*own_elf());
    return fail("the update is " + shown_kind(found, file) + ", but this copy needs " + needed +
                std::string(kNotInstalled));
  }
  if (wanted == "executable") return done();
  HALVANE_TRY(version, package_version(found, file, cancellable));
  // An exact string match, so a declared version with any suffix the offered one lacks is refused.
  if (version != offered) {
    return fail("the update's package is version \"" + version + "\", not the " + std::string(offered) +
                " the release manifest offered" + std::string(kNotInstalled));
  }
  // Also fails when either version is not strict major.minor.patch.
  if (!is_newer_version(version, running)) {
    return fail("the update's package is version " + version + ", which is not newer than the running " +
                std::string(running) + std::string(kNotInstalled));
  }
  return done();
}

}  // namespace halvane::updater
