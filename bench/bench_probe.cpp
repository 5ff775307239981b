// SPDX-License-Identifier: MIT
// The probe side by side with the alternatives: a memory stream against
// the same work done with stdio and against the floor of comparing two
// bytes in memory. Files are measured by scripts/bench, with qor-probe
// against bare_probe on a mix of many files.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include "stdio_probe.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes jpeg_start{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
const Bytes png_start{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
const Bytes lone_ff{0xFF};

const Bytes &input(const benchmark::State &state)
{
    switch (state.range(0)) {
    case 0:
        return jpeg_start;
    case 1:
        return png_start;
    default:
        return lone_ff;
    }
}

void name_inputs(benchmark::internal::Benchmark *bench)
{
    bench->ArgName("input")->Arg(0)->Arg(1)->Arg(2); // jpeg, other, one byte
}

// The stream stays open: every probe hands its bytes back, so each one
// reads the same two bytes, from the push-back area after the first.
void BM_QorMemory(benchmark::State &state)
{
    const Bytes &bytes = input(state);
    qor_stream *stream = qor_stream_memory_open(bytes.data(), bytes.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(jpg_validate(stream));
    qor_stream_close(stream);
}
BENCHMARK(BM_QorMemory)->Apply(name_inputs);

void BM_StdioMemory(benchmark::State &state)
{
    Bytes bytes = input(state);
    FILE *file = fmemopen(bytes.data(), bytes.size(), "r");
    for (auto _ : state)
        benchmark::DoNotOptimize(stdio_probe(file));
    std::fclose(file);
}
BENCHMARK(BM_StdioMemory)->Apply(name_inputs);

void BM_Floor(benchmark::State &state)
{
    const Bytes &bytes = input(state);
    const unsigned char *data = bytes.data();
    size_t size = bytes.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(size >= 2 && data[0] == 0xFF && data[1] == 0xD8);
    }
}
BENCHMARK(BM_Floor)->Apply(name_inputs);

} // namespace

BENCHMARK_MAIN();
