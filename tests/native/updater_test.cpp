// The updater's parts against real tools and a real TLS server: minisign keys,
// a test CA and a 127.0.0.1 certificate made for this run, packages served
// over HTTPS inside the process, the installer played by a script.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell/program_path.h"
#include "shell/updater/fetch.h"
#include "shell/updater/manifest.h"
#include "shell/updater/minisign.h"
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
  char pattern[] = "/tmp/halvane-updater-test-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}();

int run(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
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

std::string base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

std::string unbase64(const std::string& text) {
  gsize length = 0;
  guchar* decoded = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<char*>(decoded), length);
  g_free(decoded);
  return out;
}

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

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::size_t update_folders_left() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(kOwnTmp)) {
    count += entry.path().filename().string().rfind("halvane-update-", 0) == 0;
  }
  return count;
}

class Updater : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_ = new testing::TempDir();
    ASSERT_EQ(run({HALVANE_MAKE_UPDATE_KEYS, keys_->path().string()}), 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static fs::path key(const std::string& name) { return keys_->path() / name; }
  static std::string public_key(const std::string& name = "minisign") { return base64(read_file(key(name + ".pub"))); }

  // The Base64 text of the signature file minisign writes for `bytes`.
  std::string sign(const std::string& bytes, const std::string& with = "minisign", bool legacy = false) {
    const fs::path file = dir_.path() / ("signed-" + std::to_string(signed_++));
    write_file(file, bytes);
    std::vector<std::string> argv{"minisign", "-S", "-s", key(with + ".key").string(), "-m", file.string()};
    if (legacy) argv.push_back("-l");
    EXPECT_EQ(run(argv), 0);
    return base64(read_file(file.string() + ".minisig"));
  }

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
  const std::string package(100'000, 'p');
  struct Case {
    const char* name;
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
      {"other key", [&](Updater& t, std::string&) { return t.sign(package, "other"); }, public_key(),
       "signed with another key"},
      {"changed key id",
       [&](Updater& t, std::string&) {
         return edit_line(t.sign(package), 1, [](std::string& line) {
           auto raw = unbase64(line);
           raw[4] ^= 0x01;
           line = base64(raw);
         });
       },
       public_key(), "signed with another key"},
      {"altered trusted comment",
       [&](Updater& t, std::string&) {
         return edit_line(t.sign(package), 2, [](std::string& line) { line += " extra"; });
       },
       public_key(), "trusted comment does not match"},
      {"truncated file",
       [&](Updater& t, std::string&) {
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
    std::string bytes = package;
    const std::string signature = c.signature(*this, bytes);
    const Status verified = verify(bytes, signature, c.pub);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
    }
  }
}

TEST_F(Updater, ManifestsPickThePlatformEntryAndOnlyNewerVersions) {
  const std::string entry_kind = R"({"url":"https://d.test/kind","signature":"S1"})";
  const std::string entry_arch = R"({"url":"https://d.test/arch","signature":"S2"})";
  const std::string top = R"("url":"https://d.test/top","signature":"S3")";
  struct Case {
    const char* name;
    std::string manifest;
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
    auto read = updater::read_manifest(c.manifest, "1.6.17", "x86_64", "deb");
    if (c.error != nullptr) {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*read)->url, *c.url);
    }
  }
}

TEST_F(Updater, FetchesOnlyOverTrustedHttps) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  server.answer("/desktop/latest.json", {200, testing::bytes_of(R"({"version":"1.6.18"})"), ""});
  server.answer("/moved", {302, nullptr, "/desktop/latest.json"});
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
    auto text = updater::fetch_text(c.trusted ? trusted() : updater::FetchSettings{}, server.origin() + c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, R"({"version":"1.6.18"})");
    } else {
      ASSERT_FALSE(text);
      EXPECT_NE(text.error().find(c.error), std::string::npos) << text.error();
    }
  }
  auto plain = updater::fetch_text(trusted(), "http://127.0.0.1:1/desktop/latest.json");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("plain-http"), std::string::npos);
}

struct Seen {
  std::vector<std::string> events;
  std::optional<std::uint64_t> length;
  std::uint64_t bytes = 0;
};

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

TEST_F(Updater, ReplacesTheImageOnlyWithAVerifiedDownload) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string fresh(300'000, 'n');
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
    fs::permissions(image, fs::perms(0751));
    struct stat before {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);

    Seen seen;
    updater::Release release{"1.6.18", "", "", server.origin() + c.path, sign(c.signed_bytes)};
    const Status installed =
        updater::download_and_install(trusted(), public_key(), release, {"appimage", image, ""}, recorder(seen));

    EXPECT_EQ(seen.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(seen.length, c.length);
    EXPECT_EQ(seen.bytes, fresh.size());
    struct stat after {};
    ASSERT_EQ(::stat(image.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    if (c.replaced) {
      EXPECT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(image), fresh);
      EXPECT_NE(after.st_ino, before.st_ino);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find("signature"), std::string::npos) << installed.error();
      EXPECT_EQ(read_file(image), "old image");
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("signed-", 0) != 0) beside.push_back(entry.path().filename());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"Halvane.AppImage"}) << "no temporary beside the image";
    EXPECT_EQ(update_folders_left(), 0u);
  }
}

TEST_F(Updater, HandsAVerifiedPackageToTheInstaller) {
  testing::TlsServer server(key("server.pem").string(), key("server.key").string());
  const std::string package(70'000, 'd');
  server.answer("/halvane.deb", {200, testing::bytes_of(package), ""});
  for (int exit_status : {0, 1}) {
    SCOPED_TRACE(exit_status);
    const fs::path log = dir_.path() / ("installer-" + std::to_string(exit_status));
    const fs::path stub = dir_.path() / "pkexec";
    write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                         ".argv'\nstat -c %a \"$(dirname \"$3\")\" > '" + log.string() + ".mode'\ncp \"$3\" '" +
                         log.string() + ".file'\nexit " + std::to_string(exit_status) + "\n");
    fs::permissions(stub, fs::perms(0700));

    Seen seen;
    updater::Release release{"1.6.18", "", "", server.origin() + "/halvane.deb", sign(package)};
    const Status installed =
        updater::download_and_install(trusted(), public_key(), release, {"deb", "", stub.string()}, recorder(seen));

    const auto argv = split_lines(read_file(log.string() + ".argv"));
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "dpkg");
    EXPECT_EQ(argv[1], "-i");
    EXPECT_EQ(fs::path(argv[2]).parent_path().parent_path(), kOwnTmp);
    EXPECT_EQ(read_file(log.string() + ".mode"), "700\n");
    EXPECT_EQ(read_file(log.string() + ".file"), package);
    if (exit_status == 0) {
      EXPECT_TRUE(installed) << installed.error();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_NE(installed.error().find("ended with status 1"), std::string::npos) << installed.error();
    }
    EXPECT_EQ(update_folders_left(), 0u);
  }
}

TEST(ProgramPath, TheImageOnlyWhenEverythingSaysSo) {
  const std::string image = "/home/u/Halvane.AppImage";
  struct Case {
    const char* name;
    ProgramStart start;
    std::string expected;
  };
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
