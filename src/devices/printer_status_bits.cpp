/*
 * Reduces a printer's status and attribute words to one problem by testing masks in a fixed order,
 * being offline first and the general error last.
 */
#include "devices/printer_status_bits.h"

namespace kv {

PrinterProblem printer_problem(std::uint32_t status, std::uint32_t attributes) {
  if ((attributes & kPrinterAttributeWorkOffline) != 0 ||
      (status & (kPrinterStatusOffline | kPrinterStatusNotAvailable | kPrinterStatusServerUnknown)) != 0) {
    return PrinterProblem::offline("La impresora está fuera de línea.");
  }
  // From here the order decides: 0x12 (paper out and error) returns the paper message, as the
  // general error bit is tested last.
  if ((status & kPrinterStatusPaperOut) != 0) return PrinterProblem::fault("La impresora no tiene papel.");
  if ((status & kPrinterStatusPaperJam) != 0) return PrinterProblem::fault("El papel está trabado.");
  if ((status & kPrinterStatusDoorOpen) != 0) {
    return PrinterProblem::fault("La tapa de la impresora está abierta.");
  }
  if ((status & kPrinterStatusPaused) != 0) {
    return PrinterProblem::fault("La impresora está en pausa en Windows.");
  }
  if ((status & (kPrinterStatusError | kPrinterStatusUserIntervention)) != 0) {
    return PrinterProblem::fault("La impresora tiene un error.");
  }
  return PrinterProblem::none();
}

}  // namespace kv
