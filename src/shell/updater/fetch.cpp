/*
 * Fetches over HTTPS with a fresh libsoup session per call. make_session sets the idle timeout
 * and, when given, the only CA file. open() sends GET with automatic redirects turned off and
 * follows each Location itself, so every hop is checked for https. fetch_text reads the opened
 * body into memory up to a bound. download_to first rejects an announced length over the limit or
 * over the folder's free space, then write_body streams the body into a new file, which is removed
 * when writing or closing it fails.
 */
#include "shell/updater/fetch.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/glib_ptr.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace halvane::updater {

namespace {

// The hop counter starts at 0, so five redirects are followed and a sixth fails.
constexpr int kMaxRedirects = 5;
constexpr guint kIdleTimeoutSeconds = 60;
// Bytes per read; fetch_text and write_body each keep a buffer of this size on the stack.
constexpr std::size_t kChunk = 1 << 16;
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

constexpr const char* kCancelled = "the request was broken off as the program closes";

// "1 GiB", "300 KiB", "74.9 GiB", "12 bytes": in the largest unit it reaches.
std::string shown_size(std::uint64_t bytes) {
  // Divides by the first unit not above the size and adds one truncated decimal: 1610612736 bytes
  // gives 1 GiB with a remainder of 536870912, whose tenth is 5, so "1.5 GiB"; exactly 1 GiB gives
  // "1 GiB".
  constexpr std::pair<int, const char*> kUnits[] = {{50, "PiB"}, {40, "TiB"}, {30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (const auto& [shift, name] : kUnits) {
    const std::uint64_t unit = std::uint64_t{1} << shift;
    if (bytes < unit) continue;
    std::string shown = std::to_string(bytes / unit);
    if (const std::uint64_t tenth = bytes % unit / (unit / 10); tenth != 0) shown += "." + std::to_string(tenth);
    return shown + " " + name;
  }
  return std::to_string(bytes) + " bytes";
}

bool is_https(GUri* uri) { return g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0; }

Outcome<ObjectPtr<SoupSession>> make_session(const FetchSettings& settings) {
  ObjectPtr<SoupSession> session(soup_session_new());
  soup_session_set_timeout(session.get(), kIdleTimeoutSeconds);
  if (!settings.ca_file.empty()) {
    GError* raw = nullptr;
    ObjectPtr<GTlsDatabase> database(g_tls_file_database_new(settings.ca_file.c_str(), &raw));
    ErrorPtr error(raw);
    if (!database)
      return fail("the updater's certificate authorities could not be read: " + message_or(error, "no detail"));
    soup_session_set_tls_database(session.get(), database.get());
  }
  return session;
}

struct Opened {
  ObjectPtr<SoupMessage> message;
  ObjectPtr<GInputStream> body;
};

// Sends GET and follows redirects by hand, so none leads off https.
Outcome<Opened> open(SoupSession* session, const std::string& url, GCancellable* cancellable) {
  GError* raw = nullptr;
  GUri* parsed = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw);
  ErrorPtr parse_error(raw);
  if (parsed == nullptr) return fail("not an address: " + url);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(parsed, g_uri_unref);
  for (int hop = 0;; ++hop) {
    GCharPtr shown(g_uri_to_string(uri.get()));
    // Checked at the top of every hop, so the first address and each redirect target alike must be
    // https.
    if (!is_https(uri.get())) return fail(std::string("the updater refuses a plain-http address: ") + shown.get());
    ObjectPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
    // Without this flag libsoup would follow redirects itself, past the https check.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    raw = nullptr;
    ObjectPtr<GInputStream> body(soup_session_send(session, message.get(), cancellable, &raw));
    ErrorPtr error(raw);
    // A failed send while the cancellable is set is reported as cancellation rather than as a
    // network error.
    if (!body && g_cancellable_is_cancelled(cancellable)) return fail(kCancelled);
    if (!body) return fail(std::string("could not reach ") + shown.get() + ": " + message_or(error, "no detail"));
    const guint status = soup_message_get_status(message.get());
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
      if (location == nullptr || hop == kMaxRedirects) {
        return fail(std::string("the download host answered a redirect that cannot be followed for ") + shown.get());
      }
      raw = nullptr;
      // A relative Location is resolved against the current address.
      GUri* next = g_uri_parse_relative(uri.get(), location, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw);
      ErrorPtr next_error(raw);
      if (next == nullptr) return fail(std::string("the download host redirected to an invalid address: ") + location);
      uri.reset(next);
      continue;
    }
    // Any other status outside 2xx fails with the status and the reason phrase, which may be
    // empty.
    if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
      return fail("the download host answered " + std::to_string(status) + " " +
                  (soup_message_get_reason_phrase(message.get()) != nullptr
                       ? soup_message_get_reason_phrase(message.get())
                       : "") +
                  " for " + shown.get());
    }
    return Opened{std::move(message), std::move(body)};
  }
}

}  // namespace

Outcome<std::string> fetch_text(const FetchSettings& settings, const std::string& url, GCancellable* cancellable) {
  HALVANE_TRY(session, make_session(settings));
  HALVANE_TRY(opened, open(session.get(), url, cancellable));
  std::string text;
  char buffer[kChunk];
  for (;;) {
    GError* raw = nullptr;
    const gssize n = g_input_stream_read(opened.body.get(), buffer, sizeof buffer, cancellable, &raw);
    ErrorPtr error(raw);
    if (n < 0 && g_cancellable_is_cancelled(cancellable)) return fail(kCancelled);
    if (n < 0) return fail("the release manifest could not be read: " + message_or(error, "no detail"));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size check follows each append, so at most one chunk past the bound is held before
    // failing.
    if (text.size() > kMaxManifestBytes) return fail("the release manifest is larger than 1 MiB");
  }
}

namespace {

// Writes the body into `fd` to its end, within the bounds said in fetch.h.
Status write_body(GInputStream* body, int fd, const std::filesystem::path& file, std::optional<std::uint64_t> length,
                  std::uint64_t at_most, const DownloadProgress& progress, GCancellable* cancellable) {
  char buffer[kChunk];
  std::uint64_t total = 0;
  for (;;) {
    GError* raw = nullptr;
    const gssize n = g_input_stream_read(body, buffer, sizeof buffer, cancellable, &raw);
    ErrorPtr error(raw);
    if (n < 0 && g_cancellable_is_cancelled(cancellable)) return fail(kCancelled);
    if (n < 0) return fail("the download broke off: " + message_or(error, "no detail"));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The running total is checked against the announced length and the limit before a chunk is
    // written, so the chunk that crosses either never reaches the file.
    if (length && total > *length) {
      return fail("the download is longer than the " + shown_size(*length) + " its host announced; it was removed");
    }
    if (total > at_most) {
      return fail("the download is larger than the " + shown_size(at_most) + " an update can be; it was removed");
    }
    // write may take only part of the chunk; the loop writes the rest, retrying on EINTR.
    for (gssize written = 0; written < n;) {
      const ssize_t w = ::write(fd, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(file.string() + ": " + os_error_text(errno) + "; the download was removed");
      }
      written += w;
    }
    // Told only after the whole chunk is in the file.
    if (progress.chunk) progress.chunk(static_cast<std::uint64_t>(n));
  }
  return done();
}

}  // namespace

Status download_to(const FetchSettings& settings, const std::string& url, const std::filesystem::path& file,
                   const DownloadProgress& progress, GCancellable* cancellable) {
  HALVANE_TRY(session, make_session(settings));
  HALVANE_TRY(opened, open(session.get(), url, cancellable));
  SoupMessageHeaders* headers = soup_message_get_response_headers(opened.message.get());
  std::optional<std::uint64_t> length;
  // Only a Content-Length answer has a known length. A chunked one leaves it empty, so the early
  // size and room checks are skipped and only write_body's limit applies.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  }
  if (length && *length > settings.bytes_at_most) {
    return fail("the update is " + shown_size(*length) + ", larger than the " + shown_size(settings.bytes_at_most) +
                " an update can be; it was not downloaded");
  }
  // If statvfs fails, the room check is skipped rather than refusing.
  if (struct statvfs room{}; length && ::statvfs(file.parent_path().c_str(), &room) == 0) {
    // Blocks free to unprivileged users times the fragment size.
    const std::uint64_t free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (free < *length) {
      return fail("the update needs " + shown_size(*length) + " but " + file.parent_path().string() + " has " +
                  shown_size(free) + " free; it was not downloaded");
    }
  }
  // O_EXCL fails when the file exists, and that file is left alone since the unlink below is not
  // reached.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(file.string() + ": " + os_error_text(errno));
  if (progress.started) progress.started(length);
  Status written = write_body(opened.body.get(), fd.get(), file, length, settings.bytes_at_most, progress, cancellable);
  // A failing close counts as a failed download too.
  if (written) written = fd.close();
  if (!written) {
    // The descriptor is closed first, then the partial file is removed.
    fd.reset();
    ::unlink(file.c_str());
  }
  return written;
}

}  // namespace halvane::updater
