// Taking a pooled frame-sized object and giving it back, against allocating
// a new one with std::make_shared each time.

#include "util/containers/allocator.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bench_allocator {

namespace {

struct Frame {
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(640 * 480);
};

void BM_AllocatorAcquireRelease(benchmark::State &state) {
    util::Allocator<Frame> pool("bench");
    // A few objects held, as in a pipeline with frames in flight.
    std::vector<std::shared_ptr<Frame>> inFlight;
    for (int i = 0; i < 3; ++i) inFlight.push_back(pool.acquire());
    for (auto _ : state) {
        std::shared_ptr<Frame> frame = pool.acquire();
        frame->pixels[0] = 1;
        benchmark::DoNotOptimize(frame.get());
    }
}
BENCHMARK(BM_AllocatorAcquireRelease);

void BM_MakeShared(benchmark::State &state) {
    std::vector<std::shared_ptr<Frame>> inFlight;
    for (int i = 0; i < 3; ++i) inFlight.push_back(std::make_shared<Frame>());
    for (auto _ : state) {
        std::shared_ptr<Frame> frame = std::make_shared<Frame>();
        frame->pixels[0] = 1;
        benchmark::DoNotOptimize(frame.get());
    }
}
BENCHMARK(BM_MakeShared);

} // namespace

} // namespace bench_allocator
