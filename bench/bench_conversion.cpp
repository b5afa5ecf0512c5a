// Sample conversion at the block size of the DSP chain (64 frames), for
// every width and byte order and 1 to 64 channels, through every path the
// processor runs (the plain one-sample loops and each instruction set's
// kernels), beside memcpy of the same bytes in the same run.  After the
// runs three tables give each path's time per sample, its speed-up over
// the plain path and its time as a multiple of that memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "xq_soundfile.h"

namespace {

constexpr size_t block_frames = 64;
constexpr int channel_counts[] = {1, 2, 4, 8, 16, 32, 64};
constexpr int widths[] = {2, 3, 4, 8};

struct block {
    t_xq_soundfile sf;
    std::vector<unsigned char> bytes;
    std::vector<std::vector<t_sample>> signals;
    std::vector<t_sample *> vecs;

    block(int width, int nchannels, int bigendian)
    {
        xq_soundfile_clear(&sf);
        sf.nchannels = nchannels;
        sf.bytespersample = width;
        sf.bytesperframe = width * nchannels;
        sf.bigendian = bigendian;
        bytes.resize(block_frames * size_t(sf.bytesperframe));
        signals.assign(size_t(nchannels), std::vector<t_sample>(block_frames));
        for (int c = 0; c < nchannels; c++) {
            for (size_t j = 0; j < block_frames; j++)
                signals[c][j] = float(int(j * 37 + c * 101) % 2001 - 1000) / 1001;
            vecs.push_back(signals[c].data());
        }
        xq_soundfile_xferout_sample(&sf, vecs.data(), bytes.data(), block_frames);
    }
};

void bench_in(benchmark::State &state, const t_xq_conversion_path *path,
    int width, int nchannels, int bigendian)
{
    block b(width, nchannels, bigendian);
    for (auto _ : state) {
        path->xferin(&b.sf, nchannels, b.vecs.data(), 0, b.bytes.data(),
            block_frames);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.bytes.size()));
}

void bench_out(benchmark::State &state, const t_xq_conversion_path *path,
    int width, int nchannels, int bigendian)
{
    block b(width, nchannels, bigendian);
    for (auto _ : state) {
        path->xferout(&b.sf, b.vecs.data(), b.bytes.data(), block_frames);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.bytes.size()));
}

void bench_memcpy(benchmark::State &state, int width, int nchannels)
{
    size_t size = block_frames * size_t(width) * size_t(nchannels);
    std::vector<unsigned char> from(size, 1), to(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        memcpy(to.data(), from.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

std::string name(const char *what, int width, int nchannels, const char *order)
{
    return std::string(what) + "/" + std::to_string(width) + "byte" +
        (*order ? std::string("/") + order : "") + "/ch:" + std::to_string(nchannels);
}

// Keeps each benchmark's time per iteration for the ratio table: the
// median when the runs are repeated.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            std::string key = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[key] = times[key] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && !medians_.count(key))
                times[key] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> medians_;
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
            benchmark::RegisterBenchmark(name("memcpy", width, n, "").c_str(),
                bench_memcpy, width, n);
            for (int big = 0; big < 2; big++) {
                const char *order = big ? "be" : "le";
                for (int i = 0; i < npaths; i++) {
                    std::string in = std::string("xferin/") + paths[i]->name;
                    std::string out = std::string("xferout/") + paths[i]->name;
                    benchmark::RegisterBenchmark(name(in.c_str(), width, n, order).c_str(),
                        bench_in, paths[i], width, n, big);
                    benchmark::RegisterBenchmark(name(out.c_str(), width, n, order).c_str(),
                        bench_out, paths[i], width, n, big);
                }
            }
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
    benchmark::Shutdown();
    return 0;
}
