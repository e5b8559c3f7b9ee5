// The host's side of the byte channel spoken to as the web extension speaks
// to it: user messages with a memfd beside them. A body is taken only from
// memory sealed against change and within the ceiling; whatever a web
// process sends, the answer is an error and the host keeps answering.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shell/byte_channel.h"
#include "shell/byte_channel_protocol.h"

namespace halvane {
namespace {

namespace protocol = byte_channel;

struct Replied {
  bool ok = false;
  std::uint64_t size = 0;
  std::string text;  // the ticket, or the error
};

// A memfd of `size` bytes (sparse past `written`), with `seals` added.
int memfd_of(std::uint64_t size, const std::string& written, int seals) {
  const int fd = memfd_create("test-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

Replied put(ByteChannel& channel, int fd, std::uint64_t declared) {
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      protocol::kPut, g_variant_new(protocol::kPutParameters, static_cast<guint64>(declared)), fds);
  g_object_ref_sink(message);
  g_object_unref(fds);
  WebKitUserMessage* reply = channel.answer(message);
  g_object_unref(message);
  Replied replied;
  if (reply == nullptr) return replied;
  g_object_ref_sink(reply);
  gboolean ok = FALSE;
  guint64 size = 0;
  const char* text = "";
  g_variant_get(webkit_user_message_get_parameters(reply), "(bt&s)", &ok, &size, &text);
  replied = {ok == TRUE, size, text};
  g_object_unref(reply);
  return replied;
}

constexpr int kSealed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

TEST(ByteChannel, TakesABodyOnlyFromSealedMemoryWithinTheCeiling) {
  ByteChannel channel(nullptr);
  const std::string body = "a body of the page";
  struct Case {
    const char* name;
    std::uint64_t size;
    int seals;
    const char* error;
  };
  const std::vector<Case> cases{
      {"sparse 1 TiB, sealed", std::uint64_t{1} << 40, kSealed, "larger than the 512 MiB a command takes"},
      {"sparse 1 TiB, unsealed", std::uint64_t{1} << 40, 0, "not in sealed shared memory"},
      {"unsealed", body.size(), 0, "not in sealed shared memory"},
      {"sealed against growing only", body.size(), F_SEAL_GROW, "not in sealed shared memory"},
      {"sealed but writing", body.size(), F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL, "not in sealed shared memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Replied replied = put(channel, memfd_of(c.size, body, c.seals), c.size);
    EXPECT_FALSE(replied.ok);
    EXPECT_NE(replied.text.find(c.error), std::string::npos) << replied.text;
    EXPECT_NE(replied.text.find("nothing was kept"), std::string::npos) << replied.text;
    EXPECT_EQ(channel.kept_bytes(), 0u);
  }
  // A size other than the declared one.
  EXPECT_FALSE(put(channel, memfd_of(body.size(), body, kSealed), body.size() + 1).ok);

  // The host keeps answering: a sealed body is kept once, byte for byte.
  const Replied good = put(channel, memfd_of(body.size(), body, kSealed), body.size());
  ASSERT_TRUE(good.ok) << good.text;
  EXPECT_EQ(good.size, body.size());
  auto taken = channel.take_body(good.text);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::string(taken->begin(), taken->end()), body);
  EXPECT_FALSE(channel.take_body(good.text).has_value());
}

// Bodies and answers the page never came for go by count, bytes and age.
TEST(ByteChannel, WhatIsKeptIsBoundedByCountBytesAndAge) {
  ByteChannel channel(nullptr, {4, 1000, 200'000});
  auto put_body = [&](std::size_t size) {
    const std::string bytes(size, 'b');
    const Replied replied = put(channel, memfd_of(size, bytes, kSealed), size);
    EXPECT_TRUE(replied.ok) << replied.text;
    return replied.text;
  };
  // Bytes: a body past the sum pushes the oldest out.
  const std::string first = put_body(600);
  const std::string second = put_body(600);
  EXPECT_EQ(channel.kept_bytes(), 600u);
  EXPECT_FALSE(channel.take_body(first).has_value());
  EXPECT_TRUE(channel.take_body(second).has_value());
  // Count.
  std::vector<std::string> small;
  for (int i = 0; i < 5; ++i) small.push_back(put_body(10));
  EXPECT_FALSE(channel.take_body(small[0]).has_value());
  EXPECT_TRUE(channel.take_body(small[4]).has_value());
  // Age: answers and bodies both.
  auto answer = channel.keep_answer("an answer");
  ASSERT_TRUE(answer);
  const std::string old = put_body(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const std::string fresh = put_body(10);
  EXPECT_FALSE(channel.take_body(old).has_value());
  EXPECT_TRUE(channel.take_body(fresh).has_value());
  EXPECT_EQ(channel.kept_bytes(), 0u) << "the old answer went too";
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

// A web process that ends leaves nothing behind in the host: a real view,
// its web process ended. Needs a display (ctest runs it once more under
// xvfb-run: native_byte_channel_web_process_ends); without one it is skipped.
TEST(ByteChannelView, AllOfAViewGoesWhenItsWebProcessEnds) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  {
    ByteChannel channel(view);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
      if (event == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(data));
    };
    const gulong loaded = g_signal_connect(view, "load-changed", G_CALLBACK(quit), loop);
    webkit_web_view_load_html(view, "<p>page</p>", "about:blank");
    g_main_loop_run(loop);
    g_signal_handler_disconnect(view, loaded);

    const std::string body(4096, 'b');
    ASSERT_TRUE(put(channel, memfd_of(body.size(), body, kSealed), body.size()).ok);
    ASSERT_TRUE(channel.keep_answer("an answer"));
    ASSERT_GT(channel.kept_bytes(), body.size());

    bool ended = false;
    auto on_ended =
        +[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) { *static_cast<bool*>(data) = true; };
    g_signal_connect_after(view, "web-process-terminated", G_CALLBACK(on_ended), &ended);
    webkit_web_view_terminate_web_process(view);  // may say so at once
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    g_main_loop_unref(loop);
    EXPECT_EQ(channel.kept_bytes(), 0u);
  }
  g_object_unref(view);
}

}  // namespace
}  // namespace halvane
