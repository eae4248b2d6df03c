// The real kavri-veveruv on its fixed ports, each test in a network
// namespace of its own so that the ports are free and nothing leaves it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/config_file.h"
#include "e2e/station_program.h"
#include "server/http_client.h"
#include "server/port_holder.h"
#include "server/webcrypto.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

using Program = StationProgram;

// The port in the Host header is chosen apart from the port connected to, so a test can reach one
// port while naming another.
std::string hello(std::uint16_t host_port) {
  return request_text("GET", "/v1/hello", {{"Host", "127.0.0.1:" + std::to_string(host_port)}});
}

// The holder must own 17321 before the program starts; the program then passes over it and listens
// on 17322.
TEST(ProgramTest, FirstPortHeldGivesTheSecond) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  TempDir home;
  PortHolder holder(home / "other-program", {17321});
  // A failed holder reports no ports. Stopping here keeps the test from going on with 17321 free,
  // where the wait below could not succeed.
  ASSERT_EQ(holder.ports(), std::vector<std::uint16_t>{17321});
  Program program(home.path());
  ASSERT_TRUE(program.wait_for("[kavri_veveruv_lib::app][info] Kavri Veveruv escucha en 127.0.0.1:17322\n"))
      << program.output();
  const auto reply = http_exchange(17322, hello(17322));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(reply->body)["port"], 17322);
  // Connected to 17322 but naming 17321: the accepted Host follows the port really bound, not the
  // first of the range, hence 421.
  const auto first_port_host = http_exchange(17322, hello(17321));
  ASSERT_TRUE(first_port_host);
  EXPECT_EQ(first_port_host->status, 421);
}

TEST(ProgramTest, AllPortsBusyNamesTheHolderOfTheFirst) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  TempDir home;
  // Two holders with different names show that the message reports the one on the first port. The
  // quote in this name checks escaping: a"b on disk is logged as a\"b.
  PortHolder first(home / "a\"b", {17321});
  PortHolder others(home / "other-program", {17322, 17323});
  ASSERT_EQ(first.ports().size() + others.ports().size(), 3u);
  Program program(home.path());
  // The escapes are UTF-8 for an en dash and an accented a. The literal is split after \x93
  // because a hex escape takes in every hex digit that follows, and would swallow 17323.
  ASSERT_TRUE(
      program.wait_for("[kavri_veveruv_lib::app][error] los puertos 17321\xE2\x80\x93"
                       "17323 est\xC3\xA1n ocupados (Some(\"a\\\"b\"))\n"))
      << program.output();
  // The error line alone does not show that the process survives. The pause gives an exit time to
  // happen before running() is asked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(program.running());  // jobs and devices go on without the API
}

TEST(ProgramTest, RestartRightAfterServingBindsTheFirstPortAgain) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  TempDir home;
  const std::string listening = "Kavri Veveruv escucha en 127.0.0.1:17321\n";
  {
    Program program(home.path());
    ASSERT_TRUE(program.wait_for(listening)) << program.output();
    HttpConnection browser(17321);
    ASSERT_TRUE(browser.send(hello(17321)));
    ASSERT_TRUE(browser.read_reply());
    // When the server side closes first, TCP can keep the old connection on port 17321 for a
    // while. A plain bind would then fail, and the new run would not announce 17321.
    program.stop();  // with the browser's connection still open
  }
  // The first run announced the same text, so a leftover line must not satisfy the wait below.
  std::filesystem::remove(home / "out.txt");
  Program again(home.path());
  EXPECT_TRUE(again.wait_for(listening)) << again.output();
}

TEST(ProgramTest, PairedPageReadsTheStatus) {
  KV_RUN_IN_OWN_NETWORK_NAMESPACE();
  TempDir home;
  const Signed key = webcrypto_sign({});
  Config c = default_config();
  // Writing the key into the configuration replaces the pairing step. Its id and origin must equal
  // the X-Veveruv-Key-Id and Origin headers sent below.
  c.paired_keys.push_back(
      PairedKey{"page-key-0123456789abc", key.public_key, "https://caja.kavri.app", "t1", "Tienda", "Caja 1", 1});
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before the program starts.
  std::filesystem::create_directories(home / "Kavri Veveruv");
  std::ofstream(home / "Kavri Veveruv" / "config.json") << write_config_json(c);
  Program program(home.path());
  ASSERT_TRUE(program.wait_for("escucha en 127.0.0.1:17321")) << program.output();

  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string nonce = "q83vEjRWeJq83vEjRWeJqw";
  // The same ts and nonce strings go into the signature and the headers; a difference would break
  // the match. The last signed field is empty, like this request's body.
  const Signed s = webcrypto_sign({{"GET", "/v1/status", ts, nonce, ""}}, key.private_key);
  ASSERT_EQ(s.signatures.size(), 1u);
  const std::string request = request_text("GET", "/v1/status",
                                           {{"Host", "127.0.0.1:17321"},
                                            {"Origin", "https://caja.kavri.app"},
                                            {"X-Kavri-Veveruv", "1"},
                                            {"X-Veveruv-Key-Id", "page-key-0123456789abc"},
                                            {"X-Veveruv-Ts", ts},
                                            {"X-Veveruv-Nonce", nonce},
                                            {"X-Veveruv-Sig", s.signatures[0]}});
  const auto status = http_exchange(17321, request);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(status->header("access-control-allow-origin"), "https://caja.kavri.app");
  EXPECT_EQ(Json::parse(status->body)["roles"]["receipt"]["state"], "unassigned");
  // The identical bytes again: key, signature and time have not changed, so only the remembered
  // nonce can turn this one down.
  const auto replay = http_exchange(17321, request);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->code(), "VEVERUV_REPLAY");
}

}  // namespace
}  // namespace kv::test
