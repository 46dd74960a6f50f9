// The cost of one emit of a typical "partial" event: JSON conversion plus the
// two unbuffered writes under the output lock. Standard output should point at
// /dev/null (or a pipe that is drained) while this runs.
#include <benchmark/benchmark.h>

#include "output/event.h"
#include "output/json.h"
#include "output/stream.h"

namespace {

const char* const kText = "he might even have been made amiable himself";

void BM_JsonOfPartial(benchmark::State& state) {
  const auto event = listener::events::partial(kText);
  for (auto _ : state) benchmark::DoNotOptimize(listener::json::write(event));
}
BENCHMARK(BM_JsonOfPartial);

void BM_EmitPartial(benchmark::State& state) {
  for (auto _ : state) listener::emit(listener::events::partial(kText));
}
BENCHMARK(BM_EmitPartial);

}  // namespace

BENCHMARK_MAIN();
