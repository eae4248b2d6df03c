// The scale routes through the real server on loopback, signed by WebCrypto,
// over the fake backend's ports and the fake clock.
#include <gtest/gtest.h>

#include "config/config_api.h"
#include "scale/protocols.h"
#include "server/server_fixture.h"

namespace kv::test {
namespace {

// Drives the scale routes from configuration through a scripted serial port to the exact JSON of
// the reply. The helpers assign a scale, script its port and send one signed request, and the
// tests change the fake backend between requests to move from one outcome to the next. Setting
// `v_->scale.detecting` directly stands in for a search in progress. Times come from the fake
// clock, so they can be compared exactly.
class ScaleRoutesTest : public ServerFixture {
 protected:
  // A failed signing or exchange becomes a default reply, so tests can read status and body
  // without unwrapping an optional.
  HttpReply send(SignedRequest request) {
    auto texts = sign_all({std::move(request)});
    if (texts.empty()) return {};
    return exchange(texts[0]).value_or(HttpReply{});
  }
  HttpReply read() { return send({.method = "GET", .path = "/v1/scale/read"}); }
  HttpReply listen(std::string body) {
    return send({.method = "POST", .path = "/v1/scale/listen", .body = std::move(body)});
  }

  // Returns void because ASSERT_TRUE needs it. A failure leaves only this helper, and the calling
  // test goes on.
  void assign_scale(std::string id, ScaleProtocol protocol) {
    ASSERT_TRUE(change_config(v_->config, [&](Config& c) {
      c.roles.scale.device_id = id;
      c.roles.scale.protocol = protocol;
      c.roles.scale.data_bits = 8;
      c.roles.scale.parity = Parity::None;
    }));
  }
  // A command-P scale on the port that answers every "P" with the line.
  std::shared_ptr<FakePortScript> command_p_port(std::string name, std::string line) {
    auto port = std::make_shared<FakePortScript>();
    // The line is captured by value because the port keeps the responder after this helper
    // returns. An empty write, or one starting with another byte, gets no answer.
    port->set_responder([line](std::span<const std::uint8_t> sent) {
      if (sent.empty() || sent[0] != kCommandPRequest) return std::vector<std::uint8_t>{};
      const std::string text = line + "\r\n";
      return std::vector<std::uint8_t>(text.begin(), text.end());
    });
    fake_->add_serial_port(name, port);
    return port;
  }
};

// The steps build on each other on one station: no scale, a port that fails to open, a working
// port, then a search in progress.
TEST_F(ScaleRoutesTest, ReadAnswersTheWeightOrTheScaleError) {
  EXPECT_EQ(read().body,
            R"({"code":"SCALE_NOT_CONFIGURED","message":"No hay balanza configurada en Kavri Veveruv."})");

  assign_scale("com:COM3", ScaleProtocol::CommandP);
  fake_->set_serial_open_failure("COM3", "El puerto está en uso.");
  const HttpReply offline = read();
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body,
            R"({"code":"SCALE_OFFLINE","details":{"reason":"No se pudo abrir COM3: El puerto está en uso."},)"
            R"("message":"La balanza no está conectada."})");

  // The failure is stored by port name, so it has to be cleared before the scripted port can be
  // opened.
  fake_->set_serial_open_failure("COM3", std::nullopt);
  // Spaces after the sign are accepted, and 1.23456 is rounded to three decimals, 1.235, in the
  // reply.
  command_p_port("COM3", "ST,GS,+  1.23456kg");
  const HttpReply weight = read();
  EXPECT_EQ(weight.status, 200);
  EXPECT_EQ(weight.header("Content-Type"), "application/json");
  // `at` is compared with the clock read after the reply, which works only as long as the fake
  // clock has not moved since the weight was taken.
  EXPECT_EQ(weight.body, R"({"at":)" + std::to_string(clock_->now_unix_ms()) +
                             R"(,"mode":"live","stable":true,"unit":"kg","weight":1.235})");

  // The port would still answer, yet the reply is 409: a running search comes before the reading.
  v_->scale.detecting = true;
  const HttpReply busy = read();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body,
            R"({"code":"SCALE_BUSY","message":"Kavri Veveruv está buscando la balanza. Espera a que termine."})");
}

TEST_F(ScaleRoutesTest, APrintKeyScaleIsWaitedForBriefly) {
  // A script without a responder stays silent, like a scale whose key nobody has pressed. That is
  // a 200 with `waiting`, not an error.
  fake_->add_serial_port("COM4", std::make_shared<FakePortScript>());
  assign_scale("com:COM4", ScaleProtocol::PrintKey);
  const auto start = clock_->now_mono();
  const HttpReply r = read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"at":null,"mode":"printKey","waiting":true})");
  // The wait is spent on the fake clock, so it can be checked as exactly 150 ms.
  EXPECT_EQ(clock_->now_mono() - start, std::chrono::milliseconds(150));
}

// Whatever the body, the search runs; what it finds is offered, not
// assigned.
TEST_F(ScaleRoutesTest, DetectOffersWhatItFindsAndChangesNoSetting) {
  // COM1 belongs to the receipt role, which keeps it out of both lists in the answer.
  ASSERT_TRUE(change_config(v_->config, [](Config& c) { c.roles.receipt.device_id = "com:COM1"; }));
  fake_->set_serial_ports(
      {{"COM1", "/dev/ttyS0", {}, {}}, {"COM2", "/dev/ttyS1", {}, {}}, {"COM3", "/dev/ttyUSB0", 0x0403, 0x6001}});
  // COM3 answers and lands in `found`; COM2 stays silent and is only a candidate. The responder
  // sees bytes, not line settings, so the baud, data bits and parity in the answer come from the
  // search.
  command_p_port("COM3", "ST,GS,+  0.750kg");
  fake_->add_serial_port("COM2", std::make_shared<FakePortScript>());
  const Config before = v_->config.snapshot();
  const HttpReply r = send({.method = "POST", .path = "/v1/scale/detect", .body = "{{{"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"candidates":[{"deviceId":"com:COM2"}],"found":[{"baud":9600,"dataBits":7,"deviceId":"com:COM3",)"
            R"("parity":"even","protocol":"commandP","sample":"0.750 kg","stopBits":1}]})");
  EXPECT_EQ(v_->config.snapshot(), before);

  v_->scale.detecting = true;
  EXPECT_EQ(send({.method = "POST", .path = "/v1/scale/detect"}).status, 409);
}

TEST_F(ScaleRoutesTest, ListenReadsItsBodyStrictlyFirst) {
  fake_->add_serial_port("COM3", std::make_shared<FakePortScript>());
  fake_->set_serial_ports({{"COM3", "/dev/ttyS2", {}, {}}});
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body, or the start of an INVALID_BODY reason
  };
  const std::string nothing = R"({"found":[],"garbled":[]})";
  // The body may be an object or an array in field order, and a null `deviceId` counts as absent.
  // Well-formed values that break a rule, such as 45 seconds, give INVALID_FIELD with the field's
  // name. Values of the wrong kind, such as -1 or 1.5, give INVALID_BODY with a reason.
  const Case cases[] = {
      {R"({"seconds":1})", 200, nothing},
      {R"({"seconds":1,"deviceId":null})", 200, nothing},
      {R"([1,"com:COM3"])", 200, nothing},
      {R"({"seconds":45})", 400,
       R"({"code":"INVALID_FIELD","details":{"field":"seconds"},"message":"Se escucha entre 1 y 30 segundos."})"},
      {R"({"seconds":1,"deviceId":"win:Caja"})", 400,
       R"({"code":"INVALID_FIELD","details":{"field":"deviceId"},"message":"Ese no es un puerto serie (COM)."})"},
      {R"({"seconds":5,"extra":1})", 400, "unknown field `extra`"},
      {R"({"seconds":-1})", 400, "invalid value"},
      {R"({"seconds":1.5})", 400, "invalid type"},
      {R"({"seconds":1,"seconds":2})", 400, "duplicate field `seconds`"},
      {R"({"deviceId":5})", 400, "invalid type"},
      {"", 400, "EOF while parsing a value"},
      {R"({"seconds":1} x)", 400, "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Accepted cases may open ports, so the count is taken afresh before each request.
    const std::size_t opens = fake_->serial_opens().size();
    const HttpReply r = listen(c.body);
    EXPECT_EQ(r.status, c.status);
    // An answer starting with a brace is compared whole; otherwise it is only the start of the
    // reason, whose remaining text is left open.
    if (c.answer.starts_with('{')) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      const Json body = Json::parse(r.body, nullptr, false);
      EXPECT_EQ(body.value("code", ""), "INVALID_BODY");
      EXPECT_EQ(body.value("message", ""), "Faltan datos o hay datos inválidos en la petición.");
      EXPECT_TRUE(body["details"]["reason"].get<std::string>().starts_with(c.answer)) << r.body;
    }
    if (c.status != 200) {
      EXPECT_EQ(fake_->serial_opens().size(), opens);  // no port touched
    }
  }
  v_->scale.detecting = true;
  // With a search in progress, a body that has neither field gets 409 and not 400.
  EXPECT_EQ(listen("{}").status, 409);
}

}  // namespace
}  // namespace kv::test
