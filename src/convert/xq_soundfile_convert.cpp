// Sample conversion between file bytes and signal vectors: the plain
// one-sample loops, and the choice, made once per process, of the fastest
// kernels the processor runs (each instruction set in a file of its own).
// The perform routines call it on Pd's scheduler thread; it touches only
// the bytes and vectors it is handed, and the choice is a function-local
// static, made safely on first use.
#include "xq_soundfile.h"

#include "xq_convert_kernels.h"

#if defined(__arm__)
#include <sys/auxv.h>
#endif

namespace {

const t_xq_conversion_path plain_path = {
    "plain", xferin<no_vectors>, xferout<no_vectors>};

#if defined(__arm__)
// HWCAP_NEON of 32-bit ARM Linux; ARMv6 boards have no NEON.
constexpr unsigned long hwcap_neon = 1ul << 12;
#endif

// Which of the built paths this processor can run, plainest first.
int runnable_paths(const t_xq_conversion_path **paths)
{
    int n = 0;
    paths[n++] = &plain_path;
    auto add = [&](const t_xq_conversion_path *path, bool runs) {
        if (path && runs)
            paths[n++] = path;
    };
#if defined(__x86_64__)
    __builtin_cpu_init();
    add(xq_conversion_path_sse2(), true);
    add(xq_conversion_path_sse41(), __builtin_cpu_supports("sse4.1"));
    add(xq_conversion_path_avx2(), __builtin_cpu_supports("avx2"));
#elif defined(__arm__)
    add(xq_conversion_path_neon(), (getauxval(AT_HWCAP) & hwcap_neon) != 0);
#elif defined(__aarch64__)
    add(xq_conversion_path_neon(), true);
#endif
    return n;
}

const t_xq_conversion_path *chosen_path()
{
    static const t_xq_conversion_path *const chosen = [] {
        const t_xq_conversion_path *paths[XQ_CONVERSION_MAXPATHS];
        return paths[runnable_paths(paths) - 1];
    }();
    return chosen;
}

}  // namespace

int xq_conversion_paths(const t_xq_conversion_path **paths)
{
    return runnable_paths(paths);
}

void xq_soundfile_xferin_sample(const t_xq_soundfile *sf, int noutputs,
    t_sample **outvecs, size_t vecoffset, const unsigned char *buf,
    size_t nframes)
{
    chosen_path()->xferin(sf, noutputs, outvecs, vecoffset, buf, nframes);
}

void xq_soundfile_xferout_sample(const t_xq_soundfile *sf, t_sample **invecs,
    unsigned char *buf, size_t nframes)
{
    chosen_path()->xferout(sf, invecs, buf, nframes);
}
