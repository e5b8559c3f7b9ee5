// The updater's download and installation of a 64 MiB package over loopback
// TLS (download into a private folder, minisign check, image replaced) against
// a bare libsoup download of the same bytes from the same server into a file,
// measured in the same run. Prints the median of a few rounds of each and
// their ratio. Keys and certificates are made for the run.
#include <fcntl.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/updater/update_job.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// 64 << 20 = 67,108,864 bytes.
constexpr std::size_t kPackageBytes = std::size_t{64} << 20;
// An odd count, so median_ms picks a real sample: the third of five after sorting.
constexpr int kRounds = 5;

// GLib allocates the encoded text, so it is copied into the string and then freed with g_free.
std::string base64_of_file(const fs::path& file) {
  const std::string text = halvane::testing::read_file(file);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// The first element is looked up in PATH and stdout is thrown away; true only when the spawn
// succeeds and the child exits with status 0. The pointers in args point into argv's strings,
// which outlive the call.
bool run(const std::vector<std::string>& argv) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gint status = -1;
  return g_spawn_sync(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                      nullptr, nullptr, &status, nullptr) &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The least a download can be: one session, one GET, the body into a file.
bool bare_download(const std::string& ca, const std::string& url, const fs::path& file) {
  // Fails unless the answer is 200; the body is read in 64 KiB pieces until a read returns 0 at
  // its end, and a negative read or a short write makes it fail.
  SoupSession* session = soup_session_new();
  GTlsDatabase* database = g_tls_file_database_new(ca.c_str(), nullptr);
  soup_session_set_tls_database(session, database);
  g_object_unref(database);
  SoupMessage* message = soup_message_new("GET", url.c_str());
  GInputStream* body = soup_session_send(session, message, nullptr, nullptr);
  bool ok = body != nullptr && soup_message_get_status(message) == 200;
  // O_TRUNC lets every round overwrite the previous round's file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char buffer[1 << 16];
  while (ok) {
    const gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(fd, buffer, static_cast<std::size_t>(n)) == n;
  }
  ::close(fd);
  if (body != nullptr) g_object_unref(body);
  g_object_unref(message);
  g_object_unref(session);
  return ok;
}

// Takes its samples by value, so sorting leaves the caller's vector as it was; {5, 3, 9, 4, 7}
// sorts to {3, 4, 5, 7, 9} and gives 5.
double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  halvane::testing::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  // The files in this folder (minisign.key, minisign.pub, server.pem, server.key, ca.pem) are used
  // below.
  if (!run({HALVANE_MAKE_UPDATE_KEYS, keys.string()})) {
    std::fprintf(stderr, "update_download_bench: the test keys could not be made\n");
    return 1;
  }
  std::string bytes(kPackageBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  bytes.replace(0, 4,
                "\x7F"
                "ELF");  // an image must be an executable
  const fs::path package = dir.path() / "package";
  halvane::testing::write_file(package, bytes);
  // minisign writes the signature next to the package as package.minisig, which the release below
  // carries in base64.
  if (!run({"minisign", "-S", "-s", (keys / "minisign.key").string(), "-m", package.string()})) return 1;

  halvane::testing::TlsServer server((keys / "server.pem").string(), (keys / "server.key").string());
  // The bytes are moved into the server's answer and are not used after this.
  server.answer("/package", {200, halvane::testing::bytes_of(std::move(bytes)), ""});
  const std::string url = server.origin() + "/package";
  const std::string ca = (keys / "ca.pem").string();
  const halvane::updater::Release release{"9.9.9", "", "", url, base64_of_file(package.string() + ".minisig")};
  const std::string key = base64_of_file(keys / "minisign.pub");
  const fs::path image = dir.path() / "Halvane.AppImage";

  std::vector<double> ours, bare;
  // In each round the bare download runs first, then the updater, both against the same server and
  // URL.
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    if (!bare_download(ca, url, dir.path() / "bare")) return 1;
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    // The image is reset before each round, so every install replaces an existing file.
    halvane::testing::write_file(image, "old");
    start = Clock::now();
    const auto installed =
        halvane::updater::download_and_install({ca}, key, release, {"appimage", image, "", "1.6.17"}, {});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The time is recorded before the check; a failed install prints its error and ends the run
    // with status 1.
    if (!installed) {
      std::fprintf(stderr, "update_download_bench: %s\n", installed.error().c_str());
      return 1;
    }
  }
  // A ratio above 1 means the updater took longer than the bare download: 900 ms against 600 ms
  // gives 1.50.
  const double figure = median_ms(ours), baseline = median_ms(bare);
  std::printf("update download_and_install 64 MiB: %.1f ms, bare libsoup download %.1f ms, ratio %.2f\n", figure,
              baseline, figure / baseline);
  return 0;
}
