// The window's device commands: the device inventory as the station knows
// it, the inventory after a network search, the search for a scale, and the
// test of one role. Each body is a task of the async runtime; device, file
// and spooler work goes to its pools, so no call blocks the window.
//
// None of them notifies the window itself: a test job is announced by the
// job store, and listings, searches and readings announce nothing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_call.h"
#include "app/commands/role_commands.h"
#include "scale/scale_reading.h"
#include "veveruv/runtime.h"
#include "veveruv/veveruv.h"

namespace kv {

inline constexpr std::string_view kMsgSentTestReceipt = "Mandamos la factura de prueba.";
inline constexpr std::string_view kMsgSentTestLabel = "Mandamos la etiqueta de prueba.";
inline constexpr std::string_view kMsgSentDrawer = "Mandamos la señal para abrir el cajón.";
inline constexpr std::string_view kMsgNoPrintPress =
    "No llegó ningún PRINT. Aprieta PRINT en la balanza mientras pruebas.";

// How long a scale test listens to a PRINT-key scale.
inline constexpr std::chrono::seconds kScaleTestWait{8};

// "0.500 kg · Estable": three decimals, the unit, a middle dot, then
// "PRINT" for a reading from the PRINT key, else "Estable" or "Moviéndose".
[[nodiscard]] std::string reading_text(const ScaleOutcomeReading& reading);

// The inventory without network traffic: the spooler's printers, the
// printers of the last network search, serial ports and HID scales.
[[nodiscard]] boost::asio::awaitable<Answer> list_devices(std::shared_ptr<Veveruv> v, Runtime& rt);
// The same after a network search, which replaces the cached network
// printers.
[[nodiscard]] boost::asio::awaitable<Answer> detect_devices(std::shared_ptr<Veveruv> v, Runtime& rt);

// One test, blocking: a test receipt, a test label or a drawer pulse job,
// answered "Mandamos …", or one reading of the scale (a PRINT-key scale is
// listened to for 8 s; no press is answered with a reminder, as a success).
// The failure is the message of the service's error alone.
[[nodiscard]] std::expected<std::string, std::string> run_role_test(Veveruv& v, DeviceRole role);
// test_role: an unknown role answers "Rol desconocido." before any work;
// the scale's test runs on the pool of long device work, the others on the
// blocking pool.
[[nodiscard]] boost::asio::awaitable<Answer> test_role(std::shared_ptr<Veveruv> v, Runtime& rt, std::string role);

// The scale search's found scales, each {"deviceId", "protocol", "baud",
// "dataBits", "parity", "stopBits", "sample"} in this order; the silent
// ports are dropped. Fails only with the busy text of a search already
// running. Runs on the pool of long device work.
[[nodiscard]] boost::asio::awaitable<Answer> scale_detect(std::shared_ptr<Veveruv> v, Runtime& rt);

// The entries of the command table.
boost::asio::awaitable<Answer> list_devices_command(CommandContext& c);
boost::asio::awaitable<Answer> detect_devices_command(CommandContext& c);
boost::asio::awaitable<Answer> test_role_command(CommandContext& c);
boost::asio::awaitable<Answer> scale_detect_command(CommandContext& c);

}  // namespace kv
