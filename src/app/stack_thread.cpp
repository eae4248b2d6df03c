#include "app/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

namespace kv {

namespace {

struct Run {
  const std::function<void()>* work;
  std::optional<std::string> failure;
};

void* body(void* arg) {
  auto* run = static_cast<Run*>(arg);
  // An exception that left a thread's start function would end the whole process, so it is turned
  // into text here.
  try {
    (*run->work)();
  } catch (const std::exception& e) {
    run->failure = e.what();
  } catch (...) {
    run->failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, StackThreadError> run_on_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  Run run{&work, std::nullopt};
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, body, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(StackThreadError{StackThreadError::Kind::CannotCreate, std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (run.failure)
    return std::unexpected(StackThreadError{StackThreadError::Kind::EndedAbnormally, *run.failure});
  return {};
}

}  // namespace kv
