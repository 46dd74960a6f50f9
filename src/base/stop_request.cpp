#include "base/stop_request.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace listener {
namespace {

std::atomic<bool> requested{false};

// Made once and never destroyed: a request may come while the process ends.
std::mutex& waitersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::function<void()>>& waiters() {  // guarded by waitersLock()
  static auto* list = new std::vector<std::function<void()>>;
  return *list;
}

}  // namespace

bool requestStop() {
  std::vector<std::function<void()>> toRun;
  {
    std::lock_guard<std::mutex> lock(waitersLock());
    if (requested.exchange(true)) return false;
    toRun.swap(waiters());
  }
  for (auto& then : toRun) then();
  return true;
}

bool stopRequested() noexcept { return requested.load(); }

void whenStopRequested(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(waitersLock());
    if (!requested.load()) {
      waiters().push_back(std::move(then));
      return;
    }
  }
  then();
}

}  // namespace listener
