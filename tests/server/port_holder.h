// Another program holding loopback ports: a copy of the test binary under a
// name of the test's choosing (so that its /proc/<pid>/exe names it), which
// listens on the ports and holds them until the test lets go.
//
//   PortHolder holder(dir / "a\"b", {17321, 17322, 17323});
//   … holder.ports() …
//
// The copy runs only the hook below: it binds the ports given in
// KV_TEST_HOLD_PORTS ("0" takes any), prints them on one line, and exits when
// its standard input closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kv::test {

namespace port_holder_detail {
inline int hold_ports_if_asked() {
  const char* list = std::getenv("KV_TEST_HOLD_PORTS");
  if (!list) return 0;
  std::string out;
  std::stringstream ports(list);
  for (std::string p; std::getline(ports, p, ',');) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(p)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::_Exit(3);
    }
    out += std::to_string(ntohs(a.sin_port)) + " ";
  }
  out += "\n";
  if (::write(1, out.data(), out.size()) < 0) std::_Exit(4);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
inline const int hook = hold_ports_if_asked();
}  // namespace port_holder_detail

class PortHolder {
 public:
  PortHolder(const std::filesystem::path& program_copy, const std::vector<std::uint16_t>& ports) {
    std::filesystem::copy_file("/proc/self/exe", program_copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program_copy, std::filesystem::perms::owner_all);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string list;
    for (const auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    const std::string env_hold = "KV_TEST_HOLD_PORTS=" + list;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env_hold.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string path = program_copy.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::stringstream bound(line);
    for (unsigned p; bound >> p;) ports_.push_back(static_cast<std::uint16_t>(p));
  }
  ~PortHolder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  // The ports held, in the order asked; empty when the holder failed.
  [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<std::uint16_t> ports_;
};

}  // namespace kv::test
