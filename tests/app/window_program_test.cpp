// The real program under a private desktop (Xvfb, no window manager): its
// window "main" as the X server sees it, and a screenshot of its page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "e2e/desktop_session.h"
#include "e2e/x11_probe.h"
#include "print/png_fixture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::uint32_t kBrandBlue = 0x0a5cff;
constexpr std::uint32_t kWhite = 0xffffff;

// Counts exact matches of the colour, so a blended edge pixel of the logo adds nothing. The
// comparison is evaluated before the +=, adding 1 or 0.
std::size_t count_pixels(const test::RgbImage& image, std::uint32_t colour) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) n += image.pixel(x, y) == colour;
  }
  return n;
}

void save_png(const test::RgbImage& image, const std::filesystem::path& path) {
  const std::string png = test::encode_png(
      {.width = image.width, .height = image.height, .color_type = SPNG_COLOR_TYPE_TRUECOLOR, .data = image.rgb});
  std::ofstream(path, std::ios::binary) << png;
}

TEST(ProgramWindow, ShowsTheMainWindowWithItsPage) {
  std::string why;
  auto desktop = test::DesktopSession::start(why);
  ASSERT_TRUE(desktop) << why;
  auto env = desktop->environment();
  // The machine's own cupsd is never asked.
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  const auto log = desktop->root() / "program.log";
  test::Child program = test::Child::spawn(
      test::in_own_network({std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv"}), env, log);
  ASSERT_TRUE(program);

  test::X11Probe x(desktop->display());
  ASSERT_TRUE(x);
  std::optional<Window> window;
  // Deadlines for a loaded machine, where a dozen browsers start at once.
  ASSERT_TRUE(eventually(60s, [&] {
    window = x.find_toplevel("Kavri Veveruv");
    return window && x.viewable(*window);
  })) << test::read_text(log);

  EXPECT_EQ(x.size(*window), std::pair(440, 640));
  // Centred on the 1280 × 800 screen of the test display.
  EXPECT_EQ(x.position(*window), std::pair((1280 - 440) / 2, (800 - 640) / 2));
  EXPECT_EQ(x.min_size(*window), std::pair(380, 520));
  const auto state = x.net_wm_state(*window);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_PAGER"), state.end());
  EXPECT_EQ(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  using Size = std::pair<unsigned long, unsigned long>;
  EXPECT_EQ(x.icon_sizes(*window), (std::vector<Size>{{32, 32}, {128, 128}, {256, 256}}));

  // The page draws the brand: its blue logo on the white page. A frame
  // caught while the page still paints is not the page yet.
  std::optional<test::RgbImage> shot;
  const bool drawn = eventually(60s, [&] {
    shot = x.capture(*window);
    return shot && count_pixels(*shot, kBrandBlue) > 1000 && shot->pixel(5, 5) == kWhite &&
           shot->pixel(434, 634) == kWhite;
  });
  ASSERT_TRUE(shot);
  save_png(*shot, std::filesystem::path(KV_BINARY_DIR) / "main-window.png");
  EXPECT_TRUE(drawn) << test::read_text(log);
  EXPECT_EQ(shot->pixel(5, 5), kWhite);
  EXPECT_EQ(shot->pixel(434, 634), kWhite);
  EXPECT_GT(count_pixels(*shot, kWhite), 440u * 640u / 2);

  // It ends on SIGTERM by itself, given a loaded machine's time to.
  ::kill(program.pid(), SIGTERM);
  const auto status = program.wait_for(60s);
  ASSERT_TRUE(status) << test::read_text(log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::read_text(log);
}

// Without a display the program cannot start: it says so, builds no
// station and ends with 101.
TEST(ProgramWindow, WithoutADisplayItCannotStart) {
  std::string why;
  auto desktop = test::DesktopSession::start(why);
  ASSERT_TRUE(desktop) << why;
  auto env = desktop->environment();
  env.erase("DISPLAY");
  env["CUPS_SERVER"] = (desktop->root() / "no-cups.sock").string();
  const auto log = desktop->root() / "program.log";
  test::Child program = test::Child::spawn(
      test::in_own_network({std::string(KV_BINARY_DIR) + "/src/app/kavri-veveruv"}), env, log);
  ASSERT_TRUE(program);
  const auto status = program.wait_for(20s);
  ASSERT_TRUE(status) << test::read_text(log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status;
  const std::string out = test::read_text(log);
  EXPECT_NE(out.find("\nno se pudo iniciar Kavri Veveruv: cannot open display\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(desktop->home() / ".local/share/Kavri Veveruv"));
}

}  // namespace
}  // namespace kv
