// The loopback port of the local API: the first of the station's ports that
// can be bound on 127.0.0.1 (IPv4 only), and, when none can, which program
// holds the first one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kv {

namespace asio = boost::asio;

struct BoundPort {
  asio::ip::tcp::acceptor listener;
  std::uint16_t port;  // as bound: port 0 in the list gives the one the kernel chose
};

// Tries the ports in order: a non-blocking IPv4 stream socket with
// SO_REUSEADDR (so a restart rebinds over connections in TIME_WAIT; a port
// another program listens on stays refused) bound to 127.0.0.1, listening
// with a backlog of 128, registered with the io_context. A port failing any
// step is skipped in silence. Nothing when every port failed.
[[nodiscard]] std::optional<BoundPort> bind_local_port(asio::io_context& io,
                                                       std::span<const std::uint16_t> ports);

// The file name of the program holding TCP port `port`: the first row of
// /proc/net/tcp with that local port (else the first of /proc/net/tcp6), its
// socket inode, the process with that socket open, and the file name of its
// executable (without " (deleted)"). Any failure, or an inode of 0 (a
// connection in TIME_WAIT), gives nothing; only that first row is looked at.
// `proc` is the proc file system's root, for tests.
[[nodiscard]] std::optional<std::string> find_port_owner(std::uint16_t port,
                                                         const std::filesystem::path& proc = "/proc");

}  // namespace kv
