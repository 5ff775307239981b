// SPDX-License-Identifier: MIT
// The probe side by side with the alternatives: a memory stream against
// the same work done with stdio and against the floor of comparing two
// bytes in memory; and files probed through the library against a bare
// loop of open, read and close.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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
// finds the stream as the first did.
void BM_QorMemory(benchmark::State &state)
{
    const Bytes &bytes = input(state);
    qor_stream *stream = qor_stream_memory_open(bytes.data(), bytes.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(jpg_validate(stream));
    qor_stream_close(stream);
}
BENCHMARK(BM_QorMemory)->Apply(name_inputs);

int stdio_probe(FILE *file)
{
    unsigned char signature[2];
    size_t n = std::fread(signature, 1, 2, file);
    for (size_t i = n; i-- > 0;)
        if (std::ungetc(signature[i], file) == EOF)
            return -1;
    return n == 2 && signature[0] == 0xFF && signature[1] == 0xD8 ? 0 : -1;
}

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

// 10,000 small files, half of them JPEG, in a folder of their own.
class SmallFiles : public benchmark::Fixture {
  public:
    static constexpr int count = 10000;

    void SetUp(const benchmark::State &) override
    {
        if (!paths_.empty())
            return;
        char dir[] = "/tmp/qor-bench-XXXXXX";
        dir_ = mkdtemp(dir);
        for (int i = 0; i < count; i++) {
            paths_.push_back(dir_ + "/" + std::to_string(i));
            const Bytes &bytes = i % 2 ? jpeg_start : png_start;
            int fd = open(paths_.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                std::abort();
            close(fd);
        }
    }

    ~SmallFiles() override
    {
        for (const std::string &path : paths_)
            unlink(path.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

  protected:
    std::string dir_;
    std::vector<std::string> paths_;
};

BENCHMARK_DEFINE_F(SmallFiles, Qor)(benchmark::State &state)
{
    for (auto _ : state) {
        int jpegs = 0;
        for (const std::string &path : paths_) {
            qor_stream *stream = qor_stream_file_open(path.c_str());
            jpegs += jpg_validate(stream) == 0;
            qor_stream_close(stream);
        }
        benchmark::DoNotOptimize(jpegs);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK_REGISTER_F(SmallFiles, Qor)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(SmallFiles, BareSyscalls)(benchmark::State &state)
{
    for (auto _ : state) {
        int jpegs = 0;
        for (const std::string &path : paths_) {
            unsigned char signature[2];
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            jpegs += read(fd, signature, 2) == 2 && signature[0] == 0xFF && signature[1] == 0xD8;
            close(fd);
        }
        benchmark::DoNotOptimize(jpegs);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK_REGISTER_F(SmallFiles, BareSyscalls)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
