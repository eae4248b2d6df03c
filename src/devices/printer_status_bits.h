// The status bits that cross DeviceBackend. They keep the values of the
// spooler the agent was first built for, so that stored meaning and the
// classification tables stay one; the Linux layer maps CUPS states onto them.
#pragma once

#include <cstdint>

#include "devices/device_backend.h"

namespace kv {

// Printer attributes.
inline constexpr std::uint32_t kPrinterAttributeWorkOffline = 0x400;

// Printer status bits.
inline constexpr std::uint32_t kPrinterStatusPaused = 0x1;
inline constexpr std::uint32_t kPrinterStatusError = 0x2;
inline constexpr std::uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterStatusOffline = 0x80;
inline constexpr std::uint32_t kPrinterStatusNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterStatusUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterStatusDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterStatusServerUnknown = 0x800000;

// Spooler job status bits.
inline constexpr std::uint32_t kJobStatusPaused = 0x1;
inline constexpr std::uint32_t kJobStatusError = 0x2;
inline constexpr std::uint32_t kJobStatusDeleting = 0x4;
inline constexpr std::uint32_t kJobStatusSpooling = 0x8;
inline constexpr std::uint32_t kJobStatusPrinting = 0x10;
inline constexpr std::uint32_t kJobStatusOffline = 0x20;
inline constexpr std::uint32_t kJobStatusPaperOut = 0x40;
inline constexpr std::uint32_t kJobStatusPrinted = 0x80;
inline constexpr std::uint32_t kJobStatusDeleted = 0x100;
inline constexpr std::uint32_t kJobStatusBlockedDevq = 0x200;
inline constexpr std::uint32_t kJobStatusUserIntervention = 0x400;
inline constexpr std::uint32_t kJobStatusComplete = 0x1000;

// The problem of a printer from its status bits and attributes, first match:
// offline (work-offline attribute, offline, not available, server unknown),
// paper out, paper jam, door open, paused, error or user intervention.
// Every other bit counts as no problem.
[[nodiscard]] PrinterProblem printer_problem(std::uint32_t status, std::uint32_t attributes);

}  // namespace kv
