/*
 * Checks how CUPS printer and job states become status bits, which names can be queues, and how
 * the user's default printer is found. Printer states are judged end to end:
 * cups_printer_status_bits makes the bits and printer_problem turns them into the Spanish text
 * that the table compares. Job bits are compared directly. The default-printer tests hand
 * user_default_printer a lookup function in place of the process environment, with HOME set to a
 * fresh temporary directory, so they need neither real variables nor a real home.
 */
#include "devices/linux/cups_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "devices/linux/cups_client.h"
#include "devices/linux/cups_default.h"
#include "devices/linux/linux_backend.h"
#include "devices/printer_status_bits.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// The first four fields are the arguments of cups_printer_status_bits. Comparing the text rather
// than the bits pins down which problem wins when several apply, not which bits were set.
struct StateCase {
  int state;
  bool accepting;
  std::vector<std::string> reasons;
  std::string message;
  const char* problem;  // printer_problem's text; "" = no problem
};

class CupsPrinterState : public ::testing::TestWithParam<StateCase> {};

// The second argument of printer_problem stays at 0, so rows can differ only through the bits made
// from their state.
TEST_P(CupsPrinterState, ClassifiesLikeTheSpooler) {
  const auto& c = GetParam();
  const auto bits = cups_printer_status_bits(c.state, c.accepting, c.reasons, c.message);
  EXPECT_EQ(printer_problem(bits, 0).text, c.problem);
}

const char* const kOffline = "La impresora está fuera de línea.";
const char* const kPaper = "La impresora no tiene papel.";

// Suffixes count differently by keyword: media-empty-report raises nothing while media-empty-error
// means no paper, yet offline-report still means offline and media-jam-warning still means a jam.
// In these rows a message matters only while the printer is processing: an idle printer that "is
// not responding" has no problem, a processing one with the Spanish equivalent is offline. Low
// toner is no problem, but a reason without a text of its own, such as "other", gives the general
// error. When causes compete, both offline and no paper win over paused.
INSTANTIATE_TEST_SUITE_P(
    States, CupsPrinterState,
    ::testing::Values(
        StateCase{kIppPrinterIdle, true, {"none"}, "", ""},
        StateCase{kIppPrinterIdle, false, {"none"}, "", kOffline},
        StateCase{kIppPrinterProcessing, true, {"offline-report"}, "The printer is not connected.", kOffline},
        StateCase{kIppPrinterIdle, true, {"offline-report"}, "", kOffline},
        StateCase{kIppPrinterIdle, true, {"shutdown-report"}, "", kOffline},
        StateCase{kIppPrinterIdle, true, {"timed-out-error"}, "", kOffline},
        StateCase{kIppPrinterIdle, true, {"media-empty-report", "toner-low-report"}, "", ""},
        StateCase{kIppPrinterProcessing, true, {"none"}, "La impresora no está conectada.", kOffline},
        StateCase{kIppPrinterIdle, true, {"offline"}, "", kOffline},
        StateCase{kIppPrinterIdle, true, {"media-empty-error"}, "", kPaper},
        StateCase{kIppPrinterIdle, true, {"media-needed"}, "", kPaper},
        StateCase{kIppPrinterStopped, true, {"paused", "media-empty"}, "", kPaper},
        StateCase{kIppPrinterIdle, true, {"media-jam-warning"}, "", "El papel está trabado."},
        StateCase{kIppPrinterIdle, true, {"cover-open"}, "", "La tapa de la impresora está abierta."},
        StateCase{kIppPrinterIdle, true, {"door-open-error"}, "", "La tapa de la impresora está abierta."},
        StateCase{kIppPrinterStopped, true, {"paused"}, "", "La impresora está en pausa en Windows."},
        StateCase{kIppPrinterIdle, true, {"fuser-over-temp-error"}, "", "La impresora tiene un error."},
        StateCase{kIppPrinterIdle, true, {"other"}, "", "La impresora tiene un error."},
        StateCase{kIppPrinterIdle, true, {"toner-low-warning", "cups-waiting-for-job-completed"}, "", ""},
        StateCase{kIppPrinterProcessing,
                  true,
                  {"connecting-to-device"},
                  "The printer is unreachable at this time.",
                  kOffline},
        StateCase{kIppPrinterProcessing, true, {"none"}, "La impresora no responde.", kOffline},
        StateCase{kIppPrinterIdle, true, {"none"}, "The printer is not responding.", ""},
        StateCase{kIppPrinterProcessing, true, {"none"}, "Sending data to printer.", ""},
        StateCase{kIppPrinterStopped, false, {"paused"}, "", kOffline}));

// A plain waiting job has no bits, so 0 means pending, and job-incoming leaves it so. Reasons
// refine the state: printer-stopped turns a pending job into a paused one, document-format-error
// turns it into an error, and processing-to-stop-point adds the deleting bit to the printing bit
// instead of replacing it.
TEST(CupsJobState, BitsForTheQueueView) {
  const std::vector<std::string> none;
  EXPECT_EQ(cups_job_status_bits(kIppJobPending, none, false), 0u);
  EXPECT_EQ(cups_job_status_bits(kIppJobPending, std::vector<std::string>{"job-incoming"}, false), 0u);
  EXPECT_EQ(cups_job_status_bits(kIppJobHeld, std::vector<std::string>{"job-hold-until-specified"}, false),
            kJobStatusPaused);
  EXPECT_EQ(cups_job_status_bits(kIppJobPending, std::vector<std::string>{"printer-stopped"}, false),
            kJobStatusPaused);
  EXPECT_EQ(cups_job_status_bits(kIppJobProcessing, std::vector<std::string>{"job-printing"}, false),
            kJobStatusPrinting);
  EXPECT_EQ(cups_job_status_bits(kIppJobProcessing, std::vector<std::string>{"processing-to-stop-point"}, false),
            kJobStatusPrinting | kJobStatusDeleting);
  EXPECT_EQ(cups_job_status_bits(kIppJobStopped, none, false), kJobStatusPaused);
  // With the last argument true a pending job becomes paused, but a job already processing keeps
  // only its printing bit.
  EXPECT_EQ(cups_job_status_bits(kIppJobPending, none, true), kJobStatusPaused);
  EXPECT_EQ(cups_job_status_bits(kIppJobProcessing, none, true), kJobStatusPrinting);
  EXPECT_EQ(cups_job_status_bits(kIppJobCompleted, none, false), kJobStatusPrinted | kJobStatusComplete);
  EXPECT_EQ(cups_job_status_bits(kIppJobAborted, none, false), kJobStatusError);
  EXPECT_EQ(cups_job_status_bits(kIppJobPending, std::vector<std::string>{"document-format-error"}, false),
            kJobStatusError);
}

// Refused are the empty name, spaces, control characters including DEL, both slashes and the hash
// sign. Other punctuation and UTF-8 letters pass.
TEST(CupsQueueName, EverythingCupsdTakesExceptWhatCanNeverBeAQueue) {
  for (const char* ok :
       {"Recibos", "TM-T20_II", "a", "x@y", "EPSON%20", "Térmica", "a,b", "a?b", "a'b", "a\"b"}) {
    EXPECT_TRUE(is_cups_queue_name(ok)) << ok;
  }
  // Both sides of the length limit: 127 characters pass, 128 do not.
  const std::string long_ok(127, 'a'), too_long(128, 'a');
  EXPECT_TRUE(is_cups_queue_name(long_ok));
  EXPECT_FALSE(is_cups_queue_name(too_long));
  for (const char* bad : {"", "EPSON TM", "a\tb", "a/b", "\\\\srv\\x", "a\\b", "a#b", "a\x7f", "a\nb", "\x01"}) {
    EXPECT_FALSE(is_cups_queue_name(bad)) << bad;
  }
  // The installed check follows the same rule, without asking cupsd.
  LinuxBackend backend(LinuxBackendOptions{.cups_server = "/nonexistent/cups.sock"});
  // True although the configured socket does not exist: the answer means that the name could be a
  // queue, not that such a queue was found.
  EXPECT_TRUE(backend.is_printer_installed("NoExiste"));
  EXPECT_FALSE(backend.is_printer_installed("\\\\srv\\TM"));
  // The error is the not-installed refusal and not a connection failure, so the name rule decides
  // before the unreachable server matters. The Win kind of id carries the queue name on Linux too.
  EXPECT_EQ(backend.send_raw(DeviceId{DeviceId::Win{"a/b"}}, {}, "x"),
            std::unexpected(SendError::refused("Esa impresora no está instalada en esta PC.")));
}

// The sources are tried in the order LPDEST, PRINTER, then .cups/lpoptions under HOME, and one
// that yields no name falls through to the next. A name is cut at its slash: "Cocina/dos" gives
// Cocina, while "/copia" leaves nothing and so falls through to the file's Caja. PRINTER set to
// "lp" counts as unset.
TEST(UserDefaultPrinter, EnvironmentThenLpoptions) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> lpoptions;  // none: no file
    std::optional<std::string> expected;   // none: the server's default applies
  };
  // Only the third line may count: Dest does not name a default and the second line is a comment.
  // Cutting the instance after the slash and the options leaves Caja.
  const std::string file =
      "Dest Oficina sides=one-sided\n# Default Comentada\nDefault Caja/copia sides=one-sided\n";
  // The keyword matches in any letter case and the last match wins, hence Última. "Defaults" is
  // another word and does not match.
  const Case cases[] = {
      {.env = {}, .lpoptions = std::nullopt, .expected = std::nullopt},
      {.env = {{"LPDEST", "Cocina"}, {"PRINTER", "Barra"}}, .lpoptions = file, .expected = "Cocina"},
      {.env = {{"LPDEST", "Cocina/dos"}}, .lpoptions = std::nullopt, .expected = "Cocina"},
      {.env = {{"LPDEST", ""}, {"PRINTER", "Barra"}}, .lpoptions = file, .expected = "Barra"},
      {.env = {{"PRINTER", "lp"}}, .lpoptions = file, .expected = "Caja"},
      {.env = {{"LPDEST", "/copia"}}, .lpoptions = file, .expected = "Caja"},
      {.env = {}, .lpoptions = file, .expected = "Caja"},
      {.env = {}, .lpoptions = "default Térmica\nDEFAULT Última\n", .expected = "Última"},
      {.env = {}, .lpoptions = "Dest Oficina\nDefaults x\n", .expected = std::nullopt},
      {.env = {{"PRINTER", "lp"}}, .lpoptions = std::nullopt, .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    // A new home for each case keeps one case's lpoptions from being read by the next.
    test::TempDir home;
    if (c.lpoptions) {
      std::filesystem::create_directories(home / ".cups");
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before user_default_printer reads it.
      std::ofstream(home / ".cups" / "lpoptions") << *c.lpoptions;
    }
    auto env = c.env;
    env["HOME"] = home.path().string();
    // An unset variable gives nullopt and one set to nothing gives an empty string, so the row
    // with an empty LPDEST really tests the empty value.
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(user_default_printer(lookup), c.expected) << c.lpoptions.value_or("(no file)");
  }
}

// A FIFO must not hang the listing, nor a link to a device exhaust memory.
TEST(UserDefaultPrinter, OnlyARegularLpoptionsIsRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // end of file, so an unguarded read of either would not return. The expected nullopt is the same
  // result as for a missing file.
  for (const bool fifo : {true, false}) {
    test::TempDir home;
    std::filesystem::create_directories(home / ".cups");
    const auto path = home / ".cups" / "lpoptions";
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    const std::string dir = home.path().string();
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
      // The view makes the comparison look at the characters; comparing name directly with the
      // literal would compare pointers.
      if (std::string_view(name) == "HOME") return dir;
      return std::nullopt;
    };
    EXPECT_EQ(user_default_printer(lookup), std::nullopt) << fifo;
  }
}

}  // namespace
}  // namespace kv
