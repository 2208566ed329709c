// Throughput of the package checksum's paths over one 64 MiB buffer, beside
// zlib's crc32() (a tuned table-driven CRC-32 of the same class, different
// polynomial order) as the reference to meet or beat.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>
#include <zlib.h>

#include "package/crc.h"

namespace {

// A multiple of 8, so the eight-byte fill in Buffer() leaves no tail of zeros: 64 << 20 is
// 67108864 bytes, or 8388608 random words.
constexpr std::size_t kBufferSize = 64u << 20;

// Filled on the first call and shared afterwards; callers fetch it before their timed loop, so the
// fill is not measured.
const std::vector<uint8_t>& Buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(kBufferSize);
        // The fixed seed gives every run the same bytes.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
            uint64_t x = rng();
            for (int k = 0; k < 8; ++k) {
                // Low byte first by shifting, so the contents do not depend on the host's byte
                // order.
                v[i + k] = static_cast<uint8_t>(x >> (8 * k));
            }
        }
        return v;
    }();
    return buf;
}

void Finish(benchmark::State& state) {
    // Called after the loop, once the iteration count is final; the 64-bit product holds the total
    // over many passes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBufferSize));
}

void BM_Path(benchmark::State& state) {
    auto path = static_cast<CrcPath>(state.range(0));
    // An unavailable path must return before the loop, so it is never run.
    if (!UPDATE_CrcPathAvailable(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    state.SetLabel(UPDATE_CrcPathName(path));
    const auto& buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UPDATE_CrcRun(path, buf.data(), buf.size(), kCrcInit));
    }
    Finish(state);
}

void BM_CountCrc(benchmark::State& state) {
    state.SetLabel(UPDATE_CrcPathName(UPDATE_CrcSelectedPath()));
    const auto& buf = Buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UPDATE_CountCrc(buf.data(), buf.size(), kCrcInit));
    }
    Finish(state);
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& buf = Buffer();
    for (auto _ : state) {
        // crc32_z takes a size_t length, and 0 is zlib's starting value.
        benchmark::DoNotOptimize(crc32_z(0, buf.data(), buf.size()));
    }
    Finish(state);
}

} // namespace

BENCHMARK(BM_Path)
    ->ArgName("path")
    ->Arg(CRC_PATH_ONE_TABLE)
    ->Arg(CRC_PATH_TABLE)
    ->Arg(CRC_PATH_CLMUL)
    ->Arg(CRC_PATH_VCLMUL)
    ->Arg(CRC_PATH_PMULL)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCrc)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
