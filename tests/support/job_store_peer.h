// Puts jobs straight into a JobStore's table for tests, so that a test can
// start from any state without going through the operations under test.
#pragma once

#include <cstddef>

#include "base/mutex.h"
#include "jobs/job_store.h"

namespace kv {

class JobStoreTestPeer {
 public:
  // Memory only: the jobs folder is left as it is.
  static void put(JobStore& store, JobMeta job) {
    MutexLock lock(store.mu_);
    std::string id = job.job_id;
    store.table_.insert_or_assign(std::move(id), std::move(job));
  }
  static void clear(JobStore& store) {
    MutexLock lock(store.mu_);
    store.table_.clear();
  }
  [[nodiscard]] static std::size_t size(const JobStore& store) {
    MutexLock lock(store.mu_);
    return store.table_.size();
  }
};

}  // namespace kv
