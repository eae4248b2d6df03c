// How a spooler printer's send ends when cupsd's answer to the document is
// a refusal, is lost, or the transfer breaks: only a refusal proves that
// nothing prints.
#include <gtest/gtest.h>

#include "devices/fake_spooler.h"
#include "devices/linux/linux_backend.h"
#include "devices/loopback_printer.h"

namespace kv {
namespace {

using Document = test::FakeSpooler::Document;

TEST(SpoolerAnswers, DecideRefusedOrUnconfirmed) {
  const SendError refused = SendError::refused("Windows no aceptó el trabajo de impresión.");
  const SendError lost = SendError::unconfirmed("La impresora «Caja» no recibió el trabajo.");
  struct Case {
    const char* what;
    Document mode;
    std::optional<SendError> error;
    int cancels;  // a refused or broken document is cancelled
  };
  const Case cases[] = {
      {"taken", Document::Accept, std::nullopt, 0},
      {"IPP error after the whole document", Document::AnswerError, refused, 1},
      {"HTTP error after the whole document", Document::AnswerHttp403, refused, 1},
      {"answer lost", Document::DropAnswer, lost, 0},
      {"broken half-way", Document::BreakOff, lost, 1},
  };
  // Larger than the socket buffers, so that a break falls inside the transfer.
  const auto bytes = test::pattern_bytes(2 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeSpooler spooler(c.mode);
    LinuxBackend backend(LinuxBackendOptions{.cups_server = spooler.socket_path()});
    const auto sent = backend.send_raw(DeviceId{DeviceId::Win{"Caja"}}, bytes, "Kavri Factura");
    if (c.error) {
      EXPECT_EQ(sent, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(sent) << sent.error().text;
    }
    EXPECT_EQ(spooler.cancels(), c.cancels);
    if (c.mode != Document::BreakOff) {
      EXPECT_EQ(spooler.document_bytes(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace kv
