#pragma once
// The byte channel: large answers and raw bodies of commands move between
// the host and the page in a memfd beside a WebKit user message, instead of
// through the command scheme, which WebKit carries in small pieces of shared
// memory each (about a tenth of an in-page copy). The scheme stays the one
// way a command runs (router, sender check, capability gate): the channel
// only holds bytes under one-time tickets the scheme hands out or takes in.
//
//   answers  the scheme answers a ticket (kTicketType) in place of a large
//            answer; the page redeems it once, through the extension.
//   bodies   the page puts the bytes first and gets a ticket; the command on
//            the scheme names it in kBodyTicketHeader and gets them as its body.
//
// Tickets are random, each redeemed once, and all dropped when the view
// commits another page or its web process ends; what is kept is bounded by
// count, bytes and age. A body is taken only from a memfd sealed against
// writing, growing and shrinking, so it cannot change once checked. The page side is web/bridge/shell/byte-channel.ts,
// the web process's src/shell/web_extension/, their messages byte_channel_protocol.h.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"
#include "commands/command_request.h"

namespace halvane {

// The request header by which the page says it can redeem a ticket.
inline constexpr std::string_view kTakesTicketsHeader = "x-halvane-bytes";
// The request header that names a body put through the channel.
inline constexpr std::string_view kBodyTicketHeader = "x-halvane-body";
// The answer's media type when the body is a ticket.
inline constexpr std::string_view kTicketType = "application/x-halvane-ticket";
// Answers above this many bytes take the channel when the page can redeem
// them; below it the scheme's one round trip is about as fast
// (bench/transport.mjs, transport_threshold_answer_*: the channel's two round
// trips cost more up to 64–128 KiB, and less from 256 KiB on).
inline constexpr std::size_t kChannelAnswerBytes = 256 * 1024;

// The folder of the extension for a program at `executable`, when it holds it.
std::optional<std::filesystem::path> byte_channel_extension_folder(const std::filesystem::path& executable);

// The largest body the channel takes: above any a command needs.
inline constexpr std::uint64_t kChannelBodyBytesAtMost = std::uint64_t{512} << 20;

// What the channel keeps at once, of answers and of bodies each: past any
// of these the oldest goes. The page redeems each at once, so only an answer
// whose caller went away waits.
struct ByteChannelBounds {
  std::size_t count = 16;
  std::size_t bytes = std::size_t{1} << 30;
  gint64 age_microseconds = 60 * G_USEC_PER_SEC;
};

class ByteChannel {
 public:
  using Bounds = ByteChannelBounds;

  // Answers the extension's messages for `view`, which must outlive it
  // (null: no view, the handler alone, as the tests speak to it).
  explicit ByteChannel(WebKitWebView* view, Bounds bounds = {});
  ~ByteChannel();
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;

  // Keeps `bytes` for one redeem by the page; answers the ticket.
  Outcome<std::string> keep_answer(std::string_view bytes);
  // The body put under `ticket`, once; nullopt for a ticket unknown or spent.
  std::optional<Bytes> take_body(std::string_view ticket);

  // For the user message signal: the page origin's check, then answer().
  bool on_message(WebKitUserMessage* message);
  // The reply to a take or put message (nullptr for done, which has none).
  WebKitUserMessage* answer(WebKitUserMessage* message);
  // Every ticket goes with the page it was handed to.
  void forget_all();
  // Bytes kept for the page now: answers waiting or lent, and bodies.
  std::size_t kept_bytes() const;

  // Shared memory an answer is written into: a memfd the host keeps mapped.
  // Writing into fresh shared memory costs the kernel a page at a time (about
  // five times the copy), so a buffer the page has read is written again
  // for the next answer, and the buffers go after a while without answers.
  struct Buffer;

 private:
  struct Answer {
    std::string ticket;
    std::shared_ptr<Buffer> buffer;
    std::size_t size = 0;
    gint64 kept_at = 0;  // monotonic µs
  };
  struct Body {
    std::string ticket;
    Bytes bytes;
    gint64 kept_at = 0;
  };
  WebKitUserMessage* take(std::string_view ticket);
  WebKitUserMessage* put(WebKitUserMessage* message);
  void done(std::string_view ticket);
  Outcome<std::shared_ptr<Buffer>> buffer_for(std::size_t size);
  void release_later();
  // Drops what is past the bounds of count, bytes and age.
  void trim();
  void sweep_later();

  WebKitWebView* view_;
  Bounds bounds_;
  std::deque<Answer> answers_;  // waiting for their redeem
  std::deque<Answer> lent_;     // redeemed, not yet read
  std::vector<std::shared_ptr<Buffer>> free_;
  std::deque<Body> bodies_;
  guint release_source_ = 0;
  guint sweep_source_ = 0;
};

}  // namespace halvane
