// What the player and the recorder share: creation limits, the disk
// thread's life, FIFO geometry, the time base and the anchor lookup.
// Pd's scheduler thread runs all of it (constructors, destructors, the
// DSP method, perform); the disk threads use only the FIFO geometry.  The
// anchor lookup and the time base read no field the disk thread writes.
#include "stream/xq_sfstream.h"

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int max_channels = XQ_READSF_MAXCHANS;
constexpr int default_buf_per_channel = XQ_READSF_DEFBUFPERCHAN;
constexpr int min_bufsize = XQ_READSF_MINBUFSIZE;
constexpr int max_bufsize = XQ_READSF_MAXBUFSIZE;
constexpr int fifo_block_frames = XQ_READSF_FIFOBLOCK;
constexpr int wakeups_per_fifo = 16;
constexpr int fifo_rounding_share = 16;

int truncate_to_int(t_floatarg f)
{
    // creation arguments come from a patch: keep any float inside int range
    if (!(f > -2147483648.0f))
        return f != f ? 0 : INT32_MIN;
    if (f >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int>(f);
}

// Every cache line that holds one of the `bytes` bytes from `p` on.
void prefetch_lines(const unsigned char *p, int bytes, int for_write)
{
    constexpr uintptr_t line = 64;
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes);
    for (uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(line - 1); a < end; a += line) {
        const void *at = reinterpret_cast<const void *>(a);
        // the hint's read or write kind must be a constant
        if (for_write)
            __builtin_prefetch(at, 1, 3);
        else
            __builtin_prefetch(at, 0, 3);
    }
}

}  // namespace

int xq_sfstream_channels_arg(t_floatarg channels)
{
    int n = truncate_to_int(channels);
    if (n < 1)
        n = 1;
    if (n > max_channels)
        n = max_channels;
    return n;
}

int xq_sfstream_bufsize_arg(t_floatarg bufsize, int nchannels)
{
    int size = truncate_to_int(bufsize);
    if (size <= 0)
        return nchannels * default_buf_per_channel;
    if (size < min_bufsize)
        return min_bufsize;
    if (size > max_bufsize)
        return max_bufsize;
    return size;
}

int xq_sfstream_start(t_xq_sfstream *x, void *(*child_main)(void *))
{
    pthread_mutex_init(&x->mutex, nullptr);
    pthread_cond_init(&x->requestcondition, nullptr);
    pthread_cond_init(&x->answercondition, nullptr);
    // Disk threads take no signals: Pd's handlers (Ctrl-C among them) then
    // always run on Pd's own thread, never in the middle of a disk write.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = pthread_create(&x->childthread, nullptr, child_main, x);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        pthread_cond_destroy(&x->requestcondition);
        pthread_cond_destroy(&x->answercondition);
        pthread_mutex_destroy(&x->mutex);
        errno = error;  // for the caller's message
        return 0;
    }
    return 1;
}

void xq_sfstream_stop(t_xq_sfstream *x, const char *joinfailtext)
{
    {
        xq_sfstream_lock lock(x);
        x->request = SF_REQ_QUIT;
        pthread_cond_signal(&x->requestcondition);
        while (x->request != SF_REQ_NOTHING) {
            pthread_cond_signal(&x->requestcondition);
            lock.wait(&x->answercondition);
        }
    }
    if (pthread_join(x->childthread, nullptr) != 0)
        pd_error(x, "%s", joinfailtext);
    pthread_cond_destroy(&x->requestcondition);
    pthread_cond_destroy(&x->answercondition);
    pthread_mutex_destroy(&x->mutex);
}

int xq_sfstream_fifosize(int bufsize, int bytesperframe)
{
    // Whole blocks of 128 frames keep the common block sizes from
    // splitting at the FIFO's end; where they would waste more than a
    // sixteenth of the buffer (frames of many channels) whole frames do.
    const long long frame = bytesperframe > 0 ? bytesperframe : 1;
    long long unit = fifo_block_frames * frame;
    if (unit > bufsize / fifo_rounding_share)
        unit = frame;
    return static_cast<int>(bufsize - bufsize % unit);
}

void xq_sfstream_prefetch(const unsigned char *fifo, int fifosize, int from,
    int bytes, int for_write)
{
    if (!fifo || fifosize <= 0 || from < 0 || from >= fifosize || bytes <= 0)
        return;
    bytes = std::min(bytes, fifosize);
    const int before_end = std::min(bytes, fifosize - from);
    prefetch_lines(fifo + from, before_end, for_write);
    if (bytes > before_end)
        prefetch_lines(fifo, bytes - before_end, for_write);
}

int xq_sfstream_wakeperiod(int fifosize, int vecsize, int bytesperframe)
{
    // Sixteen wake-ups per FIFO length at the current block size; blocks
    // larger than a sixteenth of the FIFO wake the thread every block.
    long long per = static_cast<long long>(wakeups_per_fifo) * vecsize * bytesperframe;
    return per > 0 ? static_cast<int>(fifosize / per) : 0;
}

void xq_wait_for(pthread_cond_t *condition, pthread_mutex_t *mutex, long long ns)
{
    if (ns <= 0)
        return;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(ns % 1000000000LL);
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL) + until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(condition, mutex, &until);
}

void xq_sfstream_wait_for(t_xq_sfstream *x, pthread_cond_t *condition, long long ns)
{
    xq_wait_for(condition, &x->mutex, ns);
}

void xq_sfstream_set_vecsize(t_xq_sfstream *x, int vecsize)
{
    x->vecsize = vecsize;
    x->wakeperiod = xq_sfstream_wakeperiod(x->fifosize, vecsize, x->soundfile.bytesperframe);
    // a countdown set for other blocks (an open before the chain was
    // built) could let a FIFO of large blocks run dry before the next wake-up
    if (x->wakecountdown > x->wakeperiod)
        x->wakecountdown = x->wakeperiod;
}

uint32_t xq_sfstream_frames_u32(double frames)
{
    if (!(frames > 0))
        return 0;
    if (frames >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(frames);
}

int64_t xq_sfstream_frames_i64(double frames)
{
    constexpr double limit = 4611686018427387904.0;  // 2^62
    if (frames != frames)
        return 0;
    if (frames >= limit)
        return static_cast<int64_t>(limit);
    if (frames <= -limit)
        return -static_cast<int64_t>(limit);
    return static_cast<int64_t>(frames);
}

namespace {

// The own time base's reading: samples since the last start request,
// rounded up.
uint32_t own_reading(const t_xq_sfstream *x)
{
    return xq_frames_since_from_samples(
        clock_gettimesincewithunits(x->start_logicaltime, 1.0, 1));
}

}  // namespace

int64_t xq_sfstream_now(t_xq_sfstream *x)
{
    const uint32_t reading = x->anchor ? xq_time_anchor_get_time_since_start(x->anchor)
        : own_reading(x);
    const int tick = sys_getblksize();
    const int span = x->vecsize > tick ? x->vecsize : tick;
    return static_cast<int64_t>(reading) + x->block_offset - span;
}

int64_t xq_sfstream_start_sample(t_xq_sfstream *x)
{
    if (!x->anchor)
        return 0;
    return static_cast<int64_t>(xq_time_anchor_get_time_since_start(x->anchor))
        - own_reading(x);
}

void xq_sfstream_count_block(t_xq_sfstream *x, int n)
{
    const double now = clock_getlogicaltime();
    if (now == x->block_logicaltime)
        x->block_offset += n;
    else {
        x->block_logicaltime = now;
        x->block_offset = 0;
    }
}

void xq_sfstream_find_anchor(t_xq_sfstream *x, const char *classname)
{
    t_symbol *name = x->anchor_name;
    x->anchor = nullptr;
    if (!name || name == gensym("self"))
        return;
    t_xq_time_anchor *anchor = xq_time_anchor_find(name);
    if (anchor) {
        xq_time_anchor_usedindsp(anchor);
        x->anchor = anchor;
    } else if (*name->s_name)
        pd_error(x, "%s: %s: no such time anchor", classname, name->s_name);
}

int xq_sfstream_frames_arg(t_xq_sfstream *x, const char *classname, int argc,
    t_atom *argv, int32_t *frames)
{
    t_xq_frame_time_code code;
    if (xq_frame_time_code_from_atoms(argc, argv, &code) != 0) {
        pd_error(x, "%s: A frame time code must be three floats... 1|-1, epoch, frames.",
            classname);
        return 0;
    }
    *frames = xq_frames_from_time_code(&code);
    return 1;
}

void xq_sfstream_post_status(const t_xq_sfstream *x)
{
    post("state %d", x->state);
    post("fifo head %d", x->fifohead);
    post("fifo tail %d", x->fifotail);
    post("fifo size %d", x->fifosize);
    post("fd %d", x->soundfile.fd);
    post("eof %d", x->eof);
}

void xq_sfstream_post_file_text(const t_xq_sfstream *x, const char *prefix,
    const t_xq_soundfile_type *type, const char *name, const char *reason)
{
    const char *type_name = type ? type->name : "";
    const size_t fixed = strlen(prefix) + strlen(" : : ") + strlen(type_name)
        + strlen(reason);
    constexpr size_t longest_line = MAXPDSTRING - 10;
    char shortened[MAXPDSTRING];
    const size_t length = strlen(name);
    if (fixed + length > longest_line) {
        const size_t keep = longest_line - fixed - 3;
        snprintf(shortened, sizeof shortened, "%.*s...%s",
            static_cast<int>(keep / 2), name, name + length - (keep - keep / 2));
        name = shortened;
    }
    if (type)
        pd_error(x, "%s %s: %s: %s", prefix, type->name, name, reason);
    else
        pd_error(x, "%s: %s: %s", prefix, name, reason);
}
