// The updater's parts against real tools and a real TLS server: minisign keys,
// a test CA and a 127.0.0.1 certificate made for this run, packages served
// over HTTPS inside the process, the installer played by a script.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "shell/program_path.h"
#include "shell/updater/background.h"
#include "shell/updater/deb_dependencies.h"
#include "shell/updater/fetch.h"
#include "shell/updater/install.h"
#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"
#include "shell/updater/package_check.h"
#include "shell/updater/progress_coalescer.h"
#include "shell/updater/root_install.h"
#include "shell/updater/system_program.h"
#include "shell/updater/update_job.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The job's private folders go under a TMPDIR of this process alone, so a
// test can see that none is left behind. Set before GLib first reads it.
const fs::path kOwnTmp = [] {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array rather
  // than a string literal.
  char pattern[] = "/tmp/halvane-updater-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}();

// Finds the program on PATH and discards its standard output, while its standard error still
// reaches the test log. It returns the exit status, or -1 when the program could not be started or
// did not exit normally.
int run(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  // The pointers refer into argv's strings, which outlive the call. g_spawn_sync needs the null
  // that ends the list.
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gint status = -1;
  if (!g_spawn_sync(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                    nullptr, nullptr, &status, nullptr)) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both whole signature files and single lines inside them go through this, because the updater
// takes keys and signatures Base64-encoded.
std::string base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

std::string unbase64(const std::string& text) {
  gsize length = 0;
  guchar* decoded = g_base64_decode(text.c_str(), &length);
  // The decoded length is taken from the decoder, so zero bytes inside the data are kept.
  std::string out(reinterpret_cast<char*>(decoded), length);
  g_free(decoded);
  return out;
}

// Splits on '\n' without yielding an empty last line for a final newline. For example, "x\ny\n"
// gives "x" and "y" (start goes 0, 2, then 4, which is the size). Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Puts a newline after every line, so join_lines(split_lines(t)) gives back any t that ends in a
// newline; the signature edits below rely on this.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::size_t update_folders_left() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(kOwnTmp)) {
    // rfind(prefix, 0) == 0 is a prefix test. Each match adds one to the count through the
    // bool-to-integer conversion.
    count += entry.path().filename().string().rfind("halvane-update-", 0) == 0;
  }
  return count;
}

// A real .deb of `version`, built with dpkg-deb.
fs::path make_deb(const fs::path& dir, const std::string& version, const std::string& depends = "") {
  // The tree is laid out the way dpkg-deb builds it: DEBIAN/control plus one payload file holding
  // the version, so each built package differs from the others.
  const fs::path tree = dir / ("deb-" + version);
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(tree / "usr/share/halvane-probe");
  write_file(tree / "usr/share/halvane-probe/version", version);
  write_file(tree / "DEBIAN/control", "Package: halvane-probe\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: t <t@example.invalid>\n" +
                                          (depends.empty() ? "" : "Depends: " + depends + "\n") +
                                          "Description: probe\n");
  const fs::path deb = dir / ("probe-" + version + ".deb");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // failed build is reported and the path is still returned.
  EXPECT_EQ(run({"dpkg-deb", "--root-owner-group", "-b", tree.string(), deb.string()}), 0);
  return deb;
}

// A real .rpm of `version`, built with rpmbuild.
fs::path make_rpm(const fs::path& dir, const std::string& version) {
  // The spec has an empty %files section, so the package carries only its header, which is all the
  // version and kind checks read.
  const fs::path spec = dir / ("probe-" + version + ".spec");
  write_file(spec, "Name: halvane-probe\nVersion: " + version +
                       "\nRelease: 1\nSummary: probe\nLicense: none\nBuildArch: noarch\n%description\nprobe\n%files\n");
  const fs::path top = dir / ("rpm-" + version);
  EXPECT_EQ(run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + top.string(), spec.string()}), 0);
  // rpmbuild writes under _topdir as RPMS/<arch>/<name>-<version>-<release>.<arch>.rpm. The path
  // returned matches Release 1 and noarch from the spec.
  return top / "RPMS/noarch" / ("halvane-probe-" + version + "-1.noarch.rpm");
}

class Updater : public ::testing::Test {
 public:
  // The keys are made once for the whole suite. The files read from this folder are
  // minisign.key/.pub, other.key/.pub, ca.pem, server.pem and server.key.
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    ASSERT_EQ(run({HALVANE_MAKE_UPDATE_KEYS, keys_->path().string()}), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static fs::path key(const std::string& name) { return keys_->path() / name; }
  // A public key is handed over as the Base64 of its whole .pub file, the same form signatures
  // take.
  static std::string public_key(const std::string& name = "minisign") { return base64(read_file(key(name + ".pub"))); }

  // The Base64 text of the signature file minisign writes for `bytes`.
  std::string sign(const std::string& bytes, const std::string& with = "minisign", bool legacy = false) {
    // signed_ gives each signing its own file, so one .minisig never overwrites another. These
    // files stay in dir_, and the "signed-" prefix lets later checks skip them.
    const fs::path file = dir_.path() / ("signed-" + std::to_string(signed_++));
    write_file(file, bytes);
    std::vector<std::string> argv{"minisign", "-S", "-s", key(with + ".key").string(), "-m", file.string()};
    // minisign's -l makes a legacy signature over the file's own bytes instead of its prehash.
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    return base64(read_file(file.string() + ".minisig"));
  }

  // Each call overwrites the same "package" file. HALVANE_TRY returns a parse failure at once, so
  // errors such as "not valid Base64" reach the case checks.
  Status verify(const std::string& bytes, const std::string& signature, const std::string& pub) {
    const fs::path file = dir_.path() / "package";
    write_file(file, bytes);
    HALVANE_TRY(parsed_key, updater::parse_public_key(pub));
    HALVANE_TRY(parsed, updater::parse_signature(signature));
    return updater::verify_file(parsed_key, parsed, file);
  }

  updater::FetchSettings trusted() const { return {key("ca.pem").string()}; }

  static testing::TempDir* keys_;
  testing::TempDir dir_;
  int signed_ = 0;
};

testing::TempDir* Updater::keys_ = nullptr;

// Each case changes one thing about a good signature.
TEST_F(Updater, SignaturesAreCheckedWhole) {
  // 100,000 bytes, so offset 5000 is inside the data and 99,999 is its last byte.
  const std::string package(100'000, 'p');
  struct Case {
    const char* name;
    // The bytes are taken by reference so a case can change the package after it was signed.
    std::function<std::string(Updater&, std::string&)> signature;  // may change the bytes
    std::string pub;
    const char* error;  // nullptr: accepted
  };
  auto edit_line = [](std::string sig, std::size_t line, const std::function<void(std::string&)>& change) {
    auto lines = split_lines(unbase64(sig));
    change(lines[line]);
    return base64(join_lines(lines));
  };
  const std::vector<Case> cases{
      {"good, prehashed", [&](Updater& t, std::string&) { return t.sign(package); }, public_key(), nullptr},
      {"good, legacy", [&](Updater& t, std::string&) { return t.sign(package, "minisign", true); }, public_key(),
       nullptr},
      {"flipped byte",
       [&](Updater& t, std::string& bytes) {
         auto sig = t.sign(package);
         bytes[5000] ^= 0x01;
         return sig;
       },
       public_key(), "does not match the downloaded file"},
      {"flipped byte, legacy",
       [&](Updater& t, std::string& bytes) {
         auto sig = t.sign(package, "minisign", true);
         bytes[99'999] ^= 0x01;
         return sig;
       },
       public_key(), "does not match the downloaded file"},
      {"other key", [&](Updater& t, std::string&) { return t.sign(package, "other"); }, public_key(),
       "signed with another key"},
      {"changed key id",
       [&](Updater& t, std::string&) {
         return edit_line(t.sign(package), 1, [](std::string& line) {
           auto raw = unbase64(line);
           // In the decoded signature line, the bytes after the two-byte algorithm are the key id.
           // Changing one of them makes the check report another key, not a mismatch.
           raw[4] ^= 0x01;
           line = base64(raw);
         });
       },
       public_key(), "signed with another key"},
      {"altered trusted comment",
       [&](Updater& t, std::string&) {
         // The trusted comment is covered by the global signature, so any added text makes it
         // fail.
         return edit_line(t.sign(package), 2, [](std::string& line) { line += " extra"; });
       },
       public_key(), "trusted comment does not match"},
      {"truncated file",
       [&](Updater& t, std::string&) {
         // Keeping only the first two lines drops the trusted comment and the global signature.
         auto lines = split_lines(unbase64(t.sign(package)));
         lines.resize(2);
         return base64(join_lines(lines));
       },
       public_key(), "not a minisign signature file"},
      {"truncated Base64", [&](Updater& t, std::string&) { return t.sign(package).substr(0, 101); }, public_key(),
       "not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so a byte flipped by one case never carries into the
    // next.
    std::string bytes = package;
    const std::string signature = c.signature(*this, bytes);
    const Status verified = verify(bytes, signature, c.pub);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      // ASSERT, so error() is read only when verification failed.
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
    }
  }
}

TEST_F(Updater, ManifestsPickThePlatformEntryAndOnlyNewerVersions) {
  // Each entry has its own URL and signature, so the URL chosen shows which entry won.
  const std::string entry_kind = R"({"url":"https://d.test/kind","signature":"S1"})";
  const std::string entry_arch = R"({"url":"https://d.test/arch","signature":"S2"})";
  const std::string top = R"("url":"https://d.test/top","signature":"S3")";
  struct Case {
    const char* name;
    std::string manifest;
    // nullopt with no error means the manifest was read but offers nothing newer.
    std::optional<std::string> url;  // nullopt: no update
    const char* error = nullptr;
  };
  const std::vector<Case> cases{
      {"kind key first",
       R"({"version":"1.6.18","platforms":{"linux-x86_64-deb":)" + entry_kind + R"(,"linux-x86_64":)" + entry_arch +
           "}," + top + "}",
       "https://d.test/kind"},
      {"arch key next",
       R"({"version":"1.6.18","platforms":{"linux-x86_64-rpm":)" + entry_kind + R"(,"linux-x86_64":)" + entry_arch +
           "}," + top + "}",
       "https://d.test/arch"},
      {"top level last", R"({"version":"1.6.18","platforms":{"linux-aarch64":)" + entry_arch + "}," + top + "}",
       "https://d.test/top"},
      {"http url", R"({"version":"1.6.18","url":"http://d.test/p","signature":"S"})", std::nullopt, "not https"},
      {"no entry at all", R"({"version":"1.6.18","platforms":{}})", std::nullopt, "offers no package"},
      {"older", R"({"version":"1.6.16",)" + top + "}", std::nullopt},
      {"equal", R"({"version":"1.6.17",)" + top + "}", std::nullopt},
      {"newer minor beats larger patch", R"({"version":"1.7.0",)" + top + "}", "https://d.test/top"},
      {"not a version", R"({"version":"1.7",)" + top + "}", std::nullopt, "not major.minor.patch"},
      {"not an object", "[]", std::nullopt, "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Running version 1.6.17 on x86_64 as a deb copy. The entry is looked up as
    // "linux-x86_64-deb", then "linux-x86_64", then the top-level fields. The outer result fails
    // for a bad manifest; the inner optional is empty when there is no newer version.
    auto read = updater::read_manifest(c.manifest, "1.6.17", "x86_64", "deb");
    if (c.error != nullptr) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    // Versions compare field by field as numbers, so 1.7.0 is newer than 1.6.17 even though 17 >
    // 0. "1.7" has only two fields and is refused.
    ASSERT_EQ(read->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*read)->url, *c.url);
    }
  }
}

TEST_F(Updater, FetchesOnlyOverTrustedHttps) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  // Only status, body and location are given; the other ServedAnswer fields keep their defaults.
  server.answer("/desktop/latest.json", {200, testing::bytes_of(R"({"version":"1.6.18"})"), ""});
  // A relative Location resolves against the server's own https origin.
  server.answer("/moved", {302, nullptr, "/desktop/latest.json"});
  // The redirect names a plain-http address. The fetch is expected to refuse it for its scheme,
  // whatever listens there.
  server.answer("/to-http", {302, nullptr, "http://127.0.0.1:1/desktop/latest.json"});
  struct Case {
    const char* name;
    std::string path;
    bool trusted;
    const char* error;  // nullptr: the manifest's text
  };
  const std::vector<Case> cases{
      {"served", "/desktop/latest.json", true, nullptr},
      {"redirect on https", "/moved", true, nullptr},
      {"redirect to http", "/to-http", true, "refuses a plain-http address"},
      {"not found", "/missing", true, "answered 404"},
      {"certificate of an unknown authority", "/desktop/latest.json", false, "could not reach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FetchSettings{} names no CA file, so the certificate cannot be verified and the connection
    // fails.
    auto text = updater::fetch_text(c.trusted ? trusted() : updater::FetchSettings{}, server.origin() + c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, R"({"version":"1.6.18"})");
    } else {
      ASSERT_FALSE(text);
      EXPECT_NE(text.error().find(c.error), std::string::npos) << text.error();
    }
  }
  // A plain-http address is refused when asked for directly, not only after a redirect.
  auto plain = updater::fetch_text(trusted(), "http://127.0.0.1:1/desktop/latest.json");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("plain-http"), std::string::npos);
}

// Records the order of events with repeated Progress collapsed into one, the length passed to
// Started, and the sum of all progress bytes.
struct Seen {
  std::vector<std::string> events;
  std::optional<std::uint64_t> length;
  std::uint64_t bytes = 0;
};

// The callbacks capture seen by reference, so it must outlive the job. Progress is appended only
// after a different event, so any number of chunks gives Started, Progress, Finished.
updater::JobEvents recorder(Seen& seen) {
  return {[&seen](std::optional<std::uint64_t> length) {
            seen.events.push_back("Started");
            seen.length = length;
          },
          [&seen](std::uint64_t chunk) {
            if (seen.events.back() != "Progress") seen.events.push_back("Progress");
            seen.bytes += chunk;
          },
          [&seen] { seen.events.push_back("Finished"); }};
}

// A download host that sends without end, or more than the folder holds,
// fills no folder: the bytes are bounded and a known length is weighed first.
TEST_F(Updater, DownloadsAreBoundedAndRemovedWhenTooLong) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string body(300 * 1024, 'b');
  // No Content-Length: the bound can only be checked while bytes arrive.
  server.answer("/chunked", {200, testing::bytes_of(body), "", true});
  server.answer("/known", {200, testing::bytes_of(body), ""});
  // Declares 2^50 bytes, that is 1 PiB, then sends one byte and stalls.
  server.answer("/huge", {200, testing::bytes_of("x"), "", false, true, std::uint64_t{1} << 50});
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t at_most;
    bool started;  // the download began before it was refused
    const char* error;
  };
  // At 100 KiB, "/known" is refused from its length alone, before any body (started is false).
  // With a bound of ~0, only the free space can refuse "/huge". The last case equals the bound
  // exactly and passes, so the bound is inclusive.
  const std::vector<Case> cases{
      {"chunked past the bound", "/chunked", 100 * 1024, true,
       "larger than the 100 KiB an update can be; it was removed"},
      {"a length past the bound", "/known", 100 * 1024, false, "is 300 KiB, larger than the 100 KiB an update can be"},
      {"a length the folder has no room for", "/huge", ~std::uint64_t{0}, false, "needs 1 PiB but "},
      {"within the bound", "/chunked", 300 * 1024, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "download";
    // Removes what a previous case left, so the existence check below is about this case alone.
    fs::remove(file);
    updater::FetchSettings settings = trusted();
    settings.bytes_at_most = c.at_most;
    bool started = false;
    // Only a Started callback; progress is left null.
    const Status fetched = updater::download_to(settings, server.origin() + c.path, file,
                                                {[&](std::optional<std::uint64_t>) { started = true; }, nullptr});
    EXPECT_EQ(started, c.started);
    if (c.error == nullptr) {
      EXPECT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(read_file(file), body);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_NE(fetched.error().find(c.error), std::string::npos) << fetched.error();
      EXPECT_FALSE(fs::exists(file)) << "nothing is left of it";
    }
  }
}

// A legacy signature covers the file's own bytes; checking it reads the
// file in pieces as the prehashed one does, never the whole file at once.
TEST_F(Updater, ALegacySignatureIsCheckedWithoutHoldingTheFile) {
  // 256 writes of 1 MiB make a 256 MiB file.
  const fs::path file = dir_.path() / "large-package";
  {
    const std::string piece(1 << 20, 'q');
    // The scope closes the descriptor before minisign reads the file.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(::write(fd.get(), piece.data(), piece.size()), ssize_t(piece.size()));
  }
  ASSERT_EQ(run({"minisign", "-S", "-l", "-s", key("minisign.key").string(), "-m", file.string()}), 0);
  auto parsed_key = updater::parse_public_key(public_key());
  auto parsed = updater::parse_signature(base64(read_file(file.string() + ".minisig")));
  ASSERT_TRUE(parsed_key && parsed);
  // Makes sure the signature really is the legacy kind, so the measurement below is about it.
  ASSERT_FALSE(parsed->prehashed);
  // ru_maxrss counts kilobytes on Linux. The peak growing by less than 32 MiB while a 256 MiB file
  // is checked shows the file is not held whole.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const Status verified = updater::verify_file(*parsed_key, *parsed, file);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak, for a 256 MiB file";
}

TEST_F(Updater, ReplacesTheImageOnlyWithAVerifiedDownload) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  // The shebang makes the served bytes pass the package check as a script image.
  const std::string fresh = "#!/bin/sh\n" + std::string(300'000, 'n');
  server.answer("/good", {200, testing::bytes_of(fresh), ""});
  server.answer("/chunked", {200, testing::bytes_of(fresh), "", true});
  struct Case {
    const char* name;
    std::string path;
    std::string signed_bytes;
    bool replaced;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases{
      {"with a length", "/good", fresh, true, fresh.size()},
      {"chunked", "/chunked", fresh, true, std::nullopt},
      {"bad signature", "/good", fresh + "x", false, fresh.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_.path() / "Halvane.AppImage";
    write_file(image, "old image");
    // An unusual mode, so the test can see that the result keeps the old image's mode.
    fs::permissions(image, fs::perms(0751));
    struct stat before {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);

    Seen seen;
    updater::Release release{"1.6.18", "", "", server.origin() + c.path, sign(c.signed_bytes)};
    const Status installed = updater::download_and_install(trusted(), public_key(), release,
                                                           {"appimage", image, "", "1.6.17"}, recorder(seen));

    // The same events happen with a bad signature, because it is checked only after the download
    // ends.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(seen.length, c.length);
    // Every byte is reported, e.g. 300,010 (10 for the shebang line plus 300,000).
    EXPECT_EQ(seen.bytes, fresh.size());
    struct stat after {};
    ASSERT_EQ(::stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    if (c.replaced) {
      EXPECT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(image), fresh);
      // A new inode shows the image was replaced by another file, not rewritten in place; a
      // refused update keeps the same inode.
      EXPECT_NE(after.st_ino, before.st_ino);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find("signature"), std::string::npos) << installed.error();
      EXPECT_EQ(read_file(image), "old image");
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // Everything in dir_ except the signature files sign() writes.
      if (entry.path().filename().string().rfind("signed-", 0) != 0) beside.push_back(entry.path().filename());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"Halvane.AppImage"}) << "no temporary beside the image";
    EXPECT_EQ(update_folders_left(), 0u);
  }
}

// Stand-ins for the system's installers, which the test build's install
// program finds before the real ones: each logs its arguments, the mode of
// the package's folder and the package it was handed ("installed"), and
// says something that is not UTF-8 on its standard error; the
// queries answer an installed version, or none.
struct StandIns {
  fs::path tools, log;
  std::string program = HALVANE_INSTALL_PROGRAM;

  StandIns(const fs::path& dir, int exit_status = 0, const std::string& installed_deb = "",
           const std::string& installed_rpm = "")
      : tools(dir / "tools"), log(dir / "log") {
    fs::create_directories(tools);
    fs::create_directories(log);
    // `for last; do :; done` leaves the final argument in $last. The script logs one argument per
    // line, the octal mode of the package's folder, and a copy of the package, then exits with
    // exit_status.
    const std::string keep = "for last; do :; done\nprintf '%s\\n' \"$@\" > '" + log.string() +
                             "/installer.argv'\nstat -c %a \"$(dirname \"$last\")\" > '" + log.string() +
                             "/installer.mode'\ncp \"$last\" '" + log.string() +
                             "/installed'\nprintf 'not UTF-8: \\377\\n' >&2\nexit " + std::to_string(exit_status) +
                             "\n";
    tool("apt-get", keep);
    // With nothing installed, it prints a not-found message and exits 1; otherwise it prints
    // dpkg_line of the given version.
    tool("dpkg-query", installed_deb.empty() ? "echo \"dpkg-query: no packages found matching $5\" >&2\nexit 1\n"
                                             : "echo '" + dpkg_line(installed_deb) + "'\n");
    // The spaces around $* let a flag match only as a whole word. "-U" runs the logging installer
    // and "--all" answers the installed version. Anything else, such as reading a package file's
    // header, goes to the real rpm.
    tool("rpm", "case \" $* \" in\n  *' -U '*) " + keep + ";;\n  *' --all '*) echo '" + installed_rpm +
                    "'; exit 0;;\nesac\nexec /usr/bin/rpm \"$@\"\n");
  }
  // "1.6.17" is installed and configured; "iF |1.6.17" gives dpkg's status too.
  static std::string dpkg_line(const std::string& installed) {
    // A bare version gets "ii |" in front, for example "1.6.20" becomes "ii |1.6.20". A value that
    // already has '|' is used as it is.
    return installed.find('|') != std::string::npos ? installed : "ii |" + installed;
  }
  void tool(const std::string& name, const std::string& body) const {
    write_file(tools / name, "#!/bin/sh\n" + body);
    fs::permissions(tools / name, fs::perms(0755));
  }
  // pkexec: logs its arguments; with `prompt`, says it waits at its prompt
  // and goes on once "go" is there. It runs the install program with the
  // stand-ins first; anything else it is handed it takes for the installer,
  // and "installs" the last argument.
  fs::path pkexec(bool prompt = false) const {
    // Written beside the log folder, so it is never itself taken for a logged file.
    const fs::path file = log.parent_path() / "pkexec";
    std::string body = "printf '%s\\n' \"$@\" > '" + log.string() + "/pkexec.argv'\n";
    if (prompt) {
      // Creates "prompt" so the test knows it is waiting, then polls every 20 ms until the test
      // creates "go".
      body += "touch '" + log.string() + "/prompt'\nwhile [ ! -e '" + log.string() + "/go' ]; do sleep 0.02; done\n";
    }
    body += "if [ \"$1\" != '" + program + "' ]; then for last; do :; done; cp \"$last\" '" + log.string() +
            "/installed'; exit 0; fi\nexec env HALVANE_TEST_INSTALL_TOOLS='" + tools.string() + "' \"$@\"\n";
    write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms(0755));
    return file;
  }
  std::optional<std::string> installed() const {
    // nullopt means no installer got as far as copying a package.
    if (!fs::exists(log / "installed")) return std::nullopt;
    return read_file(log / "installed");
  }
};

std::size_t folders_left(const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(kOwnTmp)) {
    count += entry.path().filename().string().rfind(prefix, 0) == 0;
  }
  return count;
}

updater::InstallTarget package_target(const std::string& kind, const fs::path& pkexec, const std::string& key) {
  // Running version 1.6.17. The environment entry hands the install program this run's public key.
  return {kind, "", pkexec.string(), "1.6.17", HALVANE_INSTALL_PROGRAM, {{"HALVANE_TEST_UPDATER_KEY", key}}};
}

TEST_F(Updater, HandsTheVerifiedBytesToTheInstallProgram) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string package = read_file(make_deb(dir_.path(), "1.6.18"));
  server.answer("/halvane.deb", {200, testing::bytes_of(package), ""});
  for (int exit_status : {0, 1}) {
    SCOPED_TRACE(exit_status);
    // Each exit status gets its own folder, so one run's logs never show in the other's checks.
    const StandIns stand_ins(dir_.path() / ("run-" + std::to_string(exit_status)), exit_status);
    Seen seen;
    const std::string signature = sign(package);
    updater::Release release{"1.6.18", "", "", server.origin() + "/halvane.deb", signature};
    const Status installed = updater::download_and_install(
        trusted(), public_key(), release, package_target("deb", stand_ins.pkexec(), public_key()), recorder(seen));

    // pkexec is handed the program and no path: the bytes come on its standard input.
    EXPECT_EQ(split_lines(read_file(stand_ins.log / "pkexec.argv")),
              (std::vector<std::string>{HALVANE_INSTALL_PROGRAM, "deb", "1.6.18", "1.6.17", signature}));
    const auto argv = split_lines(read_file(stand_ins.log / "installer.argv"));
    // The installer gets "install --yes --no-remove" and then the package path.
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.end() - 1)),
              (std::vector<std::string>{"install", "--yes", "--no-remove"}));
    // The package the installer gets lies in its own halvane-install-* folder directly under this
    // process's TMPDIR.
    EXPECT_EQ(fs::path(argv[3]).parent_path().parent_path(), kOwnTmp);
    EXPECT_EQ(fs::path(argv[3]).parent_path().filename().string().rfind("halvane-install-", 0), 0u) << argv[3];
    EXPECT_EQ(read_file(stand_ins.log / "installer.mode"), "700\n");
    // The installer got exactly the signed bytes, even when it then failed.
    EXPECT_EQ(stand_ins.installed(), package);
    if (exit_status == 0) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find("ended with status 1"), std::string::npos) << installed.error();
    }
    // Both folders are gone whether the install succeeded or failed.
    EXPECT_EQ(update_folders_left(), 0u);
    EXPECT_EQ(folders_left("halvane-install-"), 0u);
  }
}

// While pkexec waits at its password prompt, another process of the user
// puts other bytes where the download was checked: what root installs is the
// signed package, or nothing, never the other bytes.
TEST_F(Updater, AFileSwappedDuringThePromptIsNeverInstalled) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string package = read_file(make_deb(dir_.path(), "1.6.18"));
  // Both are valid packages, so only the signature can tell the swapped bytes from the signed
  // ones.
  const std::string other = read_file(make_deb(dir_.path(), "1.6.19"));
  server.answer("/halvane.deb", {200, testing::bytes_of(package), ""});
  struct Case {
    const char* name;
    bool in_place;  // written into the same file, else a new file renamed over it
    bool installed;
  };
  // Expected outcomes: after a rename over the download, the signed package is still installed;
  // after writing in place, the signature check refuses and nothing is installed.
  for (const Case& c : {Case{"renamed over", false, true}, Case{"written in place", true, false}}) {
    SCOPED_TRACE(c.name);
    const StandIns stand_ins(dir_.path() / (std::string("swap-") + (c.in_place ? "in-place" : "renamed")));
    updater::Release release{"1.6.18", "", "", server.origin() + "/halvane.deb", sign(package)};
    std::optional<Status> result;
    Seen seen;
    std::thread job([&] {
      result =
          updater::download_and_install(trusted(), public_key(), release,
                                        package_target("deb", stand_ins.pkexec(true), public_key()), recorder(seen));
    });
    // Waits up to 1000 × 10 ms, that is 10 s.
    for (int waited = 0; !fs::exists(stand_ins.log / "prompt") && waited < 1000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(stand_ins.log / "prompt")) << "pkexec never reached its prompt";
    fs::path downloaded;
    // The job's download folder is the one halvane-update-* entry, and the download inside it is
    // update.deb.
    for (const auto& entry : fs::directory_iterator(kOwnTmp)) {
      if (entry.path().filename().string().rfind("halvane-update-", 0) == 0) downloaded = entry.path() / "update.deb";
    }
    ASSERT_TRUE(fs::exists(downloaded));
    if (c.in_place) {
      write_file(downloaded, other);
    } else {
      write_file(downloaded.string() + ".other", other);
      fs::rename(downloaded.string() + ".other", downloaded);
    }
    write_file(stand_ins.log / "go", "");
    job.join();

    ASSERT_TRUE(result.has_value());
    EXPECT_NE(stand_ins.installed(), other) << "root installed the other bytes";
    if (c.installed) {
      EXPECT_TRUE(*result) << result->error();
      EXPECT_EQ(stand_ins.installed(), package);
    } else {
      ASSERT_FALSE(*result);
      EXPECT_NE(result->error().find("signature does not match"), std::string::npos) << result->error();
      EXPECT_EQ(stand_ins.installed(), std::nullopt);
    }
    EXPECT_EQ(folders_left("halvane-install-"), 0u);
  }
}

// Ended by a signal while it copies (the session ends, a Ctrl-C), the
// install program still leaves no copy behind in its folder base.
TEST_F(Updater, TheInstallProgramRemovesItsCopyWhenASignalEndsIt) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // strsignal names the signal in the trace, e.g. "Terminated".
    SCOPED_TRACE(strsignal(signal));
    int pipe_fds[2];
    // dup2 in the child makes a copy without close-on-exec, so standard input stays open across
    // exec while the originals close.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd reading(pipe_fds[0]), writing(pipe_fds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The arguments are kind, offered version, running version and a signature.
    if (child == 0) {
      ::dup2(reading.get(), STDIN_FILENO);
      ::execl(HALVANE_INSTALL_PROGRAM, HALVANE_INSTALL_PROGRAM, "deb", "1.6.18", "1.6.17", "s",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The parent drops its read end and keeps the write end open, so the program sees no end of
    // input and stays in its copy.
    reading.reset();
    // Some bytes, and the pipe kept open: the program waits for the rest.
    const std::string some(4096, 'x');
    ASSERT_EQ(::write(writing.get(), some.data(), some.size()), static_cast<ssize_t>(some.size()));
    bool copying = false;
    // Polls up to 10 s for a halvane-install-* folder whose update.deb already holds bytes.
    for (int waited = 0; !copying && waited < 1000; ++waited) {
      for (const auto& entry : fs::directory_iterator(kOwnTmp)) {
        const fs::path copy = entry.path() / "update.deb";
        std::error_code error;
        if (entry.path().filename().string().rfind("halvane-install-", 0) == 0 && fs::file_size(copy, error) > 0) {
          copying = true;
        }
      }
      if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(copying) << "the program never began its copy";
    // Sent while the program is blocked waiting for more input.
    ASSERT_EQ(::kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The program must end by that very signal, not by exiting.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(folders_left("halvane-install-"), 0u);
  }
}

// The install program on its own: its copy is checked as the host checked
// the download, and the version must be newer than the running and the
// installed one (a copy updated outside the program is never put back).
TEST_F(Updater, TheInstallProgramInstallsOnlyANewerSignedPackage) {
  const fs::path deb = make_deb(dir_.path(), "1.6.18");
  const fs::path deb_old = make_deb(dir_.path(), "1.6.16");
  const fs::path rpm = make_rpm(dir_.path(), "1.6.18");
  struct Case {
    const char* name;
    std::string kind;
    fs::path file;
    // The "xx |version" forms give dpkg's status as well. "rc" counts as nothing installed, so
    // that case installs.
    std::string installed;  // the version the machine has, "" none
    std::string signed_with = "minisign";
    const char* error = nullptr;  // nullptr: installed
  };
  const std::vector<Case> cases{
      {"deb, none installed", "deb", deb, ""},
      {"deb over an older one", "deb", deb, "1.6.17"},
      {"deb over the same version", "deb", deb, "1.6.18", "minisign", "not newer than the installed 1.6.18"},
      {"deb over a newer one", "deb", deb, "1.6.20", "minisign", "not newer than the installed 1.6.20"},
      // Its files are there whatever dpkg's state: held, or left half-configured by a failed update.
      {"deb over a newer held one", "deb", deb, "hi |1.6.20", "minisign", "not newer than the installed 1.6.20"},
      {"deb over a newer half-configured one", "deb", deb, "iF |1.6.20", "minisign",
       "not newer than the installed 1.6.20"},
      {"deb over a newer unpacked one", "deb", deb, "iU |1.6.20", "minisign", "not newer than the installed 1.6.20"},
      {"deb over what a removed newer one left", "deb", deb, "rc |1.6.20"},
      {"rpm, none installed", "rpm", rpm, ""},
      {"rpm over a newer one", "rpm", rpm, "1.6.19", "minisign", "not newer than the installed 1.6.19"},
      {"signed with another key", "deb", deb, "", "other", "signed with another key"},
      {"older than offered", "deb", deb_old, "", "minisign", "is version \"1.6.16\", not the 1.6.18"},
      {"a deb to an rpm copy", "rpm", deb, "", "minisign",
       "is a Debian package, but this copy needs a Red Hat package"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StandIns stand_ins(dir_.path() / ("program-" + std::to_string(run++)), 0, c.kind == "deb" ? c.installed : "",
                             c.kind == "rpm" ? c.installed : "");
    std::vector<fs::path> folders{stand_ins.tools};
    folders.insert(folders.end(), updater::system_folders().begin(), updater::system_folders().end());
    const std::string bytes = read_file(c.file);
    UniqueFd fd(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
    // Reads the package from a descriptor, as the install program reads its standard input. The
    // arguments are kind, offered, running and signature; the settings are key, folder base and
    // search folders.
    const Status installed = updater::install_from_descriptor(
        fd.get(), {c.kind, "1.6.18", "1.6.17", sign(bytes, c.signed_with)}, {public_key(), kOwnTmp, folders});
    if (c.error == nullptr) {
      EXPECT_TRUE(installed) << installed.error();
      EXPECT_EQ(stand_ins.installed(), bytes);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
      EXPECT_EQ(stand_ins.installed(), std::nullopt);
    }
    EXPECT_EQ(folders_left("halvane-install-"), 0u);
  }
  // All are refused: an appimage kind, a prerelease offered version, an epoch on the running
  // version, and too few arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{{"appimage", "1.6.18", "1.6.17", "s"},
                                                                {"deb", "1.6.18~rc1", "1.6.17", "s"},
                                                                {"deb", "1.6.18", "1:1.6.17", "s"},
                                                                {"deb", "1.6.18"}}) {
    EXPECT_FALSE(updater::read_install_arguments(args)) << args[0] << " " << args[1];
  }
}

// The manifest is not signed: whether a verified file is installed depends
// on what the file itself is.
TEST_F(Updater, InstallsOnlyAPackageOfItsOwnKindAndOfferedVersion) {
  const fs::path deb_next = make_deb(dir_.path(), "1.6.18");
  const fs::path deb_old = make_deb(dir_.path(), "1.6.16");
  const fs::path deb_same = make_deb(dir_.path(), "1.6.17");
  const fs::path rpm_next = make_rpm(dir_.path(), "1.6.18");
  const fs::path rpm_old = make_rpm(dir_.path(), "1.6.16");
  const fs::path elf = "/bin/true";
  const fs::path script = dir_.path() / "image-script";
  write_file(script, "#!/bin/sh\nexit 0\n");
  const fs::path garbage = dir_.path() / "garbage";
  write_file(garbage, std::string(4096, 'g'));
  // This program's own ELF file with one header field changed.
  auto elf_with = [&](const char* name, std::size_t at, std::string bytes) {
    std::string image = read_file("/proc/self/exe");
    image.replace(at, bytes.size(), bytes);
    write_file(dir_.path() / name, image);
    return dir_.path() / name;
  };
  const fs::path other_machine = elf_with("aarch64", 18, std::string("\xB7\x00", 2));  // EM_AARCH64
  const fs::path other_class = elf_with("elf32", 4, "\x01");                           // ELFCLASS32
  const fs::path relocatable = elf_with("object", 16, std::string("\x01\x00", 2));     // ET_REL
  struct Case {
    const char* name;
    const char* copy;
    fs::path file;
    const char* offered;
    const char* error;  // nullptr: installable
  };
  const std::vector<Case> cases{
      {"deb of the offered version", "deb", deb_next, "1.6.18", nullptr},
      {"deb older than its manifest says", "deb", deb_old, "1.6.18", "is version \"1.6.16\", not the 1.6.18"},
      {"deb of the running version", "deb", deb_same, "1.6.17", "not newer than the running 1.6.17"},
      {"rpm of the offered version", "rpm", rpm_next, "1.6.18", nullptr},
      {"rpm older than its manifest says", "rpm", rpm_old, "1.6.18", "is version \"1.6.16\", not the 1.6.18"},
      {"rpm to a deb copy", "deb", rpm_next, "1.6.18", "is a Red Hat package, but this copy needs a Debian package"},
      {"deb to an rpm copy", "rpm", deb_next, "1.6.18", "is a Debian package, but this copy needs a Red Hat package"},
      {"deb to an image", "appimage", deb_next, "1.6.18", "needs an executable image"},
      {"ELF image", "appimage", elf, "1.6.18", nullptr},
      {"ELF image of another machine", "appimage", other_machine, "1.6.18",
       "is an executable for AArch64 (64-bit), but this copy needs an executable image for x86-64 (64-bit)"},
      {"ELF image of another class", "appimage", other_class, "1.6.18", "(32-bit), but this copy needs"},
      {"ELF file that is no executable", "appimage", relocatable, "1.6.18",
       "is an ELF file that is not an executable, for x86-64 (64-bit)"},
      {"script image", "appimage", script, "1.6.18", nullptr},
      {"image to a deb copy", "deb", elf, "1.6.18", "is an executable image, but this copy needs a Debian package"},
      {"nothing known", "deb", garbage, "1.6.18", "not a package this program knows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the copy's kind, the file, the offered version and the running version
    // 1.6.17.
    const Status checked = updater::check_package(c.copy, c.file, c.offered, "1.6.17");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
      // Every refusal says that nothing was installed.
      EXPECT_NE(checked.error().find("it was not installed"), std::string::npos) << checked.error();
    }
  }
}

// A signature that names another key can never verify: nothing is downloaded.
TEST_F(Updater, ComparesTheKeyIdBeforeDownloading) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string image = "#!/bin/sh\n" + std::string(10'000, 'i');
  server.answer("/image", {200, testing::bytes_of(image), ""});
  // Flips a byte of the key id in a signature made with this build's own key, so only the id
  // differs.
  auto other_id = [&](Updater& t) {
    auto lines = split_lines(unbase64(t.sign(image)));
    auto raw = unbase64(lines[1]);
    raw[2] ^= 0x01;
    lines[1] = base64(raw);
    return base64(join_lines(lines));
  };
  struct Case {
    const char* name;
    std::function<std::string(Updater&)> signature;
    bool downloaded;
  };
  const std::vector<Case> cases{
      {"this build's key", [&](Updater& t) { return t.sign(image); }, true},
      {"another key", [&](Updater& t) { return t.sign(image, "other"); }, false},
      {"another key id on this key's signature", other_id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are counted as a difference, because the server's log persists across cases.
    const auto before = server.requests().size();
    const fs::path target = dir_.path() / "Halvane.AppImage";
    write_file(target, "old image");
    Seen seen;
    updater::Release release{"1.6.18", "", "", server.origin() + "/image", c.signature(*this)};
    const Status installed = updater::download_and_install(trusted(), public_key(), release,
                                                           {"appimage", target, "", "1.6.17"}, recorder(seen));
    // One request when the key id matches, none when it does not.
    EXPECT_EQ(server.requests().size() - before, c.downloaded ? 1u : 0u);
    if (c.downloaded) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find("another key than this build's; it was not downloaded"), std::string::npos)
          << installed.error();
      // Not even Started: the refusal comes before any download.
      EXPECT_TRUE(seen.events.empty());
      EXPECT_EQ(read_file(target), "old image");
    }
    EXPECT_EQ(update_folders_left(), 0u);
  }
}

// Closing the program mid-download (the shell goes right after): the job is
// broken off and waited for, its folder is gone, and what it had handed to
// the main loop but that had not run yet never runs. Run under valgrind too
// (ctest: native_updater_closing_under_valgrind).
TEST_F(Updater, ClosingDuringADownloadEndsItAndLeavesNothing) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string image = "#!/bin/sh\n" + std::string(200'000, 'i');
  // Chunked and stalled: the body arrives, but the response never ends, so the download waits
  // until it is broken off.
  server.answer("/stalls", {200, testing::bytes_of(image), "", true, true});
  const fs::path target = dir_.path() / "Halvane.AppImage";
  write_file(target, "old image");

  // Stands for the shell: what the job's handed-back work touches.
  auto* shell = new Seen;
  // Atomic because the job's thread sets it while this thread polls it.
  std::atomic<bool> handed{false};
  std::optional<Status> result;
  auto background = std::make_unique<updater::Background>();
  updater::Release release{"1.6.18", "", "", server.origin() + "/stalls", sign(image)};
  // The job runs with a cancellable and with post, which hands work to the main loop.
  background->run([&](GCancellable* cancellable, const updater::Background::Post& post) {
    const updater::JobEvents events{
        [&](std::optional<std::uint64_t>) { post([shell] { shell->events.push_back("Started"); }); },
        [&](std::uint64_t chunk) {
          post([shell, chunk] { shell->bytes += chunk; });
          handed = true;
        },
        [&] { post([shell] { shell->events.push_back("Finished"); }); },
    };
    result = updater::download_and_install(trusted(), public_key(), release, {"appimage", target, "", "1.6.17"}, events,
                                           cancellable);
  });
  // Waits up to 2000 × 10 ms, that is 20 s, for the first chunk.
  for (int waited = 0; !handed && waited < 2000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(handed) << "the download never began";
  EXPECT_EQ(update_folders_left(), 1u) << "the download is under way";

  // Destroying the Background breaks the job off and waits for it, so result is set by the time
  // this returns.
  background.reset();
  delete shell;
  // Drains the default main context; work the job posted must have been dropped rather than run
  // here.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  ASSERT_TRUE(result.has_value()) << "the job was waited for";
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().find("broken off as the program closes"), std::string::npos) << result->error();
  EXPECT_EQ(update_folders_left(), 0u);
  EXPECT_EQ(read_file(target), "old image");
}

TEST(ProgressCoalescer, ReportsAFewTimesASecondWithEveryByte) {
  using Clock = updater::ProgressCoalescer::Clock;
  std::vector<std::uint64_t> reports;
  updater::ProgressCoalescer coalescer([&](std::uint64_t bytes) { reports.push_back(bytes); });
  // A fixed starting point: times are passed in, so the test never depends on the real clock.
  const Clock::time_point start{};
  // A fast download: a 64 KiB chunk every 10 µs for 1 GiB, about 0.16 s, then
  // one chunk a second later.
  const std::uint64_t chunk = 1 << 16;
  for (std::uint64_t i = 0; i < 16384; ++i) coalescer.add(chunk, start + std::chrono::microseconds(10 * i));
  coalescer.add(chunk, start + std::chrono::seconds(1));
  coalescer.add(7, start + std::chrono::seconds(1) + std::chrono::milliseconds(1));
  coalescer.flush();
  // The first chunk is reported at once and the next 16,383 are held. The chunk at 1 s comes late
  // enough to report them together with itself, and the 7 bytes 1 ms later wait until flush. All
  // 16,385 chunks plus 7 bytes are reported.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{chunk, 16383 * chunk + chunk, 7}));
}

TEST(Installer, AptWhereItExistsElseDpkgEachByItsAbsolutePath) {
  testing::TempDir dir;
  auto folder = [&](const std::string& name, std::vector<std::string> programs) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path);
    for (const auto& program : programs) {
      write_file(path / program, "#!/bin/sh\n");
      fs::permissions(path / program, fs::perms(0755));
    }
    return path;
  };
  const fs::path debian = folder("debian", {"apt-get", "dpkg", "rpm"});
  const fs::path dpkg_only = folder("dpkg-only", {"dpkg"});
  const fs::path none = folder("none", {});
  const fs::path not_executable = folder("not-executable", {});
  // Written without the 0755 given above, so it is present but not executable.
  write_file(not_executable / "apt-get", "");
  const fs::path package = "/tmp/f/update.deb";
  struct Case {
    const char* name;
    std::string kind;
    std::vector<fs::path> folders;
    std::vector<std::string> argv;  // empty: refused
    bool dpkg_only = false;
  };
  // Folders are searched in order, and the first one holding the wanted installer wins. dpkg_only
  // is set whenever dpkg is used in place of apt-get.
  const std::vector<Case> cases{
      {"apt-get",
       "deb",
       {none, debian},
       {(debian / "apt-get").string(), "install", "--yes", "--no-remove", package.string()}},
      {"dpkg without apt-get", "deb", {dpkg_only}, {(dpkg_only / "dpkg").string(), "-i", package.string()}, true},
      {"apt-get not executable",
       "deb",
       {not_executable, dpkg_only},
       {(dpkg_only / "dpkg").string(), "-i", package.string()},
       true},
      {"rpm", "rpm", {debian}, {(debian / "rpm").string(), "-U", package.string()}},
      {"no installer", "deb", {none}, {}},
      {"no rpm", "rpm", {dpkg_only}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = updater::installer_command(c.kind, package, c.folders);
    if (c.argv.empty()) {
      ASSERT_FALSE(command);
      EXPECT_NE(command.error().find("installed, so the update cannot be installed"), std::string::npos)
          << command.error();
      continue;
    }
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->argv, c.argv);
    EXPECT_EQ(command->dpkg_only, c.dpkg_only);
  }
  // An empty pkexec path is refused before anything runs.
  auto without_pkexec =
      updater::install_through_program(package, {"", HALVANE_INSTALL_PROGRAM, "deb", "1.6.18", "1.6.17", "s", {}});
  ASSERT_FALSE(without_pkexec);
  EXPECT_NE(without_pkexec.error().find("pkexec is not installed"), std::string::npos);
}

// dpkg alone unpacks before it looks at dependencies, so they are checked
// first, against this machine's own package database.
TEST(DebDependencies, AMissingOneRefusesBeforeAnythingIsUnpacked) {
  // The check reads this machine's package database, which needs dpkg-query.
  if (updater::find_system_program("dpkg-query").empty()) GTEST_SKIP() << "no dpkg here";
  struct Case {
    const char* text;
    bool satisfied;
  };
  // An alternative with '|' is met by any branch, ":any" qualifies the architecture, and empty
  // text asks for nothing.
  const std::vector<Case> cases{
      {"libc6", true},
      {"libc6 (>= 2.0), dpkg", true},
      {"libc6:any (>= 2.0)", true},
      {"halvane-no-such-package | libc6", true},
      {"", true},
      {"libc6 (>= 999)", false},
      {"libc6 (<< 1.0)", false},
      {"libc6, halvane-no-such-package (>= 1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Status checked = updater::check_dependency_text(c.text);
    EXPECT_EQ(static_cast<bool>(checked), c.satisfied) << (checked ? "" : checked.error());
    if (!c.satisfied) {
      EXPECT_NE(checked.error().find("not installed"), std::string::npos) << checked.error();
      EXPECT_NE(checked.error().find("nothing was installed"), std::string::npos) << checked.error();
    }
  }
  testing::TempDir dir;
  // The Depends field is read from the built package itself.
  EXPECT_FALSE(updater::check_deb_dependencies(make_deb(dir.path(), "1.6.18", "halvane-no-such-package")));
  EXPECT_TRUE(updater::check_deb_dependencies(make_deb(dir.path(), "1.6.19", "libc6 (>= 2.0)")));
}

TEST(ProgramPath, TheImageOnlyWhenEverythingSaysSo) {
  const std::string image = "/home/u/Halvane.AppImage";
  struct Case {
    const char* name;
    ProgramStart start;
    std::string expected;
  };
  // The fields are kind, APPIMAGE, whether it is a regular file, APPDIR and the executable. The
  // image is chosen only when all agree and the executable lies inside APPDIR as a folder, not
  // merely under a name prefix; otherwise the executable is returned.
  const std::vector<Case> cases{
      {"image", {"appimage", image, true, "/tmp/.mount_x", "/tmp/.mount_x/usr/bin/halvane_desktop"}, image},
      {"trailing slash on APPDIR", {"appimage", image, true, "/tmp/.mount_x/", "/tmp/.mount_x/usr/bin/h"}, image},
      {"image not a regular file",
       {"appimage", image, false, "/tmp/.mount_x", "/tmp/.mount_x/usr/bin/h"},
       "/tmp/.mount_x/usr/bin/h"},
      {"executable outside APPDIR", {"appimage", image, true, "/tmp/.mount_x", "/usr/bin/h"}, "/usr/bin/h"},
      {"APPDIR only a name prefix", {"appimage", image, true, "/tmp/.mount", "/tmp/.mount_x/h"}, "/tmp/.mount_x/h"},
      {"no APPDIR", {"appimage", image, true, "", "/usr/bin/h"}, "/usr/bin/h"},
      {"deb ignores APPIMAGE", {"deb", image, true, "/usr", "/usr/bin/h"}, "/usr/bin/h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_path(c.start), c.expected);
  }
}

}  // namespace
}  // namespace halvane
