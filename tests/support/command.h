// Runs a shell command line and collects its exit code and its standard
// output (and standard error when the command says 2>&1).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kv::test {

struct CommandRun {
  int status = -1;
  std::string out;
};

inline CommandRun run_command(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace kv::test
