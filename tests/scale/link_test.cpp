// The scale link: its key, opening by device kind, the station's link slot,
// and the PRINT-key line splitter.
#include <gtest/gtest.h>

#include "devices/fake_backend.h"
#include "scale/scale_state.h"
#include "scale/test_bytes.h"

namespace kv {
namespace {

// Builds a role at 9600 7E1. Protocol and parity are parameters so that a test can change one part
// of the link key and keep the rest; an empty id stands for no scale chosen.
ScaleRole role(std::optional<std::string> id, ScaleProtocol protocol = ScaleProtocol::Toledo8217,
               Parity parity = Parity::Even) {
  ScaleRole r;
  r.device_id = std::move(id);
  r.protocol = protocol;
  r.baud = 9600;
  r.data_bits = 7;
  r.parity = parity;
  r.stop_bits = 1;
  return r;
}

// The key joins device, baud rate, framing and protocol, so a change in any of them gives a
// different key: 4800 baud, 7 bits, odd parity and 2 stop bits become 4800|7Odd2. HID roles carry
// the serial settings too, and a role without a device has no key.
TEST(ScaleLinkKey, Table) {
  ScaleRole continuous = role("com:COM3", ScaleProtocol::Continuous, Parity::None);
  continuous.data_bits = 8;
  ScaleRole odd = role("hid:0eb8:f000:A1", ScaleProtocol::Hid, Parity::Odd);
  odd.baud = 4800;
  odd.stop_bits = 2;
  const std::pair<ScaleRole, std::optional<std::string>> cases[] = {
      {role("com:COM3"), "com:COM3|9600|7Even1|toledo8217"},
      {continuous, "com:COM3|9600|8None1|continuous"},
      {role("com:COM3", ScaleProtocol::Continuous), "com:COM3|9600|7Even1|continuous"},
      {odd, "hid:0eb8:f000:A1|4800|7Odd2|hid"},
      {role("com:COM3", ScaleProtocol::CasPd2), "com:COM3|9600|7Even1|casPd2"},
      {role(std::nullopt), std::nullopt},
  };
  for (const auto& [r, key] : cases) EXPECT_EQ(scale_link_key(r), key);
}

TEST(OpenScaleLink, ByDeviceKind) {
  auto fake = std::make_shared<FakeBackend>();
  auto com = std::make_shared<FakePortScript>();
  auto hid = std::make_shared<FakePortScript>();
  fake->add_serial_port("COM3", com);
  fake->add_hid_scale(0x0eb8, 0xf000, "A1", hid);
  const auto not_configured = ScaleOpenError::not_configured();
  struct Case {
    std::optional<std::string> id;
    std::optional<ScaleOpenError> error;  // nullopt: opens
  };
  // An id without a serial number matches the scale registered as A1, but a different serial
  // number does not. A well-formed id whose device is absent is a device error, while ids of
  // another kind, com:LPT1 among them, count as not configured.
  const Case cases[] = {
      {"com:COM3", std::nullopt},
      {"hid:0eb8:f000:A1", std::nullopt},
      {"hid:0eb8:f000", std::nullopt},
      {"com:COM4", ScaleOpenError::device("No se pudo abrir COM4: No existe el puerto.")},
      {"hid:0eb8:f000:B2", ScaleOpenError::device("La balanza USB no está conectada.")},
      {"win:Caja", not_configured},
      {"net:192.168.1.50:9100", not_configured},
      {"com:LPT1", not_configured},
      {std::nullopt, not_configured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    auto link = open_scale_link(*fake, role(c.id, ScaleProtocol::Hid));  // the protocol is not checked
    if (c.error) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(link) << link.error().text;
    // The key comes from the role as requested, so an id given without a serial number stays
    // without it.
    EXPECT_EQ(link->key, scale_link_key(role(c.id, ScaleProtocol::Hid)));
    EXPECT_TRUE(link->line_buffer.empty());
    EXPECT_FALSE(link->last_print);
    EXPECT_TRUE(link->scale_port);
  }
  const auto opens = fake->serial_opens();
  // Only the first entry is checked, since the table also asks for COM4.
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0].first, "COM3");
  EXPECT_EQ(opens[0].second,
            (SerialSettings{.baud_rate = 9600, .data_bits = 7, .stop_bits = 1, .parity = Parity::Even}));
}

class LinkSlot : public ::testing::Test {
 protected:
  void SetUp() override { fake_->add_serial_port("COM3", port_); }

  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<FakePortScript> port_ = std::make_shared<FakePortScript>();
  // Members are initialised in the order they are declared, so fake_ has to stand above state_,
  // which is built from it.
  ScaleState state_{fake_};
};

TEST_F(LinkSlot, ReusedWhileTheKeyHoldsAndReopenedWhenItChanges) {
  // The guard is held for the whole test, because the links returned by use_scale_link live in the
  // slot it protects.
  auto guard = state_.link.lock();
  ASSERT_TRUE(guard);
  auto first = use_scale_link(**guard, *fake_, role("com:COM3"));
  ASSERT_TRUE(first);
  // Equal results mean the same link was handed back, and the open count shows that the port was
  // not opened again behind it.
  EXPECT_EQ(use_scale_link(**guard, *fake_, role("com:COM3")), first);
  EXPECT_EQ(port_->open_count(), 1);

  // Only the parity changes: the same port opens again with the new
  // settings, which works only because the old link let go of it first.
  auto second = use_scale_link(**guard, *fake_, role("com:COM3", ScaleProtocol::Toledo8217, Parity::Odd));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ((*second)->key, "com:COM3|9600|7Odd1|toledo8217");
  EXPECT_EQ(port_->open_count(), 2);
  EXPECT_TRUE(port_->is_open());
}

TEST_F(LinkSlot, AFailedOpenLeavesTheSlotEmpty) {
  auto guard = state_.link.lock();
  ASSERT_TRUE(use_scale_link(**guard, *fake_, role("com:COM3")));
  // Affects only later opens; the link opened above is still good. The next call changes the
  // protocol, and with it the key, so the old link is dropped before the open that fails.
  fake_->set_serial_open_failure("COM3", "El puerto está en uso.");
  const auto failed = use_scale_link(**guard, *fake_, role("com:COM3", ScaleProtocol::Continuous));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ScaleOpenError::device("No se pudo abrir COM3: El puerto está en uso."));
  // The old link is not put back after the failure, and its port is closed.
  EXPECT_FALSE(**guard);
  EXPECT_FALSE(port_->is_open());

  EXPECT_EQ(use_scale_link(**guard, *fake_, role("win:Caja")).error(), ScaleOpenError::not_configured());
  EXPECT_EQ(use_scale_link(**guard, *fake_, role(std::nullopt)).error(), ScaleOpenError::not_configured());
}

TEST_F(LinkSlot, ResetClosesThePortUnlessPoisoned) {
  {
    // The inner block releases the guard before reset_scale_link, which needs the slot for itself.
    auto guard = state_.link.lock();
    ASSERT_TRUE(use_scale_link(**guard, *fake_, role("com:COM3")));
  }
  reset_scale_link(state_);
  EXPECT_FALSE(port_->is_open());
  EXPECT_FALSE(**state_.link.lock());

  {
    auto guard = state_.link.lock();
    ASSERT_TRUE(use_scale_link(**guard, *fake_, role("com:COM3")));
  }
  state_.link.poison();
  EXPECT_FALSE(state_.link.lock());
  // With the slot poisoned, the reset returns without an error and leaves the link alone, so the
  // port stays open.
  reset_scale_link(state_);
  EXPECT_TRUE(port_->is_open());
}

TEST_F(LinkSlot, AHolderThatThrowsPoisonsTheSlot) {
  try {
    auto guard = state_.link.lock();
    ASSERT_TRUE(guard);
    // The guard is destroyed while the exception unwinds, and that poisons the slot. A guard that
    // leaves its scope normally does not, as the lock after the first reset above shows.
    throw std::runtime_error("fallo");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state_.link.lock());
}

TEST(TakeCompleteLines, Table) {
  struct Case {
    std::string buffer;
    std::vector<std::string> lines;
    std::string left;
  };
  // Either CR or LF ends a line, so CRLF yields an empty second line, and blank lines are dropped,
  // including one made of U+3000. Spaces around text are kept. A byte that is not valid UTF-8
  // becomes U+FFFD in a finished line, but the unfinished rest stays as raw bytes, because a
  // character cut in half may be completed by the next read.
  const Case cases[] = {
      {"12.5 kg\r\n13", {"12.5 kg"}, "13"},
      {"\r\n\r\n", {}, ""},
      {"12.5 kg", {}, "12.5 kg"},
      {"", {}, ""},
      {"a\rb\nc\r\n", {"a", "b", "c"}, ""},
      {" 1 kg \r\n \t \r\n2 kg\n3", {" 1 kg ", "2 kg"}, "3"},
      {"\xff"
       "1 kg\r\xe2\x82",
       {"\xef\xbf\xbd"
        "1 kg"},
       "\xe2\x82"},
      {"\u3000\r\nx", {}, "x"},
  };
  for (const auto& c : cases) {
    // The call shortens the buffer in place, so each case works on a copy, and what remains is
    // compared afterwards.
    auto buffer = test::bytes(c.buffer);
    EXPECT_EQ(take_complete_lines(buffer), c.lines) << c.buffer;
    EXPECT_EQ(buffer, test::bytes(c.left)) << c.buffer;
  }
}

}  // namespace
}  // namespace kv
