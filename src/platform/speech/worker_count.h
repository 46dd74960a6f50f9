// How many decoding threads this process has room for, and what room it
// has. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace listener {

// One per core this process may run on (`taskset` limits them), as many as
// half the available memory holds at `memoryEach`, at most `most`, at least
// one; under a cap on the process's address space, only as many more as fit
// under it at `addressSpaceEach`.
size_t workerCount(int64_t memoryEach, int64_t addressSpaceEach, size_t most);

// The cores this process may run on (`taskset` limits them), at least one.
size_t usableCores();

// The address space this process may still map under its cap; none when it
// has no cap.
std::optional<int64_t> addressSpaceRoom();

}  // namespace listener
