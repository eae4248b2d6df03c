/*
 * Checks how printer_problem turns a printer's status and attribute bits into one problem, with a
 * kind and a Spanish message. Each table row is one call, and rows with two status bits set show
 * which problem is reported.
 */
#include <gtest/gtest.h>

#include "devices/printer_status_bits.h"

namespace kv {
namespace {

// The inputs come first and then the expected result; a row without a problem expects an empty
// text.
struct ProblemCase {
  std::uint32_t status;
  std::uint32_t attributes;
  PrinterProblem::Kind kind;
  const char* text;
};

class PrinterProblemTable : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(PrinterProblemTable, FirstMatchWins) {
  const auto& c = GetParam();
  const PrinterProblem p = printer_problem(c.status, c.attributes);
  EXPECT_EQ(p.kind, c.kind);
  EXPECT_EQ(p.text, c.text);
}

constexpr auto kNone = PrinterProblem::Kind::None;
constexpr auto kOff = PrinterProblem::Kind::Offline;
constexpr auto kFault = PrinterProblem::Kind::Fault;

// The paired bits fix the priority: offline beats paper out, paper out beats paused, a jam beats
// an open door, an open door beats paused, and paused beats a general error. Reordering the checks
// in printer_problem would change the message for these rows. The work-offline attribute is enough
// by itself, with a status of 0.
INSTANTIATE_TEST_SUITE_P(
    Bits, PrinterProblemTable,
    ::testing::Values(
        ProblemCase{0, 0, kNone, ""},
        ProblemCase{0, kPrinterAttributeWorkOffline, kOff, "La impresora está fuera de línea."},
        ProblemCase{kPrinterStatusOffline | kPrinterStatusPaperOut, 0, kOff, "La impresora está fuera de línea."},
        ProblemCase{kPrinterStatusNotAvailable, 0, kOff, "La impresora está fuera de línea."},
        ProblemCase{kPrinterStatusServerUnknown, 0, kOff, "La impresora está fuera de línea."},
        ProblemCase{kPrinterStatusPaused | kPrinterStatusPaperOut, 0, kFault, "La impresora no tiene papel."},
        ProblemCase{kPrinterStatusPaperJam | kPrinterStatusDoorOpen, 0, kFault, "El papel está trabado."},
        ProblemCase{kPrinterStatusDoorOpen | kPrinterStatusPaused, 0, kFault,
                    "La tapa de la impresora está abierta."},
        ProblemCase{kPrinterStatusPaused | kPrinterStatusError, 0, kFault,
                    "La impresora está en pausa en Windows."},
        ProblemCase{kPrinterStatusError, 0, kFault, "La impresora tiene un error."},
        ProblemCase{kPrinterStatusUserIntervention, 0, kFault, "La impresora tiene un error."},
        // Busy, printing, toner low, power save and the like are no problem.
        ProblemCase{0x200 | 0x400 | 0x40000 | 0x1000000, 0x4, kNone, ""}));

}  // namespace
}  // namespace kv
