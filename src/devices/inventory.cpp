/*
 * Gathers the devices a machine can use into one DetectResult and renders it as JSON.
 * enumerate_local_devices reads the three backend listings, runs spooler names through
 * guess_printer_kind and builds a device id for what it adds, while the network printers come
 * ready-made from the caller. handle_devices chains that result through detect_result_to_value
 * into an HTTP body; write_device_inventory_json is the second form, built from the same structs.
 * The functions share no mutable state, only the constant keyword tables.
 */
#include "devices/inventory.h"

#include <fmt/format.h>

#include <array>

#include "devices/device_id.h"
#include "devices/lower_case.h"

namespace kv {
namespace {

// Keywords are matched as plain substrings of a lower-cased name, so an entry with a capital
// letter would never match. "XP-58" becomes "xp-58" and hits "-58".
constexpr std::array<std::string_view, 6> k58mm = {"58mm", "58 mm", "-58", " 58", "pos58", "pos-58"};
constexpr std::array<std::string_view, 6> k80mm = {"80mm", "80 mm", "-80", " 80", "pos80", "pos-80"};
// The space or hyphen after "tsc" is part of the keyword: it keeps those three letters from
// matching inside a longer word.
constexpr std::array<std::string_view, 22> kLabel = {"zebra", "zdesigner", "zd2",      "zd4",   "zd6",    "zt2",
                                                     "zt4",   "gk420",     "gx420",    "tlp",   "lp2844", "tsc ",
                                                     "tsc-",  "label",     "etiqueta", "godex", "dymo",   "ql-",
                                                     "xp-3",  "xp-4",      "xp-d",     "xp-t"};
constexpr std::array<std::string_view, 25> kReceipt = {
    "pos",  "thermal", "termica", "térmica", "receipt",        "recibo",    "ticket",    "tm-t",   "tm-m",
    "tm-u", "xp-58",   "xp-80",   "xp-c",    "xp-n",           "80mm",      "58mm",      "rongta", "srp-",
    "tsp1", "tsp6",    "ct-s",    "3nstar",  "generic / text", "text only", "solo texto"};
// Some brands appear with a model prefix because they also make other kinds of printer: "epson
// l3150" contains "epson l", but "epson tm-t20" does not.
constexpr std::array<std::string_view, 22> kOffice = {
    "pdf",     "xps",   "onenote",    "fax",         "laserjet",    "deskjet", "officejet", "envy",
    "inkjet",  "canon", "brother hl", "brother mfc", "brother dcp", "ecotank", "workforce", "epson l",
    "lexmark", "ricoh", "kyocera",    "samsung",     "xerox",       "hp "};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& keywords) {
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view printer_kind_name(PrinterKind kind) {
  return kind == PrinterKind::Windows ? "windows" : "network";
}

std::string_view printer_guess_name(PrinterGuess guess) {
  switch (guess) {
    case PrinterGuess::Receipt: return "receipt";
    case PrinterGuess::Label: return "label";
    case PrinterGuess::A4: return "a4";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "receipt";
}

// The width and the use are guessed separately, then reconciled. The first table that matches
// decides the use, so the order label, receipt, office matters: "POS-80 Label" matches both of the
// first two tables and comes out as a label, without its 80 mm.
PrinterKindGuess guess_printer_kind(std::string_view name) {
  const std::string lower = lower_case_text(name);
  PrinterKindGuess g;
  // A name that matches both width tables counts as 58 mm.
  if (contains_any(lower, k58mm)) {
    g.paper_mm = 58;
  } else if (contains_any(lower, k80mm)) {
    g.paper_mm = 80;
  }
  if (contains_any(lower, kLabel)) {
    g.guess = PrinterGuess::Label;
    g.paper_mm.reset();
  } else if (contains_any(lower, kReceipt)) {
    g.guess = PrinterGuess::Receipt;
  } else if (contains_any(lower, kOffice)) {
    g.guess = PrinterGuess::A4;
    g.paper_mm.reset();
  } else if (g.paper_mm) {
    // A width alone suggests a receipt printer: "Printer 80" matches no use table, but " 80" gives
    // 80 mm and so Receipt. Without a width either, both members stay empty.
    g.guess = PrinterGuess::Receipt;
  }
  return g;
}

DetectResult enumerate_local_devices(DeviceBackend& backend, std::span<const Printer> network_printers) {
  DetectResult result;
  for (const InstalledPrinter& p : backend.list_printers()) {
    const PrinterKindGuess g = guess_printer_kind(p.name);
    result.printers.push_back({format_device_id(DeviceId{DeviceId::Win{p.name}}), p.name, g.paper_mm,
                               p.is_default, p.online, PrinterKind::Windows, g.guess});
  }
  // Copied unchanged after the spooler printers, with no merging: a printer present in both
  // sources is listed twice, under different ids.
  result.printers.insert(result.printers.end(), network_printers.begin(), network_printers.end());
  for (const ComPortInfo& port : backend.list_serial_ports()) {
    ComPortEntry e;
    e.id = "com:" + port.port_name;
    // The id must survive a round trip through the parser, or a client would receive a port that
    // it could not name in a later request.
    if (!parse_device_id(e.id)) continue;
    e.path = port.path.empty() ? port.port_name : port.path;
    // Padded to four digits: 0x403 becomes "0403".
    if (port.vendor_id) e.vid = fmt::format("{:04X}", *port.vendor_id);
    if (port.product_id) e.pid = fmt::format("{:04X}", *port.product_id);
    // The chip lookup needs the pair, so a port that reports only one of the two ids shows that id
    // and no chip.
    if (port.vendor_id && port.product_id) {
      if (const auto chip = usb_serial_chip_name(*port.vendor_id, *port.product_id)) e.chip = std::string(*chip);
    }
    result.serial_ports.push_back(std::move(e));
  }
  for (const HidScaleInfo& scale : backend.list_hid_scales()) {
    result.hid_scales.push_back(
        {format_device_id(DeviceId{DeviceId::Hid{scale.vendor_id, scale.product_id, scale.serial}}), scale.name});
  }
  return result;
}

std::string device_display_name(std::span<const Printer> network_printers, std::string_view id) {
  for (const Printer& p : network_printers) {
    // The scan's name wins over the generic text built from the id below.
    if (p.id == id) return p.name;
  }
  const auto parsed = parse_device_id(id);
  if (!parsed) return std::string(id);
  if (const auto* c = parsed->get<DeviceId::Com>()) return "Puerto " + c->port;
  if (const auto* n = parsed->get<DeviceId::Net>()) return "Impresora de red " + format_ipv4(n->address);
  if (parsed->get<DeviceId::Hid>()) return "Balanza USB";
  // Win is the kind left after the three tests above, hence the unchecked pointer. A new kind of
  // DeviceId needs its own branch before this line.
  return parsed->get<DeviceId::Win>()->name;
}

Json detect_result_to_value(const DetectResult& result) {
  Json printers = Json::array();
  for (const Printer& p : result.printers) {
    Json o = Json::object();
    // An unknown guess is written as an explicit null, while an unknown width leaves its key out;
    // readers of the two members must handle absence differently.
    o["guess"] = p.guess ? Json(printer_guess_name(*p.guess)) : Json(nullptr);
    o["id"] = json_string(p.id);
    o["isDefault"] = p.is_default;
    o["kind"] = printer_kind_name(p.kind);
    o["name"] = json_string(p.name);
    o["online"] = p.online;
    if (p.paper_mm) o["paperMm"] = *p.paper_mm;
    printers.push_back(std::move(o));
  }
  Json ports = Json::array();
  for (const ComPortEntry& e : result.serial_ports) {
    Json o = Json::object();
    if (e.chip) o["chip"] = json_string(*e.chip);
    o["id"] = json_string(e.id);
    o["path"] = json_string(e.path);
    if (e.pid) o["pid"] = json_string(*e.pid);
    if (e.vid) o["vid"] = json_string(*e.vid);
    ports.push_back(std::move(o));
  }
  Json scales = Json::array();
  for (const HidScaleEntry& s : result.hid_scales) {
    scales.push_back(Json{{"id", json_string(s.id)}, {"name", json_string(s.name)}});
  }
  Json out = Json::object();
  out["hidScales"] = std::move(scales);
  out["printers"] = std::move(printers);
  out["serialPorts"] = std::move(ports);
  return out;
}

std::string write_device_inventory_json(const DetectResult& result) {
  OrderedJson printers = OrderedJson::array();
  for (const Printer& p : result.printers) {
    OrderedJson o = OrderedJson::object();
    // OrderedJson keeps insertion order, so the order of these assignments is the order of the
    // output. Moving a line changes the text produced.
    o["id"] = p.id;
    o["name"] = p.name;
    o["kind"] = printer_kind_name(p.kind);
    o["isDefault"] = p.is_default;
    o["online"] = p.online;
    o["guess"] = p.guess ? OrderedJson(printer_guess_name(*p.guess)) : OrderedJson(nullptr);
    if (p.paper_mm) o["paperMm"] = *p.paper_mm;
    printers.push_back(std::move(o));
  }
  OrderedJson ports = OrderedJson::array();
  for (const ComPortEntry& e : result.serial_ports) {
    OrderedJson o = OrderedJson::object();
    o["id"] = e.id;
    o["path"] = e.path;
    if (e.vid) o["vid"] = *e.vid;
    if (e.pid) o["pid"] = *e.pid;
    if (e.chip) o["chip"] = *e.chip;
    ports.push_back(std::move(o));
  }
  OrderedJson scales = OrderedJson::array();
  for (const HidScaleEntry& s : result.hid_scales) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["name"] = s.name;
    scales.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["printers"] = std::move(printers);
  out["serialPorts"] = std::move(ports);
  out["hidScales"] = std::move(scales);
  return write_json_ordered(out);
}

HttpAnswer handle_devices(DeviceBackend& backend, std::span<const Printer> network_printers) {
  // Serialising is inside the try as well, so a failure while writing the body also becomes the
  // 500 answer instead of an exception in the caller.
  try {
    const DetectResult result = enumerate_local_devices(backend, network_printers);
    HttpAnswer answer;
    answer.status = 200;
    answer.body = write_json(detect_result_to_value(result));
    return answer;
  } catch (...) {
    return api_error_into_response(api_error_new(500, kCodeInternal, kMsgInternal));
  }
}

}  // namespace kv
