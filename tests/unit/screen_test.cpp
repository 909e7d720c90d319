// Screen pictures and hiding from screen sharing, on fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "fakes/picture_check.h"
#include "prefs/preferences.h"
#include "screen/picture.h"
#include "screen/screen_module.h"

namespace talven::screen {
namespace {

using fakes::decode_jpeg;
using fakes::jpeg_of;
using shell::testing_app::AppTest;
using testing::ElementsAre;

// ---- the size rule, the monitor choice, the pixel order, the encodings ----

TEST(ScreenPicture, SizeRule) {
  struct Case {
    std::uint32_t w, h;
    PixelSize expected;
  };
  const Case cases[] = {
      {1920, 1080, {1920, 1080}}, {2560, 1440, {1920, 1080}}, {1440, 2560, {1080, 1920}},
      {3000, 2000, {1920, 1280}}, {3440, 1440, {1918, 803}},  {3840, 2160, {1920, 1080}},
      {1920, 1920, {1920, 1920}}, {1921, 1200, {1919, 1199}}, {800, 600, {800, 600}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled_size(c.w, c.h), c.expected) << c.w << " x " << c.h;
}

TEST(ScreenPicture, PrimaryMonitorElseTheFirst) {
  const Monitor left{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1.0, false};
  const Monitor right{{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 1.0, true};
  // The primary monitor comes second in the list and the other one has a negative origin, so
  // neither the list order nor the smallest position can decide the choice.
  EXPECT_EQ(choose_monitor({left, right}), right);
  Monitor not_primary = right;
  not_primary.primary = false;
  // Without a primary flag the order of the list decides. An empty list gives no monitor instead
  // of a default one.
  EXPECT_EQ(choose_monitor({left, not_primary}), left);
  EXPECT_EQ(choose_monitor({}), std::nullopt);
}

TEST(ScreenPicture, Base64IsStandardWithPadding) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {{{}, ""},
                                                                     {{'f'}, "Zg=="},
                                                                     {{'f', 'o'}, "Zm8="},
                                                                     {{'f', 'o', 'o'}, "Zm9v"},
                                                                     {{0xfb, 0xff}, "+/8="},
                                                                     {{0xff, 0xd8, 0xff}, "/9j/"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text);
}

// Left half pure blue, right half pure red, in the screen's byte order (blue, green, red, x).
Image two_halves(std::uint32_t width, std::uint32_t height) {
  // The width is widened before multiplying, so the byte count is computed in size_t and not in 32
  // bits. Each pixel takes four bytes and rows follow each other without padding.
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.bgrx[(std::size_t{y} * width + x) * 4];
      const bool left = x < width / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 77;  // means nothing
    }
  return image;
}

TEST(ScreenPicture, FrameBecomesABaselineJfifDataUrlInRgbOrder) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // The first size passes through unscaled and the second is reduced, so the pixel order and the
  // encoding are checked on both paths.
  for (const Case c : {Case{1920, 1080, 1920, 1080}, Case{2560, 1440, 1920, 1080}}) {
    const Picture picture = picture_of(two_halves(c.w, c.h));
    ASSERT_TRUE(picture.data_url) << picture.error;
    EXPECT_TRUE(picture.data_url->starts_with("data:image/jpeg;base64,/9j/"));
    // Some base64 encoders wrap their lines, and a line break has no place in this data URL.
    EXPECT_EQ(picture.data_url->find('\n'), std::string::npos);
    // The picture is decoded again and judged by its content, so the test does not depend on the
    // exact bytes the encoder writes.
    const auto decoded = decode_jpeg(jpeg_of(*picture.data_url));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(c.out_w, c.out_h));
    EXPECT_FALSE(decoded->progressive);
    EXPECT_TRUE(decoded->jfif);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = &decoded->rgb[(std::size_t{y} * decoded->width + x) * 3];
      return std::vector<int>{p[0], p[1], p[2]};
    };
    // JPEG is lossy, so a channel may be off by up to 8. That is far less than the 255 by which
    // swapped red and blue channels would differ.
    const auto near = [](std::vector<int> got, std::vector<int> want) {
      for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 8) return false;
      return true;
    };
    // The two sample points lie ten pixels from opposite corners, well away from the colour edge
    // in the middle, where scaling and compression blend the halves. With the channels swapped
    // this pixel would read as red.
    EXPECT_TRUE(near(pixel(10, 10), {0, 0, 255}));  // blue stays blue
    EXPECT_TRUE(near(pixel(decoded->width - 10, decoded->height - 10), {255, 0, 0}));
  }
}

// Four quadrants: blue, red / green, white (in RGB), written in the screen's byte order.
Image quadrants(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.bgrx[(std::size_t{y} * width + x) * 4];
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const int r = right ? 255 : 0, g = bottom ? 255 : 0;
      const int b = (!right && !bottom) || (right && bottom) ? 255 : 0;
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = 0xaa;
    }
  return image;
}

// Sizes whose rows are no multiple of the scaler's or the encoder's blocks, factors that take the
// exact halvings (odd sides among them), bilinear factors, tiny and one-pixel-wide monitors: the
// picture has the size rule's size and each quadrant keeps its colour where it is.
TEST(ScreenPicture, EveryFrameSizeKeepsItsGeometryAndColours) {
  const PixelSize sizes[] = {{7, 5},       {1, 1},       {33, 35},     {1919, 1079}, {2561, 1441},
                             {3843, 2161}, {5120, 2880}, {5121, 2881}, {7680, 4320}, {5120, 1440},
                             {1, 3000},    {3000, 1},    {3, 5000}};
  for (const PixelSize from : sizes) {
    SCOPED_TRACE(std::to_string(from.width) + " x " + std::to_string(from.height));
    const Picture picture = picture_of(quadrants(from.width, from.height));
    ASSERT_TRUE(picture.data_url) << picture.error;
    const auto decoded = decode_jpeg(jpeg_of(*picture.data_url));
    ASSERT_TRUE(decoded);
    EXPECT_EQ((PixelSize{decoded->width, decoded->height}), scaled_size(from.width, from.height));
    if (decoded->width < 32 || decoded->height < 32) continue;  // chroma blocks mix the colours
    const auto near = [&](double fx, double fy, std::vector<int> want) {
      const auto x = static_cast<std::uint32_t>(fx * decoded->width);
      const auto y = static_cast<std::uint32_t>(fy * decoded->height);
      const std::uint8_t* p = &decoded->rgb[(std::size_t{y} * decoded->width + x) * 3];
      for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(p[i] - want[i]) > 12) return false;
      return true;
    };
    EXPECT_TRUE(near(0.25, 0.25, {0, 0, 255}));
    EXPECT_TRUE(near(0.75, 0.25, {255, 0, 0}));
    EXPECT_TRUE(near(0.25, 0.75, {0, 255, 0}));
    EXPECT_TRUE(near(0.75, 0.75, {255, 255, 255}));
  }
}

// The picture is scaled band by band beside the encoder: its JPEG is byte for byte the one of
// the picture scaled whole, at every kind of step (exact halving, bilinear, up and halved, both).
TEST(ScreenPicture, BandsAreScaledAsTheWholePicture) {
  const PixelSize sizes[] = {{3840, 2160}, {2560, 1440}, {3440, 1440}, {5121, 2881}, {1921, 1200}};
  for (const PixelSize from : sizes) {
    SCOPED_TRACE(std::to_string(from.width) + " x " + std::to_string(from.height));
    Image frame{from.width, from.height,
                std::vector<std::uint8_t>(std::size_t{from.width} * from.height * 4)};
    std::uint32_t seed = 12345;
    for (std::uint8_t& byte : frame.bgrx)
      byte = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const PixelSize to = scaled_size(from.width, from.height);
    std::vector<std::uint8_t> whole(std::size_t{to.width} * to.height * 4);
    ASSERT_TRUE(scale_bgrx(frame.bgrx.data(), from, whole.data(), to));
    std::vector<std::uint8_t> expected;
    ASSERT_FALSE(encode_jpeg(whole.data(), to, kJpegQuality, expected));
    const Picture picture = picture_of(frame);
    ASSERT_TRUE(picture.data_url) << picture.error;
    EXPECT_TRUE(jpeg_of(*picture.data_url) == expected);
  }
}

// One libjpeg encoder over the whole picture, without restart markers: what a file cut into
// strips must decode to, pixel for pixel.
std::vector<std::uint8_t> one_encoder_jpeg(const std::vector<std::uint8_t>& bgrx, PixelSize size) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = size.width;
  info.image_height = size.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&bgrx[std::size_t{info.next_scanline} * size.width * 4]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> jpeg(buffer, buffer + length);
  std::free(buffer);
  return jpeg;
}

// The encoder works in strips on threads of their own: the strips' file has the picture's size
// and decodes to exactly what one encoder's file decodes to, for heights of one to many strips,
// whole 16-row blocks or not.
TEST(ScreenPicture, StripsDecodeAsOneEncodersFile) {
  const PixelSize sizes[] = {{64, 16},     {64, 17},     {64, 40},    {33, 49},
                             {1920, 1080}, {1080, 1920}, {1918, 803}, {640, 65}};
  for (const PixelSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    std::vector<std::uint8_t> bgrx(std::size_t{size.width} * size.height * 4);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < bgrx.size(); ++i)  // noise over gradients: every block differs
      bgrx[i] = static_cast<std::uint8_t>(((seed = seed * 1103515245u + 12345u) >> 28) +
                                          (i / 4 % size.width) * 200 / size.width);
    std::vector<std::uint8_t> jpeg;
    ASSERT_FALSE(encode_jpeg(bgrx.data(), size, kJpegQuality, jpeg));
    const auto strips = decode_jpeg(jpeg);
    const auto whole = decode_jpeg(one_encoder_jpeg(bgrx, size));
    ASSERT_TRUE(strips && whole);
    EXPECT_EQ((PixelSize{strips->width, strips->height}), size);
    EXPECT_FALSE(strips->progressive);
    EXPECT_TRUE(strips->rgb == whole->rgb);
  }
}

// Black and white pixels in turn, scaled down, stay close to grey: a scaler that samples instead
// of averaging shows stripes (moire) on such fine patterns, as on small text; libyuv's bilinear
// step alone gives anything from 0 to 253 at these factors (exact ones aside). Exact halvings
// give grey; a bilinear step of up to 1.5 before the last halving (5K) leaves a little.
TEST(ScreenPicture, FinePatternsStayCloseToGreyWhenScaledDown) {
  struct Case {
    PixelSize from;
    int spread;  // most distance from mid-grey (127.5)
  };
  const Case cases[] = {{{3840, 2160}, 8}, {{7680, 4320}, 8},  {{6000, 3000}, 8},
                        {{3440, 1440}, 8}, {{5120, 2880}, 24}, {{5121, 2881}, 24}};
  for (const Case& c : cases) {
    const PixelSize from = c.from;
    SCOPED_TRACE(std::to_string(from.width) + " x " + std::to_string(from.height));
    std::vector<std::uint8_t> checker(std::size_t{from.width} * from.height * 4);
    for (std::uint32_t y = 0; y < from.height; ++y)
      for (std::uint32_t x = 0; x < from.width; ++x)
        for (int k = 0; k < 3; ++k)
          checker[(std::size_t{y} * from.width + x) * 4 + static_cast<std::size_t>(k)] =
              (x + y) % 2 ? 255 : 0;
    const PixelSize to = scaled_size(from.width, from.height);
    std::vector<std::uint8_t> out(std::size_t{to.width} * to.height * 4);
    ASSERT_TRUE(scale_bgrx(checker.data(), from, out.data(), to));
    int lowest = 255, highest = 0;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (i % 4 != 3) {
        lowest = std::min<int>(lowest, out[i]);
        highest = std::max<int>(highest, out[i]);
      }
    EXPECT_GE(lowest, 128 - c.spread);
    EXPECT_LE(highest, 127 + c.spread);
  }
}

TEST(ScreenPicture, BrokenFramesFailWithATextInsteadOfAPicture) {
  // A 1920 x 1080 frame needs 1920 * 1080 * 4 = 8,294,400 bytes but has 100 here, so the stated
  // size must be checked against the buffer before any pixel is read. The other frame agrees with
  // its buffer but has no pixels at all.
  Image short_buffer{1920, 1080, std::vector<std::uint8_t>(100)};
  Image empty{0, 0, {}};
  for (const Image& frame : {short_buffer, empty}) {
    const Picture picture = picture_of(frame);
    EXPECT_FALSE(picture.data_url);
    EXPECT_THAT(picture.error, testing::StartsWith("image construction failed"));
  }
}

TEST(ScreenPicture, CaptureGrabsTheChosenMonitorOrSaysWhyNot) {
  fakes::FakeScreens screens;
  EXPECT_EQ(capture_primary_screen(screens).error, "no screen found");

  // The list is still empty here, so this also shows that an error from listing the monitors wins
  // over "no screen found". Its text is passed on unchanged.
  screens.monitors_error = "RandR monitor list failed (X error 1)";
  EXPECT_EQ(capture_primary_screen(screens).error, "RandR monitor list failed (X error 1)");
  screens.monitors_error.clear();

  // The primary monitor lies left of and above the origin and is second in the list. Its rectangle
  // must reach the grab with the negative coordinates intact.
  const Rect primary{-2560, -300, 2560, 1440};
  screens.list = {{{0, 0, 1920, 1080}, {}, 1.0, false}, {primary, {}, 1.0, true}};
  screens.grab_error = "screen grab failed (X error 8)";
  EXPECT_EQ(capture_primary_screen(screens).error, "screen grab failed (X error 8)");
  screens.grab_error.clear();
  screens.image = two_halves(2560, 1440);
  const Picture picture = capture_primary_screen(screens);
  ASSERT_TRUE(picture.data_url);
  // The fake records the failed grab as well as the successful one, hence the same rectangle
  // twice. The two calls that ended before a monitor was chosen left no entry.
  EXPECT_THAT(screens.grabbed, ElementsAre(primary, primary));
}

// ---- the commands ----

class ScreenTest : public AppTest {
 protected:
  ScreenModule& module() { return *app->find_module<ScreenModule>(); }
  const std::string service = "https://www.talven.app/";
  void SetUp() override {
    AppTest::SetUp();
    // From here on the UI work runs in the background while the test goes on. Window calls and
    // events that follow a command are therefore awaited with fakes::eventually instead of being
    // read at once.
    ui.serve_in_background();
    // The main page listens for the setting, as the service does.
    page_sends("main", service, {{"id", 900}, {"op", "listen"}, {"event", "capture-hidden"}});
    // The listener must be in place before a test starts, otherwise the counts of delivered events
    // would depend on timing.
    ASSERT_TRUE(reply_to(900));
  }
  // Reading the recorded calls does not clear them, so the result grows over a test. Tests with
  // several steps compare it with the size taken before the step.
  std::vector<std::string> capture_calls() {
    std::vector<std::string> out;
    for (const std::string& call : desktop.calls())
      if (call.starts_with("set_capture_excluded")) out.push_back(call);
    return out;
  }
};

TEST_F(ScreenTest, CaptureScreenGoesThroughThePermissionStepFirst) {
  screens.list = {{{0, 0, 2560, 1440}, {}, 1.0, true}};
  screens.image = two_halves(2560, 1440);
  // No live session: refused before any grab.
  EXPECT_EQ(call("main", service, "capture_screen").error, "Start a live session first.");
  EXPECT_TRUE(screens.grabbed.empty());
  // A session, consent not given yet: the question first; refused, still no grab.
  app->state().session_active = true;
  // The session alone is not enough: with consent not stored, the command asks and takes the
  // answer from the dialog fake.
  dialogs.answer = false;
  EXPECT_EQ(call("main", service, "capture_screen").error, "Call audio was not allowed.");
  // A count of one also covers the first call: without a session the command was refused before
  // any question was put.
  EXPECT_EQ(dialogs.asked.size(), 1u);
  EXPECT_TRUE(screens.grabbed.empty());
  // Allowed: the picture of the monitor, scaled.
  dialogs.answer = true;
  const auto result = call("main", service, "capture_screen");
  ASSERT_TRUE(result.ok) << result.error;
  const auto decoded = decode_jpeg(jpeg_of(result.value.get<std::string>()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(1920u, 1080u));
  // Exactly one grab for three calls, made with the full monitor rectangle. The scaling to 1920 x
  // 1080 happens after the grab.
  EXPECT_THAT(screens.grabbed, ElementsAre(Rect{0, 0, 2560, 1440}));
  // A failed grab reaches the page as its text.
  screens.grab_error = "screen grab failed (X error 8)";
  // The consent given above still holds, so this call gets as far as the grab and returns that
  // error and not the one about consent.
  EXPECT_EQ(call("main", service, "capture_screen").error, "screen grab failed (X error 8)");
  EXPECT_THAT(call("main", "https://elsewhere.example/", "capture_screen").error,
              testing::StartsWith("not allowed"));
}

TEST_F(ScreenTest, ShowingInSharingAsksFirstAndKeepsHiddenWhenRefused) {
  desktop.windows["overlay"] = {};
  dialogs.answer = false;
  EXPECT_EQ(call("main", service, "capture_hidden_set", {{"on", false}}).value, true);
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_THAT(dialogs.asked[0],
              ElementsAre("Show TALVEN windows when you share your screen?",
                          "People in the call will see your transcript and answers if you share "
                          "the screen.",
                          "Show in screen sharing", "Keep hidden"));
  EXPECT_TRUE(delivered_events().empty());
  EXPECT_TRUE(capture_calls().empty());
  EXPECT_TRUE(prefs::load_prefs(folders).hide_from_capture);

  dialogs.answer = true;
  EXPECT_EQ(call("main", service, "capture_hidden_set", {{"on", false}}).value, false);
  EXPECT_EQ(dialogs.asked.size(), 2u);
  EXPECT_FALSE(prefs::load_prefs(folders).hide_from_capture);
  EXPECT_TRUE(fakes::eventually([&] { return capture_calls().size() == 2; }));
  EXPECT_THAT(capture_calls(),
              ElementsAre("set_capture_excluded main off", "set_capture_excluded overlay off"));
  EXPECT_TRUE(fakes::eventually([&] { return delivered_events().size() == 1; }));
  EXPECT_THAT(delivered_events(), ElementsAre("capture-hidden"));
  EXPECT_EQ(call("main", service, "capture_hidden_get").value, false);
}

TEST_F(ScreenTest, HidingOrRepeatingAShownValueAsksNothingAndAppliesAgain) {
  int refreshes = 0;
  app->set_tray_refresher([&] { ++refreshes; });
  struct Step {
    bool on;
    const char* applied;
  };
  // Hidden -> hidden again, -> shown is asked (accepted), shown -> shown again without a question.
  dialogs.answer = true;
  for (const Step step :
       {Step{true, "set_capture_excluded main on"}, Step{false, "set_capture_excluded main off"},
        Step{false, "set_capture_excluded main off"}}) {
    const auto before = capture_calls().size();
    EXPECT_EQ(call("main", service, "capture_hidden_set", {{"on", step.on}}).value, step.on);
    EXPECT_TRUE(fakes::eventually([&] { return capture_calls().size() == before + 1; }));
    EXPECT_EQ(capture_calls().back(), step.applied);
    EXPECT_EQ(prefs::load_prefs(folders).hide_from_capture, step.on);
  }
  EXPECT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(refreshes, 3);
  EXPECT_TRUE(fakes::eventually([&] { return delivered_events().size() == 3; }));
}

// A system that cannot keep windows out of sharing (X11): the page is told they show, whatever is
// stored or asked; switching hiding off warns about nothing, since nothing changes; the stored
// preference still follows the page, for a system where it can work.
TEST_F(ScreenTest, WhereHidingCannotWorkThePageIsToldTheWindowsShow) {
  desktop.capture_exclusion = false;
  // The stored preference says hidden while the command below answers false: the page gets the
  // state that really applies, not the stored wish.
  EXPECT_TRUE(app->state().preferences.get().hide_from_capture);
  EXPECT_EQ(call("main", service, "capture_hidden_get").value, false);
  struct Step {
    bool on;
    bool stored;
  };
  // The stored value starts as true, goes to false, back to true and is then repeated. The answer
  // to the page stays false throughout.
  for (const Step step : {Step{false, false}, Step{true, true}, Step{true, true}}) {
    const auto before = delivered_events().size();
    EXPECT_EQ(call("main", service, "capture_hidden_set", {{"on", step.on}}).value, false);
    EXPECT_EQ(prefs::load_prefs(folders).hide_from_capture, step.stored);
    EXPECT_EQ(call("main", service, "capture_hidden_get").value, false);
    EXPECT_TRUE(fakes::eventually([&] { return delivered_events().size() == before + 1; }));
    // The loop keeps the payload of the latest event. The variable starts as JSON null, which is
    // not equal to false, so a missing event cannot pass for the right one.
    Json payload;
    for (const auto& d : transport.deliveries())
      if (d.message.value("event", "") == "capture-hidden") payload = d.message["payload"];
    EXPECT_EQ(payload, false);
  }
  // The first step did switch the stored value off, which would have raised the question on a
  // system where hiding works.
  EXPECT_TRUE(dialogs.asked.empty());
}

TEST_F(ScreenTest, TheTrayPathAsksNothing) {
  // The question belongs to the page's command. This direct call applies the value at once, so
  // callers that need the person's agreement must obtain it beforehand.
  module().set_hidden_from_capture(false);
  EXPECT_TRUE(dialogs.asked.empty());
  EXPECT_FALSE(app->state().preferences.get().hide_from_capture);
}

TEST_F(ScreenTest, MalformedArgumentsAreRefused) {
  // The argument must be present and a real JSON boolean. The text "false", the number 0 and null
  // are not converted, since reading them as false would mean showing the windows.
  const Json bad[] = {Json::object(), {{"on", "false"}}, {{"on", 0}}, {{"on", nullptr}}};
  for (const Json& args : bad) {
    const auto result = call("main", service, "capture_hidden_set", args);
    EXPECT_FALSE(result.ok) << args.dump();
  }
  EXPECT_TRUE(dialogs.asked.empty());
  EXPECT_TRUE(app->state().preferences.get().hide_from_capture);
}

}  // namespace
}  // namespace talven::screen
