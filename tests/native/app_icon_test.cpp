// The window icon: the compiled-in logos and set_app_icon through the router,
// with no display (the fake application has no window, or one that records).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app_icon/app_icon.h"
#include "app_icon/command_rows.h"
#include "app_icon/logo_table.h"
#include "commands/router.h"
#include "support/fake_app.h"

namespace halvane {
namespace {

// The logo ids in table order; the pairwise distinctness checks below index this list to name a
// failing pair.
const std::vector<std::string> kIds = {"logo-4", "logo-5",  "logo-6",  "logo-7",
                                       "logo-8", "logo-10", "logo-12", "logo-15"};

struct Reply {
  bool ok;
  std::string text;  // the JSON result, or the error text
};

// Routes one set_app_icon request through a command table built once for all tests, and turns the
// routing result into an ok flag plus text.
Reply send_set_app_icon(HostContext host, const std::string& id) {
  static const CommandTable table{app_icon::command_rows()};
  CommandRequest request{"set_app_icon", nlohmann::json{{"id", id}}, {}};
  auto result = table.route(request, host);
  EXPECT_TRUE(result.has_value());
  // On success the text is the result's JSON, which a later test expects to be "null".
  return result->ok() ? Reply{true, result->value().text()} : Reply{false, result->error()};
}

// Reads four bytes as an unsigned big-endian number, as PNG stores chunk lengths and dimensions;
// bytes 00 00 02 00 give 512.
std::uint32_t big_endian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Copies the whole buffer, row padding included, so two pictures compare equal only if their
// padding matches too.
std::vector<std::uint8_t> pixels_of(GdkPixbuf* pixbuf) {
  const std::uint8_t* data = gdk_pixbuf_read_pixels(pixbuf);
  return std::vector<std::uint8_t>(data, data + gdk_pixbuf_get_byte_length(pixbuf));
}

// Every pixel's alpha byte is 255 (rows may carry padding beyond their pixels).
bool opaque(GdkPixbuf* pixbuf) {
  const std::uint8_t* data = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      // Four bytes per pixel with alpha last, the RGBA layout the decode test asserts before
      // calling this.
      if (data[y * stride + x * 4 + 3] != 255) return false;
    }
  }
  return true;
}

// A window that keeps what it was handed, or refuses it.
class RecordingWindow final : public AppWindow {
 public:
  // Counts every call, refused or not, so a test can tell whether the command reached the window
  // at all.
  Status set_icon(std::span<const IconImage> sizes) override {
    ++calls;
    if (!refusal.empty()) return fail(refusal);
    received.clear();
    for (const IconImage& image : sizes) {
      // Copies the pixels so they can be inspected after set_icon returns without depending on the
      // caller's buffer.
      received.push_back({image.width, image.height, image.rowstride,
                          std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.end())});
    }
    return done();
  }
  struct Kept {
    int width, height, rowstride;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<Kept> received;
  std::string refusal;
  int calls = 0;
};

class AppWithWindow final : public testing::FakeApp {
 public:
  // Only the label "main" resolves; the window is mutable because this const override hands out a
  // non-const pointer.
  AppWindow* window(std::string_view label) const override { return label == "main" ? &window_ : nullptr; }
  RecordingWindow& main() { return window_; }

 private:
  mutable RecordingWindow window_;
};

TEST(AppIconTable, HoldsTheEightLogosInOrder) {
  std::vector<std::string> ids;
  for (const auto& logo : app_icon::logos()) ids.emplace_back(logo.id);
  EXPECT_EQ(ids, kIds);
}

TEST(AppIconTable, EachImageIsA512RgbPngThatDecodesOpaque) {
  std::vector<std::vector<std::uint8_t>> decoded;
  for (const auto& logo : app_icon::logos()) {
    SCOPED_TRACE(std::string(logo.id));
    const auto& png = logo.png;
    // 33 bytes cover the signature and the whole IHDR chunk: 8 + 4 length + 4 type + 13 data + 4
    // CRC.
    ASSERT_GE(png.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // The first chunk is IHDR: width, height, bit depth, colour type.
    EXPECT_EQ(big_endian(&png[8]), 13u);
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(big_endian(&png[16]), 512u);
    EXPECT_EQ(big_endian(&png[20]), 512u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 2) << "colour type: 8-bit RGB without alpha";

    auto image = app_icon::decode_logo(png);
    ASSERT_TRUE(image) << image.error();
    GdkPixbuf* pixbuf = image->get();
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 512);
    // The RGB source gains an alpha channel when decoded, so four channels are expected and every
    // alpha must be 255.
    EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
    EXPECT_TRUE(opaque(pixbuf));
    decoded.push_back(pixels_of(pixbuf));
  }
  for (std::size_t a = 0; a < decoded.size(); ++a) {
    // No two logos may decode to identical pixels.
    for (std::size_t b = a + 1; b < decoded.size(); ++b) EXPECT_NE(decoded[a], decoded[b]) << kIds[a] << " " << kIds[b];
  }
}

TEST(AppIconCommand, EveryLogoWithoutAWindowAnswersThatItIsNotOpen) {
  testing::FakeApp app;
  for (const auto& id : kIds) {
    Reply reply = send_set_app_icon(app.host(), id);
    EXPECT_FALSE(reply.ok) << id;
    EXPECT_EQ(reply.text, "the main window is not open") << id;
  }
}

TEST(AppIconCommand, AnIdOutsideTheEightIsUnknownExactlyAsPassed) {
  // Checked before the window: the fake application has none.
  testing::FakeApp app;
  using namespace std::string_literals;
  // Case, surrounding spaces, a leading zero, an id between listed ones, a non-ASCII byte
  // sequence, a newline and an embedded NUL (kept by the s literal) must each fail, and the
  // message must echo the id byte for byte.
  for (const std::string& id :
       std::vector<std::string>{"LOGO-5", "Logo-5", "logo-5 ", "logo-05", "logo-9", "", "log\xc3\xb6-5", " logo-5",
                                "logo-1", "logo-5\n", "logo-5\0"s}) {
    Reply reply = send_set_app_icon(app.host(), id);
    EXPECT_FALSE(reply.ok) << '"' << id << '"';
    EXPECT_EQ(reply.text, "unknown app icon: " + id);
  }
}

TEST(AppIconCommand, TheMainWindowGetsTheLogoAtSizesTheWindowSystemKeeps) {
  AppWithWindow app;
  Reply reply = send_set_app_icon(app.host(), "logo-8");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text, "null");
  const auto& sizes = app.main().received;
  // Square pictures from 256 down: the logo's own 512 picture is past what
  // the window system keeps, and with it the window would show no icon.
  std::vector<int> widths;
  std::size_t values = 0;
  for (const auto& image : sizes) {
    widths.push_back(image.width);
    EXPECT_EQ(image.height, image.width);
    // Sums icon_values over every picture so the total can be held to kMaxIconValues.
    values += icon_values(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) ASSERT_EQ(image.pixels[y * image.rowstride + x * 4 + 3], 255);
    }
  }
  EXPECT_EQ(widths, (std::vector<int>{256, 128, 64, 48, 32, 16}));
  EXPECT_LE(values, kMaxIconValues);

  // Each logo reaches the window as a picture of its own.
  std::vector<std::vector<std::uint8_t>> smallest;
  for (const auto& id : kIds) {
    ASSERT_TRUE(send_set_app_icon(app.host(), id).ok) << id;
    // The last picture received is the 16-wide one, so the logos must still differ at the smallest
    // size.
    smallest.push_back(app.main().received.back().pixels);
  }
  for (std::size_t a = 0; a < smallest.size(); ++a) {
    for (std::size_t b = a + 1; b < smallest.size(); ++b) EXPECT_NE(smallest[a], smallest[b]);
  }
}

TEST(AppIconCommand, AWindowThatRefusesAnswersItsTextAndAnUnknownIdNeverReachesIt) {
  AppWithWindow app;
  app.main().refusal = "the window is gone";
  // The window's refusal text is answered unchanged as the command's error.
  EXPECT_EQ(send_set_app_icon(app.host(), "logo-6").text, "the window is gone");
  EXPECT_EQ(send_set_app_icon(app.host(), "logo-6 ").text, "unknown app icon: logo-6 ");
  // Exactly one call: the id with a trailing space was refused before the window was asked.
  EXPECT_EQ(app.main().calls, 1);
}

TEST(AppIconDecode, ABrokenPngAnswersTheDecodersMessage) {
  const auto& good = app_icon::logos()[0].png;
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  // Both a non-PNG and an empty input must fail with a non-empty message.
  for (const auto& bytes : {garbage, std::vector<std::uint8_t>{}}) {
    auto image = app_icon::decode_logo(bytes);
    ASSERT_FALSE(image) << bytes.size();
    EXPECT_FALSE(image.error().empty());
  }
  // GdkPixbuf itself takes a PNG cut short for a picture with its last rows blank.
  auto cut = app_icon::decode_logo(std::span(good.data(), good.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("the logo image ends after ")) << cut.error();
  EXPECT_TRUE(cut.error().ends_with(" of its 512 rows")) << cut.error();
}

}  // namespace
}  // namespace halvane
