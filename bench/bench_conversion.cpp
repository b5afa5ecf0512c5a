// Sample conversion at the block size of the DSP chain (64 frames), for
// every width and byte order and 1 to 64 channels, through every path the
// processor runs (the plain one-sample loops and each instruction set's
// kernels), beside memcpy of the same bytes in the same run.  After the
// runs three tables give each path's time per sample, its speed-up over
// the plain path and its time as a multiple of that memcpy; where the
// library uses avx2, a fourth gives for one channel its time as a
// multiple of a bare loop of the same kernel steps (bench_mono_loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conversion_loops.h"
#include "xq_soundfile.h"

namespace {

// Also the divisor of the per-sample table, so buffers and table change together.
constexpr size_t block_frames = 64;
// main registers from this list and the next one, and print_table looks results up by them, so
// rows and columns always match what was registered.
constexpr int channel_counts[] = {1, 2, 4, 8, 16, 32, 64};
constexpr int widths[] = {2, 3, 4, 8};

// Every benchmark's block at the same addresses, so that two routines
// of one layout meet the same cache sets and the same 4 KiB aliasing of
// loads and stores (which alone moves a one-channel block by a factor of
// two): the bytes first, then the signal vectors, each a cache line apart.
constexpr size_t most_channels = 64, widest = 8;
constexpr size_t most_bytes = block_frames * most_channels * widest;
constexpr size_t signal_stride = block_frames + 16;
alignas(4096) unsigned char arena[most_bytes + most_channels * signal_stride * sizeof(t_sample)];

struct block {
    t_xq_soundfile sf;
    unsigned char *bytes = arena;
    size_t size;
    std::vector<t_sample *> vecs;

    block(int width, int nchannels, int bigendian)
    {
        xq_soundfile_clear(&sf);
        sf.nchannels = nchannels;
        sf.bytespersample = width;
        sf.bytesperframe = width * nchannels;
        sf.bigendian = bigendian;
        size = block_frames * size_t(sf.bytesperframe);
        auto *signals = reinterpret_cast<t_sample *>(arena + most_bytes);
        for (int c = 0; c < nchannels; c++) {
            t_sample *v = signals + size_t(c) * signal_stride;
            for (size_t j = 0; j < block_frames; j++)
                v[j] = float(int(j * 37 + c * 101) % 2001 - 1000) / 1001;
            vecs.push_back(v);
        }
        xq_soundfile_xferout_sample(&sf, vecs.data(), bytes, block_frames);
    }
};

void bench_in(benchmark::State &state, const t_xq_conversion_path *path,
    int width, int nchannels, int bigendian)
{
    block b(width, nchannels, bigendian);
    for (auto _ : state) {
        path->xferin(&b.sf, nchannels, b.vecs.data(), 0, b.bytes,
            block_frames);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size));
}

void bench_out(benchmark::State &state, const t_xq_conversion_path *path,
    int width, int nchannels, int bigendian)
{
    block b(width, nchannels, bigendian);
    for (auto _ : state) {
        path->xferout(&b.sf, b.vecs.data(), b.bytes, block_frames);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size));
}

void bench_memcpy(benchmark::State &state, int width, int nchannels)
{
    size_t size = block_frames * size_t(width) * size_t(nchannels);
    std::vector<unsigned char> from(size, 1), to(size);
    for (auto _ : state) {
        // Lets the source pointer escape, so the copy cannot be reduced to storing the known fill
        // value.
        benchmark::DoNotOptimize(from.data());
        memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The least time of the repetitions beside their median: on a shared
// machine the other work only ever adds time.
double least(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

template <class... Args>
void add(const std::string &name, Args &&...args)
{
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
        ->ComputeStatistics("min", least);
}

// Builds the key used both to register a benchmark and to find its time again, such as
// "xferin/3byte/le/ch:2". An empty order is left out together with its slash.
std::string name(const char *what, int width, int nchannels, const char *order)
{
    return std::string(what) + "/" + std::to_string(width) + "byte" +
        (*order ? std::string("/") + order : "") + "/ch:" + std::to_string(nchannels);
}

// Keeps each benchmark's time per iteration for the ratio tables: the
// least of the repetitions when the runs are repeated.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            std::string key = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                least_[key] = times[key] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && !least_.count(key))
                times[key] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> least_;
};

// One row per routine, width and byte order of a path, one column per
// channel count; `cell` makes the figure from the times it is given.
using cell_fn = double (*)(double conversion, double plain, double copy,
    int nchannels);

void print_table(const char *title, const std::map<std::string, double> &times,
    const std::vector<std::string> &paths, cell_fn cell)
{
    printf("\n%s\n", title);
    printf("%-27s", "channels");
    for (int n : channel_counts)
        printf("%7d", n);
    printf("\n");
    for (const std::string &path : paths)
        for (const char *what : {"xferin", "xferout"})
            for (int width : widths)
                for (const char *order : {"le", "be"}) {
                    std::string label = std::string(what) + " " +
                        std::to_string(width) + "-byte " + order + " " + path;
                    printf("%-27s", label.c_str());
                    for (int n : channel_counts) {
                        auto conv = times.find(name((std::string(what) + "/" + path).c_str(),
                            width, n, order));
                        auto plain = times.find(name((std::string(what) + "/plain").c_str(),
                            width, n, order));
                        auto copy = times.find(name("memcpy", width, n, ""));
                        if (conv == times.end() || plain == times.end() ||
                            copy == times.end())
                            printf("%7s", "-");
                        else
                            printf("%7.2f", cell(conv->second, plain->second,
                                copy->second, n));
                    }
                    printf("\n");
                }
}

// One channel: the library's routine against the bare loop of its own
// kernel steps, what the routine costs beyond its conversion.
void print_against_loop(const std::map<std::string, double> &times,
    const std::string &path)
{
    printf("\nOne channel, %s time / bare loop time (loop ns a block)\n", path.c_str());
    for (const char *what : {"xferin", "xferout"})
        for (int width : widths)
            for (const char *order : {"le", "be"}) {
                auto conv = times.find(name((std::string(what) + "/" + path).c_str(),
                    width, 1, order));
                auto loop = times.find(name((std::string(what) + "/loop").c_str(),
                    width, 1, order));
                if (conv == times.end() || loop == times.end())
                    continue;
                printf("%-27s%7.2f  (%.2f)\n", (std::string(what) + " " +
                    std::to_string(width) + "-byte " + order).c_str(),
                    conv->second / loop->second, loop->second);
            }
}

}  // namespace

int main(int argc, char **argv)
{
    const t_xq_conversion_path *paths[XQ_CONVERSION_MAXPATHS];
    int npaths = xq_conversion_paths(paths);
    std::vector<std::string> all, chosen{paths[npaths - 1]->name};
    for (int i = 0; i < npaths; i++)
        all.push_back(paths[i]->name);
    for (int width : widths)
        for (int n : channel_counts) {
            add(name("memcpy", width, n, ""),
                bench_memcpy, width, n);
            for (int big = 0; big < 2; big++) {
                const char *order = big ? "be" : "le";
                for (int i = 0; i < npaths; i++) {
                    std::string in = std::string("xferin/") + paths[i]->name;
                    std::string out = std::string("xferout/") + paths[i]->name;
                    add(name(in.c_str(), width, n, order),
                        bench_in, paths[i], width, n, big);
                    add(name(out.c_str(), width, n, order),
                        bench_out, paths[i], width, n, big);
                }
            }
        }
    const bool loops = chosen[0] == "avx2";
    for (int width : widths)
        for (int big = 0; loops && big < 2; big++) {
            const char *order = big ? "be" : "le";
            const t_xq_conversion_path *loop = bench_mono_loop(width, big);
            add(name("xferin/loop", width, 1, order),
                bench_in, loop, width, 1, big);
            add(name("xferout/loop", width, 1, order),
                bench_out, loop, width, 1, big);
        }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nPaths on this processor:");
    for (const std::string &p : all)
        printf(" %s", p.c_str());
    printf(" (the library uses %s)\n", chosen[0].c_str());
    print_table("Conversion time per sample in ns, 64-frame blocks", reporter.times,
        all, [](double conversion, double, double, int nchannels) {
            return conversion / (double(block_frames) * nchannels);
        });
    print_table("Speed-up over the plain path (plain time / this time)",
        reporter.times, all, [](double conversion, double plain, double, int) {
            return plain / conversion;
        });
    print_table("Conversion time / memcpy time of the same bytes", reporter.times,
        all, [](double conversion, double, double copy, int) {
            return conversion / copy;
        });
    if (loops)
        print_against_loop(reporter.times, chosen[0]);
    benchmark::Shutdown();
    return 0;
}
