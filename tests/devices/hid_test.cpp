/*
 * Tests how USB HID scales are listed, opened and read, and how their failures are worded. Most
 * tests run on FakeHidApi, whose devices, start and open failures and reports are scripted;
 * list_hid_scales and open_hid_scale borrow it, while HidScales owns it. The last test uses the
 * system's hidraw devices instead, so it expects nothing about which ones are plugged in.
 */
#include "devices/linux/hid.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "devices/linux/fake_hid.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The page defaults to the scale usage page, so an entry that is not a scale has to pass another
// one, as the keyboards do with 0x01. In the entry itself the page comes before the serial.
HidDeviceEntry scale(std::string path, std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial,
                     std::optional<std::string> product = "Balanza X", std::uint16_t page = kHidScaleUsagePage) {
  return {std::move(path), vid, pid, page, std::move(serial), std::move(product)};
}

// Entries on another usage page are dropped, and those with equal vendor, product and listed
// serial are merged. A serial that is empty, longer than 64 characters, or holds a hyphen or a
// non-ASCII letter is listed as none, which is why b1 merges into b0. A missing product name
// becomes "Balanza USB". Nine entries therefore give six scales, in order of first appearance.
TEST(HidScales, ListsScalesByUsagePageWithTheirNamesAndSerials) {
  FakeHidApi api;
  api.set_devices({
      scale("kbd", 0x046d, 0xc31c, "K1", "Teclado", 0x01),
      scale("a0", 0x0eb8, 0xf000, "A1B2", "Mettler"),
      scale("a1", 0x0eb8, 0xf000, "A1B2", "Mettler"),  // second collection of the same scale
      scale("b0", 0x0eb8, 0xf000, std::nullopt, std::nullopt),
      scale("b1", 0x0eb8, 0xf000, "AB-12", ""),  // no valid serial: equal to b0's identity
      scale("c0", 0x1446, 0x6a73, std::string(65, 'A')),
      scale("c1", 0x1446, 0x6a73, std::string(64, 'A')),
      scale("d0", 0x1446, 0x6a74, "Ñ1"),
      scale("e0", 0x1446, 0x6a75, ""),
  });
  const std::vector<HidScaleInfo> expected = {
      {"Mettler", "A1B2", 0x0eb8, 0xf000},         {"Balanza USB", std::nullopt, 0x0eb8, 0xf000},
      {"Balanza X", std::nullopt, 0x1446, 0x6a73}, {"Balanza X", std::string(64, 'A'), 0x1446, 0x6a73},
      {"Balanza X", std::nullopt, 0x1446, 0x6a74}, {"Balanza X", std::nullopt, 0x1446, 0x6a75},
  };
  EXPECT_EQ(list_hid_scales(api), expected);
}

TEST(HidScales, LibraryThatCannotStartGivesNothingAndIsTriedAgain) {
  auto owned = std::make_unique<FakeHidApi>();
  // Taken before the move: ownership passes to HidScales but the object stays where it is, so the
  // reference is valid as long as scales lives.
  FakeHidApi& api = *owned;
  api.set_devices({scale("a", 0x0eb8, 0xf000, "A1")});
  api.fail_start(true);
  HidScales scales(std::move(owned));
  EXPECT_TRUE(scales.list().empty());
  EXPECT_EQ(scales.open(0x0eb8, 0xf000, std::nullopt).error(), "No se pudo usar USB HID en este equipo.");
  api.fail_start(false);
  EXPECT_EQ(scales.list().size(), 1u);
  EXPECT_TRUE(scales.open(0x0eb8, 0xf000, std::nullopt));
  // Two calls during the failure and two after it: list and open each enumerate anew, so a failed
  // start is not remembered.
  EXPECT_EQ(api.enumerate_count(), 4);
}

// Without a serial the first scale with the right numbers is opened. The keyboard comes earlier
// with the same numbers and even serial A1, but its usage page rules it out. Serials are compared
// with their case, so "a1" finds nothing although A1 is connected.
TEST(HidScales, OpensTheFirstMatchingScale) {
  FakeHidApi api;
  api.set_devices({
      scale("kbd", 0x0eb8, 0xf000, "A1", "Teclado", 0x01),
      scale("plain", 0x0eb8, 0xf000, std::nullopt),
      scale("hyphen", 0x0eb8, 0xf000, "AB-12"),
      scale("a1", 0x0eb8, 0xf000, "A1"),
  });
  struct Case {
    std::optional<std::string_view> serial;
    std::optional<std::string> path;  // nullopt: not connected
  };
  const Case cases[] = {
      {std::nullopt, "plain"}, {"A1", "a1"},
      {"AB-12", "hyphen"},  // asked for by an id, matched as the device reports it
      {"a1", std::nullopt},    {"B7", std::nullopt},
  };
  for (const Case& c : cases) {
    auto port = open_hid_scale(api, 0x0eb8, 0xf000, c.serial);
    if (c.path) {
      // The streamed text is evaluated only when the check fails, which is when port holds an
      // error.
      EXPECT_TRUE(port) << port.error();
      EXPECT_EQ(api.opened_paths().back(), *c.path);
    } else {
      EXPECT_EQ(port.error(), "La balanza USB no está conectada.");
    }
  }
  EXPECT_EQ(open_hid_scale(api, 0x0eb8, 0xf001, std::nullopt).error(), "La balanza USB no está conectada.");

  // The scale is now found but cannot be opened, so the reason given by the API is joined to a
  // fixed beginning instead of reporting it as not connected.
  api.fail_open("a1", "no hay permiso para usar el dispositivo.");
  EXPECT_EQ(open_hid_scale(api, 0x0eb8, 0xf000, "A1").error(),
            "No se pudo abrir la balanza USB: no hay permiso para usar el dispositivo.");
}

TEST(HidScales, PortReadsOneReportPerCall) {
  FakeHidApi api;
  api.set_devices({scale("a", 0x0eb8, 0xf000, std::nullopt)});
  // The second report is due after 150 ms. The first wait of 100 ms ends with 0, which means a
  // time-out and not a failure, and the next wait covers the remaining 50 ms. The scripted error
  // is then returned once.
  api.script_reads("a", {{.delay_ms = 0, .report = {0x03, 0x04, 0x02}, .error = {}},
                         {.delay_ms = 150, .report = {0x03, 0x02}, .error = {}},
                         {.delay_ms = 0, .report = {}, .error = "No se pudo leer la balanza USB."}});
  auto port = open_hid_scale(api, 0x0eb8, 0xf000, std::nullopt);
  ASSERT_TRUE(port);
  std::uint8_t buf[16];
  EXPECT_EQ((*port)->read_timeout(buf, 100ms), 3u);
  EXPECT_EQ(buf[1], 0x04);
  EXPECT_EQ((*port)->read_timeout(buf, 100ms), 0u);  // the next report is 150 ms away
  EXPECT_EQ((*port)->read_timeout(buf, 100ms), 2u);
  EXPECT_EQ((*port)->read_timeout(buf, 100ms).error(), "No se pudo leer la balanza USB.");
  EXPECT_EQ((*port)->read_timeout(buf, 100ms), 0u);  // nothing more comes

  const std::uint8_t command[] = {'W'};
  EXPECT_TRUE((*port)->write_all(command));
  (*port)->clear_input();
}

TEST(HidScales, ReadTimeOutIsWholeMillisecondsWithinIntRange) {
  // Fractions are cut off, so 1 s + 250 ms + 700 µs gives 1250. Thirty days are 2,592,000,000 ms,
  // more than an int holds, so the result is capped at its maximum. A negative time becomes 0;
  // calls such as poll would take a negative value as waiting without limit.
  const std::pair<std::chrono::nanoseconds, int> table[] = {
      {0ns, 0}, {1900us, 1}, {1s + 250ms + 700us, 1250}, {std::chrono::hours(24 * 30), 2'147'483'647}, {-5ms, 0},
  };
  for (const auto& [timeout, ms] : table) EXPECT_EQ(hid_timeout_ms(timeout), ms) << timeout.count();

  FakeHidApi api;
  api.set_devices({scale("a", 0x0eb8, 0xf000, std::nullopt)});
  auto port = open_hid_scale(api, 0x0eb8, 0xf000, std::nullopt);
  ASSERT_TRUE(port);
  std::uint8_t buf[16];
  EXPECT_EQ((*port)->read_timeout(buf, std::chrono::hours(24 * 30)), 0u);
  // The recorded value shows that the port passes the capped time on to the API.
  EXPECT_EQ(api.read_timeouts("a"), std::vector<int>{2'147'483'647});
}

TEST(HidScales, SendingToAScaleIsRefused) {
  EXPECT_EQ(send_raw_hid().error(), SendError::refused("Una balanza no imprime."));
}

// The library's own texts are English; the agent's are not.
TEST(HidScales, FailuresAreWordedInSpanish) {
  // An error number of 0 is reported as a disconnection here, just like ENODEV and EIO. A number
  // without a wording of its own is shown as a figure; EINVAL is 22 on Linux.
  const std::pair<int, std::string> reads[] = {
      {0, "La balanza USB se desconectó."},
      {ENODEV, "La balanza USB se desconectó."},
      {EIO, "La balanza USB se desconectó."},
      {EACCES, "No se pudo leer la balanza USB: no hay permiso para usar el dispositivo."},
      {EINVAL, "No se pudo leer la balanza USB: error del sistema 22."},
  };
  for (const auto& [err, text] : reads) EXPECT_EQ(hid_read_failure(err), text) << err;
  // These are sentence endings, written to follow a colon. Here 0 means an unknown error, not a
  // disconnection as it does for reads.
  const std::pair<int, std::string> opens[] = {
      {EACCES, "no hay permiso para usar el dispositivo."},
      {ENOENT, "el dispositivo ya no está conectado."},
      {EBUSY, "el dispositivo está en uso por otro programa."},
      {0, "error desconocido."},
      {EINVAL, "error del sistema 22."},
  };
  for (const auto& [err, text] : opens) EXPECT_EQ(hid_open_reason(err), text) << err;
}

TEST(HidrawApi, StartsAndEnumerates) {
  auto api = make_hidraw_api();
  const auto devices = api->enumerate();
  // Only success is required, not a count, so the test also passes on a machine with no HID
  // devices.
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(api->enumerate().has_value());  // a second listing reuses the started library
  EXPECT_FALSE(api->open_path("/nonexistent/hidraw99").has_value());
}

}  // namespace
}  // namespace kv
