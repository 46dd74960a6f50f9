#include "platform/speech/worker_count.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace listener {

size_t usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
}

size_t workerCount(int64_t memoryEach, int64_t addressSpaceEach, size_t most) {
  const size_t cores = usableCores();
  int64_t available = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string name; meminfo >> name;) {
    int64_t kib = 0;
    meminfo >> kib;
    if (name == "MemAvailable:") available = kib * 1024;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  auto memory = static_cast<size_t>(std::max<int64_t>(1, available / 2 / std::max<int64_t>(1, memoryEach)));
  if (const auto room = addressSpaceRoom()) {
    memory = std::min(memory, 1 + static_cast<size_t>(std::max<int64_t>(0, *room / std::max<int64_t>(1, addressSpaceEach))));
  }
  return std::clamp<size_t>(std::min(cores, memory), 1, std::max<size_t>(1, most));
}

std::optional<int64_t> addressSpaceRoom() {
  rlimit cap{};
  if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return std::nullopt;
  int64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return static_cast<int64_t>(cap.rlim_cur) - pages * sysconf(_SC_PAGESIZE);
}

}  // namespace listener
