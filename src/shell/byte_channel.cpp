/*
 * Moves large byte payloads between the host and the page's web process through shared memory
 * instead of message parameters. keep_answer copies bytes into a sealed memfd buffer and returns a
 * random ticket; a take message redeems that ticket for the descriptor. The entry then stays lent
 * until a done message returns its buffer to a small reuse pool. A put message brings a sealed
 * memfd from the page, whose bytes are copied and kept under a new ticket for take_body. All lists
 * are trimmed by count, bytes and age, and cleared when a new page load commits or the web process
 * ends.
 */
#include "shell/byte_channel.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/os_error.h"
#include "shell/byte_channel_protocol.h"
#include "shell/sender_check.h"

namespace halvane {

namespace {

namespace protocol = byte_channel;

// While anything is kept, how often its age is looked at.
constexpr guint kSweepSeconds = 20;
// 16 random bytes become 32 lower-case hex characters.
constexpr std::size_t kTicketBytes = 16;
// Buffers kept for reuse once read, and for how long without an answer.
constexpr std::size_t kFreeBuffersAtMost = 2;
constexpr guint kBuffersKeptSeconds = 15;
// A new buffer's size is rounded up to this, so answers of about one size
// share one buffer.
constexpr std::size_t kBufferGrain = 1 << 20;

// getrandom may return fewer bytes than asked for, so the loop continues until all 16 are filled
// and retries on EINTR.
Outcome<std::string> new_ticket() {
  unsigned char random[kTicketBytes];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_failure();
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ticket;
  for (unsigned char byte : random) {
    ticket += kHex[byte >> 4];
    ticket += kHex[byte & 15];
  }
  return ticket;
}

// `text` carries either an error or a ticket, and an fd list is attached only when one is given.
WebKitUserMessage* reply(bool ok, std::size_t size, const std::string& text, GUnixFDList* fds = nullptr) {
  GVariant* parameters = g_variant_new(protocol::kReplyParameters, ok, static_cast<guint64>(size), text.c_str());
  return fds != nullptr ? webkit_user_message_new_with_fd_list("reply", parameters, fds)
                        : webkit_user_message_new("reply", parameters);
}

// Kept bodies hold their bytes, while answers and lent entries record a size; the branch chosen at
// compile time picks whichever member the entry has.
std::size_t size_of(const auto& kept) {
  if constexpr (requires { kept.bytes; }) {
    return kept.bytes.size();
  } else {
    return kept.size;
  }
}

template <class List>
std::size_t bytes_of(const List& list) {
  std::size_t total = 0;
  for (const auto& kept : list) total += size_of(kept);
  return total;
}

// Oldest first: past the count, the bytes or the age, it goes.
template <class List>
void keep_within(List& list, const ByteChannel::Bounds& bounds, gint64 now) {
  std::size_t total = bytes_of(list);
  // Entries are pushed at the back, so the front is the oldest. With bounds.count 3 and four
  // entries, the front goes. A single entry larger than bounds.bytes is dropped at once, and its
  // ticket then finds nothing.
  while (!list.empty() &&
         (list.size() > bounds.count || total > bounds.bytes || now - list.front().kept_at > bounds.age_microseconds)) {
    total -= size_of(list.front());
    list.pop_front();
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A committed load means a new document, so tickets handed to the old one no longer apply.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ByteChannel*>(data)->forget_all();
}

// Whatever the ended process was handed, or had put, goes with it.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<ByteChannel*>(data)->forget_all();
}

// Returning FALSE for names this channel does not handle leaves them to other handlers.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  return static_cast<ByteChannel*>(data)->on_message(message) ? TRUE : FALSE;
}

}  // namespace

// Owns a memfd and its mapping; it is shared_ptr-held so it can move from an answer to the lent
// list and into the reuse pool.
struct ByteChannel::Buffer {
  UniqueFd fd;
  void* memory = nullptr;
  std::size_t capacity = 0;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (memory != nullptr) munmap(memory, capacity);
  }
};

// weakly_canonical does not require the folder to exist; the folder is returned only when the
// extension file is a regular file there, and any filesystem error gives nullopt.
std::optional<std::filesystem::path> byte_channel_extension_folder(const std::filesystem::path& executable) {
  if (executable.empty()) return std::nullopt;
  std::error_code error;
  const auto folder = std::filesystem::weakly_canonical(executable.parent_path() / protocol::kExtensionFolder, error);
  if (error || !std::filesystem::is_regular_file(folder / protocol::kExtensionFile, error)) return std::nullopt;
  return folder;
}

// The view is referenced and its three handlers get `this` as their data, so the destructor must
// disconnect them before the channel is freed.
ByteChannel::ByteChannel(WebKitWebView* view, Bounds bounds)
    : view_(view != nullptr ? WEBKIT_WEB_VIEW(g_object_ref(view)) : nullptr), bounds_(bounds) {
  if (view_ == nullptr) return;
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

// The pending timeouts are removed first, so no callback can reach a destroyed channel.
ByteChannel::~ByteChannel() {
  if (release_source_ != 0) g_source_remove(release_source_);
  if (sweep_source_ != 0) g_source_remove(sweep_source_);
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void ByteChannel::trim() {
  const gint64 now = g_get_monotonic_time();
  keep_within(answers_, bounds_, now);
  keep_within(lent_, bounds_, now);
  keep_within(bodies_, bounds_, now);
  sweep_later();
}

// While anything is kept, a sweep now and then lets its age end it.
void ByteChannel::sweep_later() {
  // At most one sweep is pending, and none while nothing is kept. The callback clears the id
  // before trim, so trim can schedule the next sweep if entries remain.
  if (sweep_source_ != 0 || (answers_.empty() && lent_.empty() && bodies_.empty())) return;
  sweep_source_ = g_timeout_add_seconds(
      kSweepSeconds,
      [](gpointer data) -> gboolean {
        auto* channel = static_cast<ByteChannel*>(data);
        channel->sweep_source_ = 0;
        channel->trim();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Pooled free buffers are not counted.
std::size_t ByteChannel::kept_bytes() const { return bytes_of(answers_) + bytes_of(lent_) + bytes_of(bodies_); }

Outcome<std::shared_ptr<ByteChannel::Buffer>> ByteChannel::buffer_for(std::size_t size) {
  // done keeps free_ sorted largest first, so the first buffer that fits is the largest one.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if ((*it)->capacity < size) continue;
    auto buffer = std::move(*it);
    free_.erase(it);
    return buffer;
  }
  auto buffer = std::make_shared<Buffer>();
  // With a 1 MiB grain, a size of 1.5 MiB plus one byte gets a 2 MiB buffer.
  buffer->capacity = (size + kBufferGrain - 1) / kBufferGrain * kBufferGrain;
  buffer->fd = UniqueFd(memfd_create("halvane-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!buffer->fd || ftruncate(buffer->fd.get(), static_cast<off_t>(buffer->capacity)) != 0) {
    return last_os_failure();
  }
  // The page can neither shrink it under the host's mapping nor grow it.
  if (fcntl(buffer->fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return last_os_failure();
  // The host maps the buffer read-write to fill it, and the mapping lasts as long as the Buffer.
  void* memory = mmap(nullptr, buffer->capacity, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd.get(), 0);
  if (memory == MAP_FAILED) return last_os_failure();
  buffer->memory = memory;
  return buffer;
}

Outcome<std::string> ByteChannel::keep_answer(std::string_view bytes) {
  // One NUL after the bytes: the extension maps JSON text as a C string.
  HALVANE_TRY(buffer, buffer_for(bytes.size() + 1));
  std::memcpy(buffer->memory, bytes.data(), bytes.size());
  static_cast<char*>(buffer->memory)[bytes.size()] = '\0';
  HALVANE_TRY(ticket, new_ticket());
  // The recorded size excludes the NUL and any spare capacity, so the take reply reports the real
  // length.
  answers_.push_back({ticket, std::move(buffer), bytes.size(), g_get_monotonic_time()});
  trim();
  return ticket;
}

// An unknown ticket is ignored. The buffer joins the pool, which keeps at most two of the largest,
// and the release timer restarts.
void ByteChannel::done(std::string_view ticket) {
  for (auto it = lent_.begin(); it != lent_.end(); ++it) {
    if (it->ticket != ticket) continue;
    free_.push_back(std::move(it->buffer));
    lent_.erase(it);
    // The largest are kept.
    std::sort(free_.begin(), free_.end(), [](const auto& a, const auto& b) { return a->capacity > b->capacity; });
    if (free_.size() > kFreeBuffersAtMost) free_.resize(kFreeBuffersAtMost);
    release_later();
    return;
  }
}

void ByteChannel::release_later() {
  // Each returned buffer pushes the deadline back, so the pool is emptied 15 seconds after the
  // last one came back.
  if (release_source_ != 0) g_source_remove(release_source_);
  release_source_ = g_timeout_add_seconds(
      kBuffersKeptSeconds,
      [](gpointer data) -> gboolean {
        auto* channel = static_cast<ByteChannel*>(data);
        channel->free_.clear();
        channel->release_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

// A body can be taken once; an unknown or trimmed ticket gives nullopt.
std::optional<Bytes> ByteChannel::take_body(std::string_view ticket) {
  for (auto it = bodies_.begin(); it != bodies_.end(); ++it) {
    if (it->ticket != ticket) continue;
    Bytes bytes = std::move(it->bytes);
    bodies_.erase(it);
    return bytes;
  }
  return std::nullopt;
}

// Pending timeouts are left running and later find empty lists.
void ByteChannel::forget_all() {
  answers_.clear();
  lent_.clear();
  bodies_.clear();
  free_.clear();
}

bool ByteChannel::on_message(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  const std::string_view kind = name != nullptr ? name : "";
  if (kind != protocol::kTake && kind != protocol::kPut && kind != protocol::kDone) return false;
  // The extension offers the channel only to the page origin's main frame;
  // the view must show that origin still when its message arrives.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // The origin is checked on every message, since the view may have moved to another page. done is
  // answered with nothing because it expects no reply.
  if (!is_page_origin_uri(uri != nullptr ? uri : "")) {
    if (kind != protocol::kDone) {
      webkit_user_message_send_reply(message, reply(false, 0, "the byte channel is for the application's own page"));
    }
    return true;
  }
  // answer returns null for done, so no reply is sent for it.
  if (WebKitUserMessage* answered = answer(message)) webkit_user_message_send_reply(message, answered);
  return true;
}

WebKitUserMessage* ByteChannel::answer(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  const std::string_view kind = name != nullptr ? name : "";
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (kind == protocol::kDone) {
    // A done with wrong parameters is ignored without a reply.
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kDoneParameters))) {
      const char* ticket = nullptr;
      g_variant_get(parameters, "(&s)", &ticket);
      done(ticket);
    }
    return nullptr;
  }
  if (kind == protocol::kTake) {
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kTakeParameters))) {
      return reply(false, 0, "the ticket is missing");
    }
    const char* ticket = nullptr;
    g_variant_get(parameters, "(&s)", &ticket);
    return take(ticket);
  }
  if (kind == protocol::kPut) return put(message);
  return reply(false, 0, "unknown byte channel message");
}

WebKitUserMessage* ByteChannel::take(std::string_view ticket) {
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->ticket != ticket) continue;
    // The entry leaves answers_ before the reply is built, so a second take of the same ticket
    // gets "not available".
    Answer answer = std::move(*it);
    answers_.erase(it);
    GUnixFDList* fds = g_unix_fd_list_new();
    GError* error = nullptr;
    // The list holds its own duplicate of the descriptor, while the buffer keeps the original open
    // for reuse.
    const bool added = g_unix_fd_list_append(fds, answer.buffer->fd.get(), &error) >= 0;
    WebKitUserMessage* message =
        added ? reply(true, answer.size, "", fds)
              : reply(false, 0,
                      std::string("the answer could not be passed on: ") + (error != nullptr ? error->message : ""));
    g_clear_error(&error);
    g_object_unref(fds);
    // Only a successful hand-over moves the entry to lent, with its age restarted from now. On
    // failure the answer and its buffer are destroyed here.
    if (added) {
      answer.kept_at = g_get_monotonic_time();
      lent_.push_back(std::move(answer));
      trim();
    }
    return message;
  }
  return reply(false, 0, "the answer is not available: its ticket is unknown or was redeemed already");
}

WebKitUserMessage* ByteChannel::put(WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kPutParameters)) ||
      fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
    return reply(false, 0, "the body is missing");
  }
  guint64 size = 0;
  g_variant_get(parameters, "(t)", &size);
  // The fd list hands out a duplicate, which UniqueFd owns; if that fails, fd is false and the
  // seal check refuses the body.
  UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
  // Sealed against writing, growing and shrinking: what is checked here is
  // what is read, and no one can cut it short under the read.
  constexpr int kSealed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const int seals = fd ? fcntl(fd.get(), F_GET_SEALS) : -1;
  if (seals < 0 || (seals & kSealed) != kSealed) {
    return reply(false, 0, "the body is not in sealed shared memory; nothing was kept");
  }
  struct stat facts {};
  // A sender that declares 100 bytes but passes a 4096-byte memfd is refused before anything is
  // allocated.
  if (fstat(fd.get(), &facts) != 0 || static_cast<guint64>(facts.st_size) != size) {
    return reply(false, 0, "the body does not have the size it was sent with; nothing was kept");
  }
  if (size > kChannelBodyBytesAtMost) {
    return reply(false, 0, "the body is larger than the 512 MiB a command takes; nothing was kept");
  }
  Bytes bytes;
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return reply(false, 0, "there is not enough memory for the body; nothing was kept");
  }
  // One copy, into the command's body; it cannot change under the read now.
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread reads at an explicit offset, so the file position does not matter; a zero-length read
    // before the end is reported as EIO.
    const ssize_t got = pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return reply(false, 0, "the body could not be read: " + os_error_text(got < 0 ? errno : EIO));
    done += static_cast<std::size_t>(got);
  }
  auto ticket = new_ticket();
  if (!ticket) return reply(false, 0, "the body could not be kept: " + ticket.error());
  // trim can drop this body at once if it alone exceeds the byte bound.
  bodies_.push_back({*ticket, std::move(bytes), g_get_monotonic_time()});
  trim();
  return reply(true, size, *ticket);
}

}  // namespace halvane
