// xq_readsf~: the sample-exact disk-streaming player.
//
// The disk thread keeps the FIFO filled with raw file bytes in the order in
// which they will play: the frame at the FIFO's tail always belongs to the
// instant `fifo_tailtime` of the time base.  The perform routine reads the
// time base once per block, skips or restarts the FIFO to stay on that
// schedule, and converts the bytes at the tail into the outlets.
#include "xq_soundfile.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

extern "C" {
#include <g_canvas.h>
#include <s_stuff.h>
}

namespace {

constexpr const char *class_name = "xq_readsf~";
constexpr int read_size = XQ_READSF_READSIZE;
constexpr int initial_vecsize = XQ_READSF_FIFOBLOCK;
// a WAVE header's channel field is 16 bits wide
constexpr int raw_max_channels = 65535;
// A file whose frames the object's buffer holds fewer of than this gets a
// FIFO of this many frames of its own (21 ms at 48 kHz, what the smallest
// buffer holds of 64 float channels), within the largest buffer an object
// may ask for: room for the blocks that Pd computes in a row, and for the
// disk to catch up meanwhile.
constexpr int fifo_min_frames = 1024;

t_class *xq_readsf_class;

// ------------------------------------------------------------------
// FIFO arithmetic, under the lock

// The FIFO's bytes for frames of `bpf` bytes: the object's buffer (whole
// 128-frame blocks or whole frames), or at least fifo_min_frames frames.
int fifo_bytes(int bufsize, int bpf)
{
    const int own = xq_sfstream_fifosize(bufsize, bpf);
    const long long least = static_cast<long long>(fifo_min_frames) * bpf;
    if (own >= least)
        return own;
    const long long most = XQ_READSF_MAXBUFSIZE - XQ_READSF_MAXBUFSIZE % bpf;
    return static_cast<int>(std::max<long long>(own, std::min(least, most)));
}

unsigned char *fifo_memory(const t_xq_sfstream *x)
{
    return x->framesbuf ? x->framesbuf : x->buf;
}

// Bytes between the tail and the head; the FIFO never fills completely,
// so head == tail is always empty.
int fifo_data(const t_xq_sfstream *x)
{
    int n = x->fifohead - x->fifotail;
    return n < 0 ? n + x->fifosize : n;
}

int fifo_wrap(const t_xq_sfstream *x, long long index)
{
    return x->fifosize > 0 ? static_cast<int>(index % x->fifosize) : 0;
}

void zero_outlets(t_xq_sfstream *x, int from, int to)
{
    if (to <= from)
        return;
    for (int i = 0; i < x->nvecs; i++)
        std::memset(x->vecs[i] + from, 0, sizeof(t_sample) * (to - from));
}

// The sample widths the conversion knows; a raw file opened with any other
// plays zeros rather than whatever the signal vectors held before.
bool converts(int bytespersample)
{
    return bytespersample == 2 || bytespersample == 3 || bytespersample == 4
        || bytespersample == 8;
}

// Converts `nframes` frames that lie `skip` frames past the tail into
// outlet samples from `vecoffset` on.  The read is split where the FIFO
// wraps, and never goes past the data the disk thread has delivered: once
// the disk thread has stopped for good, what it never wrote plays as zeros.
void convert_from_tail(t_xq_sfstream *x, const t_xq_soundfile *sf, int skip,
    int vecoffset, int nframes)
{
    const int bpf = sf->bytesperframe;
    int have = bpf > 0 && converts(sf->bytespersample) ? fifo_data(x) / bpf - skip : 0;
    int count = have < nframes ? (have > 0 ? have : 0) : nframes;
    int pos = fifo_wrap(x, x->fifotail + static_cast<long long>(skip) * bpf);
    int done = 0;
    while (done < count) {
        int run = (x->fifosize - pos) / bpf;
        if (run > count - done)
            run = count - done;
        if (run <= 0) {
            // a frame split by the wrap cannot happen (the FIFO is whole
            // frames), but never read outside it
            break;
        }
        xq_soundfile_xferin_sample(sf, x->nvecs, x->vecs,
            static_cast<size_t>(vecoffset + done), fifo_memory(x) + pos,
            static_cast<size_t>(run));
        done += run;
        pos = fifo_wrap(x, static_cast<long long>(pos) + run * bpf);
    }
    zero_outlets(x, vecoffset + done, vecoffset + nframes);
}

// The block's frames are consumed: the tail moves on by n frames, wrapping
// by the FIFO size so that it keeps belonging to `fifo_tailtime`.  Past the
// end of what a stopped disk thread delivered, the tail stops at the head.
void consume(t_xq_sfstream *x, int bpf, int nframes)
{
    long long bytes = static_cast<long long>(nframes) * bpf;
    if (x->eof && bytes > fifo_data(x))
        bytes = fifo_data(x);
    x->fifotail = fifo_wrap(x, x->fifotail + bytes);
    x->fifo_tailtime += nframes;
}

// The block that restarts the FIFO finds it empty and stays silent, so
// the disk thread positions the file for the next block (at now + n): had
// it begun with this block's frames, the next block would have to skip
// them and still find its own, and a block of half the FIFO or more
// would never find both.
void restart_fifo(t_xq_sfstream *x, int64_t now, int n)
{
    // A disk thread that has stopped for good (a read failure) will not
    // refill: keep eof, so that the next steps still report the failure
    // instead of waiting for data.
    const bool stopped = x->request == SF_REQ_NOTHING;
    if (!stopped)
        x->eof = 0;
    x->fifohead = x->fifotail = 0;
    x->fifo_starttime = x->fifo_tailtime = static_cast<double>(stopped ? now : now + n);
    x->fifo_restarts++;
    pthread_cond_signal(&x->requestcondition);
}

// A start keeps the cycle's first frames at the tail for its start time.
// The disk thread of a file shorter than its header says stops after its
// first pass, so that a start finds what it read: it goes on now.
void keep_fifo(t_xq_sfstream *x, double starttime)
{
    x->fifo_starttime = x->fifo_tailtime = starttime;
    if (x->eof && x->request == SF_REQ_BUSY) {
        x->eof = 0;
        pthread_cond_signal(&x->requestcondition);
    }
}

// The time base moved on by d frames since the frame at the tail.  Within
// the data at hand the tail skips them.  Beyond it, while the disk thread
// is still filling (a slow read, a refill after a restart), the data at
// hand is skipped too and the rest follows as it arrives: the disk reads
// on from where it is, so the tail stays in phase, and storage that takes
// longer than a block for a chunk still catches up.  A jump beyond what
// the FIFO could hold restarts it.
void follow_forward(t_xq_sfstream *x, int64_t now, long long d, int bpf, int n)
{
    const int data = fifo_data(x);
    if (d * bpf < data) {
        x->fifotail = fifo_wrap(x, x->fifotail + d * bpf);
        x->fifo_tailtime = now;
    } else if (x->eof) {
        // the disk thread has stopped: nothing more comes, zeros follow
        x->fifotail = x->fifohead;
        x->fifo_tailtime = now;
    } else if (d * bpf < x->fifosize) {
        const int frames = data / bpf;
        x->fifotail = fifo_wrap(x, x->fifotail + static_cast<long long>(frames) * bpf);
        x->fifo_tailtime += frames;
        if (frames > 0)
            pthread_cond_signal(&x->requestcondition);
    } else
        restart_fifo(x, now, n);
}

// Posts a message about the file, after the type the open found or named.
void report(t_xq_sfstream *x, const char *text)
{
    xq_sfstream_post_file_text(x, "[readsf~]", x->soundfile.type, x->filename, text);
}

// A block whose data is not all there is silent; the frames of it that
// are there come too late to be heard.  They leave the FIFO now, so that
// the disk thread has the room for the next block meanwhile: skipped only
// with the next block, a FIFO that holds less than two blocks would never
// have this block's frames and the next one's at once, and would stay
// silent after one late block.
void drop_late(t_xq_sfstream *x, int64_t now, int n, int bpf)
{
    int64_t late = now + n - xq_sfstream_frames_i64(x->fifo_tailtime);
    const int64_t have = fifo_data(x) / bpf;
    if (late > have)
        late = have;
    if (late <= 0)
        return;
    x->fifotail = fifo_wrap(x, x->fifotail + late * bpf);
    x->fifo_tailtime += static_cast<double>(late);
    x->tail_waits = 0;  // the tail holds the frame of its time now
    pthread_cond_signal(&x->requestcondition);
}

void report_error(t_xq_sfstream *x)
{
    report(x, xq_soundfile_strerror(x->fileerror));
}

// The frames a player plays of a file: every whole frame of its data, up
// to what a frame time code counts.
int64_t playable_frames(int64_t databytes, int bytesperframe)
{
    int64_t frames = bytesperframe > 0 ? databytes / bytesperframe : 0;
    return frames < INT32_MAX ? frames : INT32_MAX;
}

// The end of a playback: the disk thread closes the file, the bang goes.
void end_playback(t_xq_sfstream *x)
{
    x->request = SF_REQ_CLOSE;
    x->state = SF_STATE_IDLE;
    clock_delay(x->clock, 0);
}

bool ends_in_block(int64_t now, int n, int64_t endtime)
{
    return now + n > endtime;
}

// An end set by a message ("stop now", a frame time) ends the playback in
// its block even while the data is late or the file is not open yet: the
// block stays silent and the bang comes.  The default end waits for the
// data, with which it is resolved.
bool ends_without_data(t_xq_sfstream *x, int64_t now, int n)
{
    if (x->endtime == XQ_TIME_UNSET
        || !ends_in_block(now, n, xq_sfstream_frames_i64(x->endtime)))
        return false;
    end_playback(x);
    return true;
}

// A block plays only when the FIFO holds it with a frame to spare, so that
// the disk thread can go on reading while the block waits at the tail.
bool block_fits(const t_xq_sfstream *x, int n)
{
    const long long bpf = x->soundfile.bytesperframe;
    return (static_cast<long long>(n) + 1) * bpf <= x->fifosize;
}

// Says once that the file cannot play at this block size and ends, with
// no length when none was reported (as a failed open).
void refuse_blocks(t_xq_sfstream *x, int n)
{
    pd_error(x, "%s: blocks of %d frames do not fit its buffer of %d bytes", class_name, n,
        x->fifosize);
    if (x->frames_report == 0)
        clock_delay(x->frames_clock, 0);
    end_playback(x);
}

// Learns the file's length once the disk thread has opened it; returns 1
// when it is known now for the first time.  A file whose blocks do not
// fit the buffer is refused then, with no length.
int learn_length(t_xq_sfstream *x, int n)
{
    if (x->frames_report != 0 || x->databytes < 0)
        return 0;
    const int bpf = x->soundfile.bytesperframe;
    const int frames = static_cast<int>(playable_frames(x->databytes, bpf));
    if (frames == 0)
        return 0;
    if (!block_fits(x, n)) {
        refuse_blocks(x, n);
        return 0;
    }
    x->frames_report = frames;
    if (x->databytes / bpf > INT32_MAX) {
        char text[160];
        snprintf(text, sizeof text, "%lld frames; plays the first %d, the "
            "most a frame time code counts",
            static_cast<long long>(x->databytes / bpf), INT32_MAX);
        report(x, text);
    }
    clock_delay(x->frames_clock, 0);
    return 1;
}

void fail(t_xq_sfstream *x, bool with_frames)
{
    report_error(x);
    x->state = SF_STATE_IDLE;
    if (with_frames)
        clock_delay(x->frames_clock, 0);
    clock_delay(x->clock, 0);
}

// ------------------------------------------------------------------
// The disk thread

struct free_deleter {
    void operator()(unsigned char *p) const { std::free(p); }
};
using fifo_buffer = std::unique_ptr<unsigned char, free_deleter>;

struct disk_state {
    t_xq_soundfile sf;       // the thread's own description
    long long databytes = 0; // whole frames of sample data after the onset
    long long position = 0;  // file byte of the next chunk
    long long datastart = 0; // first byte after the onset
    long long dataend = 0;   // the byte after the last sample byte
    int positionings = 0;    // times the file was positioned since its open
    unsigned int restarts = 0; // the restart of the FIFO it was positioned for
    bool failing = false;    // the last seek or read failed
    std::chrono::steady_clock::time_point first_failure; // of the failures in a row
};

void close_file(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    x->soundfile.fd = -1;
    lock.unlock();
    if (d.sf.fd >= 0)
        sys_close(d.sf.fd);
    d.sf.fd = -1;
    lock.lock();
}

// A new request came while streaming: close the file and let the main loop
// serve it (an open request thus replaces the file).
void leave(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    if (d.sf.fd >= 0) {
        if (x->request != SF_REQ_OPEN)
            x->eof = 1;
        close_file(x, d, lock);
    }
    pthread_cond_signal(&x->answercondition);
}

// False when a new request came meanwhile: the file is then left and the
// caller returns to the main loop, which serves that request.
bool still_busy(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    if (x->request == SF_REQ_BUSY)
        return true;
    leave(x, d, lock);
    return false;
}

// Answers, then sleeps until the perform routine or a message wakes the
// thread; false when that was a new request (see still_busy).
bool wait_busy(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    pthread_cond_signal(&x->answercondition);
    lock.wait(&x->requestcondition);
    return still_busy(x, d, lock);
}

// The stream has ended for good (a seek or read failure, an empty cycle).
void give_up(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock, int error)
{
    if (error)
        x->fileerror = error;
    x->request = SF_REQ_NOTHING;
    x->eof = 1;
    close_file(x, d, lock);
    pthread_cond_signal(&x->answercondition);
}

// A seek or read that fails is tried again for a while: storage that
// fails once (a card busy with something else, a loose contact) does not
// end a playback, and the FIFO plays on meanwhile.
constexpr auto retry_span = std::chrono::milliseconds(100);
constexpr long retry_pause_ns = 10 * 1000 * 1000;

// Sleeps before the next try of a failed seek or read, with the lock
// released and woken early by any request; false once the failures in a
// row have lasted retry_span, when the stream gives up.
bool pause_before_retry(t_xq_sfstream *x, disk_state &d)
{
    const auto now = std::chrono::steady_clock::now();
    if (!d.failing) {
        d.failing = true;
        d.first_failure = now;
    } else if (now - d.first_failure >= retry_span)
        return false;
    // the conditions run on the wall clock; the span above does not
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += retry_pause_ns;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&x->requestcondition, &x->mutex, &until);
    return true;
}

// The smallest read worth waking for: a large one, but never so large
// that the FIFO, full up to that, would hold less than a block and a bit:
// the perform routine needs a whole block at the tail to play it.
long long least_read(const t_xq_sfstream *x, int fifosize, int bpf)
{
    const long long spare = fifosize - static_cast<long long>(x->vecsize) * bpf;
    if (spare / 2 < read_size)
        return spare / 2 > 1 ? spare / 2 : 1;
    return read_size;
}

// Bytes to read next: never across the buffer's end or the cycle end, and
// never so far that the head would catch up with the tail from behind;
// 0 when there is no room for a large read.  The stretch that ends at the
// buffer's end is read whatever its size while the tail is not at 0.
long long chunk_size(const t_xq_sfstream *x, int fifosize, int bpf, long long remaining)
{
    long long want = remaining < read_size ? remaining : read_size;
    long long room;
    if (x->fifohead < x->fifotail)
        room = x->fifotail - x->fifohead - 1;
    else if (x->fifotail != 0)
        return want < fifosize - x->fifohead ? want : fifosize - x->fifohead;
    else
        room = fifosize - x->fifohead - 1;
    if (room < least_read(x, fifosize, bpf))
        return 0;
    return want < room ? want : room;
}

// Zeros the last `bytes` bytes that the disk thread delivered, as far as
// the perform routine has not taken them yet.
void zero_before_head(t_xq_sfstream *x, unsigned char *fifo, int fifosize, long long bytes)
{
    const int data = fifo_data(x);
    long long left = bytes < data ? bytes : data;
    int end = x->fifohead;
    while (left > 0) {
        if (end == 0)
            end = fifosize;
        const long long run = left < end ? left : end;
        std::memset(fifo + end - run, 0, static_cast<size_t>(run));
        end -= static_cast<int>(run);
        left -= run;
    }
}

// Keeps the FIFO filled in phase with the schedule until a new request
// arrives or the stream ends.
void fill_fifo(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    const int bpf = d.sf.bytesperframe;
    int fifosize = x->fifosize;
    for (;;) {
        long long cyclebytes = x->looplength != 0
            ? static_cast<long long>(x->looplength) * bpf : d.databytes;
        long long cyclebegin = d.datastart + static_cast<long long>(x->loopstart) * bpf;
        long long cycleend = cyclebegin + cyclebytes;
        if (cyclebytes <= 0) {
            give_up(x, d, lock, XQ_SOUNDFILE_ERR_NO_FRAMES);
            return;
        }
        if (d.positionings == 0 || x->fifo_restarts != d.restarts) {
            // Position the file so that the first frame written is the
            // cycle frame that plays at `fifo_starttime`; before the start
            // time is known, the cycle's first frame.  An empty FIFO is
            // no sign of a restart: the tail meets the head at 0 too.
            d.restarts = x->fifo_restarts;
            d.positionings++;
            double s = x->starttime == XQ_TIME_UNSET ? x->fifo_starttime : x->starttime;
            long long offset = bpf * (static_cast<long long>(x->fifo_starttime)
                - static_cast<long long>(s));
            if (offset >= 0)
                d.position = cyclebegin + offset % cyclebytes;
            else
                d.position = cycleend - (-offset) % cyclebytes;
        }
        if (d.position >= cycleend)
            d.position = cyclebegin;
        long long remaining = cycleend - d.position;

        const long long want = chunk_size(x, fifosize, bpf, remaining);
        if (want <= 0) {
            if (!wait_busy(x, d, lock))
                return;
            fifosize = x->fifosize;
            continue;
        }

        const int head0 = x->fifohead;
        const double time0 = x->fifo_starttime;
        const unsigned int restarts0 = x->fifo_restarts;
        // the chunk belongs to the FIFO only if the perform routine did not
        // restart or re-time it while the lock was released
        auto same_fifo = [&] {
            return x->fifohead == head0 && x->fifo_starttime == time0
                && x->fifo_restarts == restarts0;
        };
        const long long position = d.position;
        unsigned char *const fifo = fifo_memory(x);
        lock.unlock();
        bool seek_ok = true;
        if (position < d.dataend)
            seek_ok = lseek(d.sf.fd, static_cast<off_t>(position), SEEK_SET)
                == static_cast<off_t>(position);
        long long avail = d.dataend - position;
        long long ask = avail > want ? want : (avail > 0 ? avail : 0);
        ssize_t got = 0;
        if (seek_ok && ask > 0)
            got = xq_read_all(d.sf.fd, fifo + head0, static_cast<size_t>(ask));
        int error = errno;
        long long zeros = 0;
        if (seek_ok && got == ask) {
            zeros = want - ask;
            std::memset(fifo + head0 + ask, 0, static_cast<size_t>(zeros));
        }
        lock.lock();

        if (!still_busy(x, d, lock))
            return;
        if (!seek_ok || got < 0) {
            if (!pause_before_retry(x, d)) {
                give_up(x, d, lock, error ? error : EIO);
                return;
            }
            if (!still_busy(x, d, lock))
                return;
            fifosize = x->fifosize;
            continue;
        }
        d.failing = false;
        if (ask > 0 && got == 0) {
            // The file ends before the length its header announced.  Its
            // real end becomes the end of the data: the cycle keeps its
            // announced length and plays zeros past the last frame.  On
            // the pass that follows the open, while no start has set its
            // time, the stream has then run dry (eof, no error) and the
            // thread fills no more: it keeps the file open and what it
            // read in the FIFO, and waits until a start keeps that (and
            // lets it go on) or restarts the FIFO, which it can still
            // position within what the file holds.
            lock.unlock();
            off_t length = lseek(d.sf.fd, 0, SEEK_END);
            lock.lock();
            if (!still_busy(x, d, lock))
                return;
            if (length < 0) {
                give_up(x, d, lock, errno ? errno : EIO);
                return;
            }
            long long end = length < position ? length : position;
            // the data ends with its last whole frame: the bytes of a
            // partial one, read already, are silenced before they play
            end = d.datastart + (end > d.datastart ? (end - d.datastart) / bpf * bpf : 0);
            if (end < position && same_fifo())
                zero_before_head(x, fifo, fifosize, position - end);
            if (end < d.dataend)
                d.dataend = end;
            if (d.positionings == 1 && same_fifo() && x->starttime == XQ_TIME_UNSET) {
                x->eof = 1;
                do {
                    if (!wait_busy(x, d, lock))
                        return;
                } while (x->eof);
                fifosize = x->fifosize;
            }
            continue;
        }
        if (same_fifo()) {
            // a short read is committed as it came; the rest of the
            // data (and any zero padding) follows with the next chunk
            long long n = got + zeros;
            d.position += n;
            if (d.position == cycleend)
                d.position = cyclebegin;
            x->fifohead = static_cast<int>(head0 + n);
            if (x->fifohead == fifosize)
                x->fifohead = 0;
        }
        pthread_cond_signal(&x->answercondition);
        if (!still_busy(x, d, lock))
            return;
        fifosize = x->fifosize;
    }
}

void open_file(t_xq_sfstream *x, disk_state &d, xq_sfstream_lock &lock)
{
    const unsigned int onset = x->onsetframes;
    const char *filename = x->filename;
    const char *dirname = canvas_getdir(x->canvas)->s_name;
    x->request = SF_REQ_BUSY;
    x->fileerror = 0;

    if (d.sf.fd >= 0) {
        close_file(x, d, lock);
        if (!still_busy(x, d, lock))
            return;
    }

    xq_soundfile_copy(&d.sf, &x->soundfile);
    // The search path list is the disk thread's from here on, so that an
    // "open" meanwhile cannot free it while the opener reads it.
    t_namelist *namelist = x->namelist;
    x->namelist = nullptr;
    lock.unlock();
    errno = 0;
    int64_t databytes = 0;
    int fd = xq_open_soundfile_sized(dirname, filename, namelist, &d.sf, onset, &databytes);
    int error = errno;
    if (namelist)
        namelist_free(namelist);
    if (fd >= 0 && d.sf.bytesperframe <= 0) {
        // a header that declares no channels or samples cannot stream
        sys_close(fd);
        d.sf.fd = fd = -1;
        error = XQ_SOUNDFILE_ERR_BAD_HEADER;
    }
    // A file of large frames gets a FIFO of its own, allocated here where
    // waiting is allowed (only this thread changes `framesbuf`).
    const int fifosize = fd >= 0 ? fifo_bytes(x->bufsize, d.sf.bytesperframe) : 0;
    fifo_buffer fresh;
    if (fifosize > x->bufsize && fifosize != x->framesbufsize) {
        fresh.reset(static_cast<unsigned char *>(std::calloc(static_cast<size_t>(fifosize), 1)));
        if (!fresh) {
            sys_close(fd);
            d.sf.fd = fd = -1;
            error = ENOMEM;
        }
    }
    lock.lock();

    if (d.sf.fd < 0) {
        x->eof = 1;
        x->fileerror = error ? error : XQ_SOUNDFILE_ERR_BAD_HEADER;
        if (x->request == SF_REQ_BUSY)
            x->request = SF_REQ_NOTHING;
        pthread_cond_signal(&x->answercondition);
        return;
    }
    // A new "open" that came meanwhile has prepared the record's
    // description for its own file: leave it as it is.
    if (!still_busy(x, d, lock))
        return;
    xq_soundfile_copy(&x->soundfile, &d.sf);
    x->databytes = databytes;
    d.databytes = playable_frames(databytes, d.sf.bytesperframe) * d.sf.bytesperframe;

    // The perform routine reads no FIFO byte until this file's first
    // chunk: the buffer it replaces is freed once the lock is released.
    if (fresh || (fifosize <= x->bufsize && x->framesbuf)) {
        unsigned char *old = x->framesbuf;
        x->framesbuf = fresh.release();
        x->framesbufsize = x->framesbuf ? fifosize : 0;
        fresh.reset(old);
    }
    x->fifohead = 0;
    x->fifosize = fifosize;
    x->wakeperiod = x->wakecountdown =
        xq_sfstream_wakeperiod(x->fifosize, x->vecsize, d.sf.bytesperframe);
    d.datastart = d.sf.headersize + static_cast<long long>(onset) * d.sf.bytesperframe;
    d.dataend = d.datastart + d.databytes;
    d.position = 0;
    d.positionings = 0;
    d.failing = false;
    if (fresh) {
        lock.unlock();
        fresh.reset();
        lock.lock();
        if (!still_busy(x, d, lock))
            return;
    }
    if (d.databytes == 0) {
        // less than a frame after the onset: nothing to play, not even
        // as a loop (of silence, that would never end), and no length
        give_up(x, d, lock, XQ_SOUNDFILE_ERR_NO_FRAMES);
        return;
    }
    fill_fifo(x, d, lock);
}

// ------------------------------------------------------------------
// Messages

void start_at(t_xq_sfstream *x, double starttime)
{
    xq_sfstream_lock lock(x);
    x->changed = 1;
    x->state = SF_STATE_STREAM;
    x->starttime = starttime;
    // The cycle's first frames, read since the open, wait for a start time
    // at the tail: the disk thread positions for them, should it have
    // read nothing yet, and a start that has passed restarts the FIFO.
    if (x->tail_waits && starttime != XQ_TIME_UNSET)
        x->fifo_starttime = x->fifo_tailtime = starttime;
    x->start_logicaltime = clock_getlogicaltime();
    pthread_cond_signal(&x->requestcondition);
}

bool may_start(t_xq_sfstream *x)
{
    if (x->state != SF_STATE_STARTUP && x->state != SF_STATE_READY) {
        pd_error(x, "[readsf~]: start requested with no prior 'open'");
        return false;
    }
    return true;
}

bool may_stop(t_xq_sfstream *x)
{
    if (x->state != SF_STATE_STARTUP && x->state != SF_STATE_STREAM
        && x->state != SF_STATE_READY) {
        pd_error(x, "[readsf~]: stop requested with no prior 'open'");
        return false;
    }
    return true;
}

void stop_now(t_xq_sfstream *x)
{
    xq_sfstream_lock lock(x);
    x->state = SF_STATE_IDLE;
    x->request = SF_REQ_CLOSE;
    pthread_cond_signal(&x->requestcondition);
}

// An "open" whose raw description the player cannot play: what played
// stops, and the object answers as a failed open does, with no length
// (1 0 0) and a bang.
void refuse_open(t_xq_sfstream *x)
{
    stop_now(x);
    x->frames_report = 0;
    clock_delay(x->frames_clock, 0);
    clock_delay(x->clock, 0);
}

// A raw description is the user's word for the file's layout: refuse what
// the conversion cannot read (a width other than 2, 3, 4 or 8 bytes would
// play garbage or nothing) and more channels than a WAVE file can carry.
bool raw_playable(t_xq_sfstream *x, const char *filename, t_float nchannels,
    t_float bytespersample)
{
    // the numbers as Pd prints them, truncated as they would be taken
    if (!(bytespersample < 9) || !converts(static_cast<int>(bytespersample))) {
        pd_error(x, "[readsf~] open: %s: cannot play %g bytes per sample (only 2, 3, 4 or 8)",
            filename, std::trunc(bytespersample));
        return false;
    }
    if (!(nchannels < raw_max_channels + 1)) {
        pd_error(x, "[readsf~] open: %s: cannot play %g channels (at most %d)", filename,
            std::trunc(nchannels), raw_max_channels);
        return false;
    }
    return true;
}

void set_endtime(t_xq_sfstream *x, double endtime)
{
    xq_sfstream_lock lock(x);
    x->endtime = endtime;
    pthread_cond_signal(&x->requestcondition);
}

// Playing, or waiting for a start of a known time: a change of schedule
// is then the perform routine's to follow.  A start without a time that
// has not yet played still plays the cycle's first frames.
bool start_is_timed(const t_xq_sfstream *x)
{
    return x->state == SF_STATE_STREAM && x->starttime != XQ_TIME_UNSET;
}

void set_loop(t_xq_sfstream *x, int *field, int value)
{
    xq_sfstream_lock lock(x);
    *field = value;
    if (start_is_timed(x)) {
        x->changed = 1;
        x->tail_waits = 0;
    } else {
        // the start to come, or a start without a time that has not yet
        // played, keeps the new cycle's first frames: read them
        restart_fifo(x, 0, 0);
    }
    pthread_cond_signal(&x->requestcondition);
}

// A frame time code argument of at least `least` frames.  A malformed one
// posts the frame time code text (and `hint`, if any), a smaller one
// `range_text`; both return false.
bool frames_at_least(t_xq_sfstream *x, int argc, t_atom *argv, int32_t least,
    const char *range_text, const char *hint, int32_t *frames)
{
    if (!xq_sfstream_frames_arg(x, class_name, argc, argv, frames)) {
        if (hint)
            pd_error(x, "%s", hint);
        return false;
    }
    if (*frames < least) {
        pd_error(x, "%s", range_text);
        return false;
    }
    return true;
}

int xq_readsf_one_iter(const char *path, void *user)
{
    auto *x = static_cast<t_xq_sfstream *>(user);
    x->namelist = namelist_append(x->namelist, path, 0);
    return 1;
}

const t_xq_soundfile_type *find_type(const char *name)
{
    for (int i = 0; i < xq_sf_numtypes; i++)
        if (!std::strcmp(name, xq_sf_types[i]->name))
            return xq_sf_types[i];
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------
// The class, with C linkage like every Pd method

extern "C" {

static void *xq_readsf_child_main(void *arg)
{
    auto *x = static_cast<t_xq_sfstream *>(arg);
    disk_state d;
    xq_soundfile_clear(&d.sf);
    xq_sfstream_lock lock(x);
    for (;;) {
        switch (x->request) {
        case SF_REQ_OPEN:
            open_file(x, d, lock);
            break;
        case SF_REQ_CLOSE:
            if (d.sf.fd >= 0)
                close_file(x, d, lock);
            if (x->request == SF_REQ_CLOSE)
                x->request = SF_REQ_NOTHING;
            pthread_cond_signal(&x->answercondition);
            break;
        case SF_REQ_QUIT:
            if (d.sf.fd >= 0)
                close_file(x, d, lock);
            x->request = SF_REQ_NOTHING;
            pthread_cond_signal(&x->answercondition);
            return nullptr;
        default:
            pthread_cond_signal(&x->answercondition);
            lock.wait(&x->requestcondition);
            break;
        }
    }
}

static void xq_readsf_tick(t_xq_sfstream *x)
{
    outlet_bang(x->bang_outlet);
}

static void xq_readsf_frame_out_tick(t_xq_sfstream *x)
{
    t_xq_frame_time_code code;
    xq_frame_time_code_from_frames(x->frames_report, &code);
    xq_frame_time_code_out(&code, x->frames_outlet);
}

static void *xq_readsf_new(t_floatarg fnchannels, t_floatarg fbufsize)
{
    int nchannels = xq_sfstream_channels_arg(fnchannels);
    int bufsize = xq_sfstream_bufsize_arg(fbufsize, nchannels);
    auto *buf = static_cast<unsigned char *>(getbytes(static_cast<size_t>(bufsize)));
    if (!buf)
        return nullptr;

    auto *x = reinterpret_cast<t_xq_sfstream *>(pd_new(xq_readsf_class));
    for (int i = 0; i < nchannels; i++)
        outlet_new(&x->x_obj, gensym("signal"));
    x->bang_outlet = outlet_new(&x->x_obj, &s_bang);
    x->frames_outlet = outlet_new(&x->x_obj, &s_anything);
    x->nvecs = nchannels;
    x->vecsize = initial_vecsize;
    x->state = SF_STATE_IDLE;
    x->clock = clock_new(x, reinterpret_cast<t_method>(xq_readsf_tick));
    x->frames_clock = clock_new(x, reinterpret_cast<t_method>(xq_readsf_frame_out_tick));
    x->canvas = canvas_getcurrent();
    xq_soundfile_clear(&x->soundfile);
    x->soundfile.nchannels = 1;
    x->soundfile.bytespersample = 2;
    x->soundfile.bytesperframe = 2;
    x->bufsize = bufsize;
    x->buf = buf;
    x->framesbuf = nullptr;
    x->framesbufsize = 0;
    x->fifohead = x->fifotail = x->fifosize = 0;
    x->request = SF_REQ_NOTHING;
    x->frames_report = x->looplength = x->loopstart = 0;
    x->databytes = -1;
    x->changed = 0;
    x->namelist = nullptr;
    x->anchor_name = nullptr;
    x->anchor = nullptr;
    x->fifo_starttime = x->fifo_tailtime = x->start_logicaltime = x->starttime = 0.0;
    x->endtime = XQ_TIME_UNSET;
    x->block_logicaltime = -1.0;
    x->block_offset = 0;
    x->tail_waits = 0;
    x->fifo_restarts = 0;

    if (!xq_sfstream_start(x, xq_readsf_child_main)) {
        pd_error(nullptr, "%s: cannot start the disk thread: %s", class_name, strerror(errno));
        freebytes(buf, static_cast<size_t>(bufsize));
        clock_free(x->clock);
        clock_free(x->frames_clock);
        // an object without a buffer has no disk thread: its destructor
        // then releases nothing and waits for no answer
        x->buf = nullptr;
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

static void xq_readsf_free(t_xq_sfstream *x)
{
    if (!x->buf)
        return;
    xq_sfstream_stop(x, "[readsf~] free: join failed");
    freebytes(x->buf, static_cast<size_t>(x->bufsize));
    std::free(x->framesbuf);
    clock_free(x->clock);
    clock_free(x->frames_clock);
    if (x->namelist)
        namelist_free(x->namelist);
}

static void xq_readsf_start(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    if (!may_start(x))
        return;
    double starttime = XQ_TIME_UNSET;
    if (argc > 0) {
        int32_t frames;
        if (!frames_at_least(x, argc, argv, 0, "xq_readsf~: start time must be >= 0 frames.",
                nullptr, &frames))
            return;
        starttime = frames;
    }
    start_at(x, starttime);
}

static void xq_readsf_stop(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    if (!may_stop(x))
        return;
    if (argc == 0) {
        stop_now(x);
        return;
    }
    t_symbol *word = atom_getsymbolarg(0, argc, argv);
    if (word == gensym("now"))
        set_endtime(x, XQ_TIME_AT_ONCE);
    else if (word == gensym("end"))
        set_endtime(x, XQ_TIME_UNSET);
    else if (word == gensym("never"))
        set_endtime(x, XQ_TIME_NEVER);
    else {
        int32_t frames;
        if (frames_at_least(x, argc, argv, 0, "xq_readsf~: end time must be >= 0 frames.",
                nullptr, &frames))
            set_endtime(x, frames);
    }
}

static void xq_readsf_float(t_xq_sfstream *x, t_floatarg f)
{
    if (f != 0) {
        if (may_start(x))
            start_at(x, XQ_TIME_UNSET);
    } else if (may_stop(x))
        stop_now(x);
}

static void xq_readsf_loop_start(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    int32_t frames;
    if (frames_at_least(x, argc, argv, 0, "xq_readsf~: Loop start must be >= 0 frames.",
            "xq_readsf~: Use loopstart 1 0 0 to start at 0 frames.", &frames))
        set_loop(x, &x->loopstart, frames);
}

static void xq_readsf_loop_length(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    int32_t frames = 0;
    if (atom_getsymbolarg(0, argc, argv) == gensym("self")
        || frames_at_least(x, argc, argv, 1, "xq_readsf~: Loop length must be > 0 frames.",
            nullptr, &frames))
        set_loop(x, &x->looplength, frames);
}

static void xq_readsf_time(t_xq_sfstream *x, t_symbol *s)
{
    x->anchor_name = s;
    xq_sfstream_find_anchor(x, class_name);
    x->changed = 1;
    // the cycle's first frames read for a start still fit a start that is
    // yet to come, or one without a time that has not yet played; while
    // playing, the stream follows the new time base
    if (start_is_timed(x))
        x->tail_waits = 0;
}

static void xq_readsf_print(t_xq_sfstream *x)
{
    // under the lock: the disk thread moves the head and the file state
    xq_sfstream_lock lock(x);
    xq_sfstream_post_status(x);
    post("total frames %d", x->frames_report);
}

static void xq_readsf_open(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    const t_xq_soundfile_type *type = nullptr;
    while (argc > 0 && argv->a_type == A_SYMBOL && argv->a_w.w_symbol->s_name[0] == '-') {
        const t_xq_soundfile_type *flagged = find_type(argv->a_w.w_symbol->s_name + 1);
        if (!flagged) {
            pd_error(x, "[readsf~]: usage; open [flags] filename [onset] [headersize]...");
            pd_error(nullptr, "[nchannels] [bytespersample] [endian (b or l)]");
            post("flags: %s", xq_sf_typeargs);
            return;
        }
        type = flagged;
        argc--;
        argv++;
    }
    t_symbol *filesym = atom_getsymbolarg(0, argc, argv);
    t_float onset = atom_getfloatarg(1, argc, argv);
    t_float headersize = atom_getfloatarg(2, argc, argv);
    t_float nchannels = atom_getfloatarg(3, argc, argv);
    t_float bytespersample = atom_getfloatarg(4, argc, argv);
    t_symbol *endian = atom_getsymbolarg(5, argc, argv);
    if (!*filesym->s_name)
        return;
    if (onset < 0)
        onset = 0;
    if (nchannels < 1)
        nchannels = 1;
    // below 1 (0 when missing) a raw file takes the default width; 1, an
    // 8-bit file, would play as 16 bits
    if (bytespersample < 1)
        bytespersample = 2;
    if (headersize != 0 && !raw_playable(x, filesym->s_name, nchannels, bytespersample)) {
        refuse_open(x);
        return;
    }
    if (bytespersample < 2)
        bytespersample = 2;

    xq_sfstream_lock lock(x);
    if (x->namelist) {
        namelist_free(x->namelist);
        x->namelist = nullptr;
    }
    if (!sys_isabsolutepath(filesym->s_name))
        canvas_path_iterate(x->canvas, xq_readsf_one_iter, x);
    if (sys_verbose) {
        // only for the host's search trace; the disk thread opens the file
        char dirbuf[XQ_SF_MAXFILENAME], *nameptr;
        int fd = open_via_path(canvas_getdir(x->canvas)->s_name, filesym->s_name, "",
            dirbuf, &nameptr, XQ_SF_MAXFILENAME, 1);
        if (fd >= 0)
            sys_close(fd);
    }

    t_xq_soundfile &sf = x->soundfile;
    xq_soundfile_clear(&sf);
    x->request = SF_REQ_OPEN;
    x->filename = filesym->s_name;
    x->fifohead = x->fifotail = 0;

    if (endian->s_name[0] == 'b')
        sf.bigendian = 1;
    else if (endian->s_name[0] == 'l')
        sf.bigendian = 0;
    else if (!endian->s_name[0])
        sf.bigendian = xq_sys_isbigendian();
    else
        pd_error(x, "[readsf~] open: endianness neither 'b' nor 'l'");

    x->onsetframes = onset < 4294967295.0f ? static_cast<unsigned int>(onset) : UINT_MAX;
    // a header replaces these; keep the product in range meanwhile
    sf.nchannels = nchannels <= raw_max_channels ? static_cast<int>(nchannels)
        : raw_max_channels;
    sf.bytespersample = bytespersample < 8.0f ? static_cast<int>(bytespersample) : 8;
    sf.bytesperframe = sf.nchannels * sf.bytespersample;
    sf.bytelimit = 0;

    if (headersize != 0 && type)
        post("'-%s' overridden by headersize", type->name);
    if (headersize > 0) {
        sf.headersize = headersize < 2147483647.0f ? static_cast<int>(headersize) : INT_MAX;
        sf.type = nullptr;
    } else if (headersize == 0) {
        sf.headersize = -1;
        sf.type = type;
    } else {
        sf.headersize = 0;
        sf.type = nullptr;
    }

    x->fifo_starttime = x->fifo_tailtime = 0.0;
    // the disk thread reads the cycle from its first frame for the start
    x->tail_waits = 1;
    x->eof = 0;
    x->frames_report = 0;
    x->databytes = -1;
    x->fileerror = 0;
    x->state = SF_STATE_STARTUP;
    x->starttime = x->endtime = XQ_TIME_UNSET;
    pthread_cond_signal(&x->requestcondition);
}

static t_int *xq_readsf_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_xq_sfstream *>(w[1]);
    const int n = x->vecsize;
    xq_sfstream_count_block(x, n);

    if (x->state == SF_STATE_STARTUP) {
        {
            xq_sfstream_lock lock(x);
            if (learn_length(x, n))
                x->state = SF_STATE_READY;
            if (x->fileerror != 0)
                fail(x, true);
        }
        zero_outlets(x, 0, n);
        return w + 2;
    }
    if (x->state != SF_STATE_STREAM) {
        zero_outlets(x, 0, n);
        return w + 2;
    }

    xq_sfstream_lock lock(x);
    learn_length(x, n);
    if (x->state == SF_STATE_STREAM) {
        if (x->frames_report == 0) {
            if (x->fileerror != 0)
                fail(x, true);
            else
                ends_without_data(x, xq_sfstream_now(x), n);
        } else if (!block_fits(x, n))
            refuse_blocks(x, n);  // the block size grew since the length was learnt
    }
    if (x->state != SF_STATE_STREAM || x->frames_report == 0) {
        lock.unlock();
        zero_outlets(x, 0, n);
        return w + 2;
    }
    t_xq_soundfile sf;
    xq_soundfile_copy(&sf, &x->soundfile);
    const int bpf = sf.bytesperframe;
    const int64_t now = xq_sfstream_now(x);
    if (x->starttime == XQ_TIME_UNSET) {
        // A start without a time plays the cycle from its first frame: at
        // the start message's sample when that frame is read by then,
        // otherwise from the first block whose data is there, which is
        // then the start time.
        x->changed = 0;
        if (!x->tail_waits) {
            restart_fifo(x, now, n);
            x->tail_waits = 1;
        }
        if (!x->eof && fifo_data(x) < static_cast<long long>(n) * bpf) {
            ends_without_data(x, now, n);
            lock.unlock();
            zero_outlets(x, 0, n);
            return w + 2;
        }
        const int64_t message = xq_sfstream_start_sample(x);
        x->starttime = static_cast<double>(message > now ? message : now);
        keep_fifo(x, x->starttime);
    } else if (x->changed) {
        // A start ahead keeps the cycle's first frames read since the
        // open; any other change of schedule restarts the FIFO.
        x->changed = 0;
        if (x->tail_waits && x->starttime >= now)
            keep_fifo(x, x->starttime);
        else {
            x->tail_waits = 0;
            restart_fifo(x, now, n);
        }
    } else {
        // Follow the time base: skip the frames of passed instants within
        // the data at hand, restart the FIFO on a step back or a jump
        // beyond the data.  A tail that waits for its start lies ahead.
        long long d = now - xq_sfstream_frames_i64(x->fifo_tailtime);
        if (d < 0 && !x->tail_waits)
            restart_fifo(x, now, n);
        else if (d > 0) {
            x->tail_waits = 0;
            follow_forward(x, now, d, bpf, n);
        }
    }

    // Until the data for this block is there the outlets stay silent.  The
    // reference times do not move meanwhile: the chunk in flight was read
    // for them, and once it lands the skip above joins the schedule.
    if (!x->eof && fifo_data(x) < static_cast<long long>(n) * bpf) {
        if (!ends_without_data(x, now, n))
            drop_late(x, now, n, bpf);
        lock.unlock();
        zero_outlets(x, 0, n);
        return w + 2;
    }

    // A stream that a read failure ended first plays what it had read.
    if (x->fileerror != 0 && fifo_data(x) == 0) {
        fail(x, false);
        lock.unlock();
        zero_outlets(x, 0, n);
        return w + 2;
    }

    if (x->endtime == XQ_TIME_UNSET) {
        double c = x->looplength != 0 ? x->looplength : x->frames_report;
        if (c > 0) {
            if (now < x->starttime)
                x->endtime = x->starttime + c;
            else {
                long long cycles =
                    static_cast<long long>(std::floor((now - x->starttime) / c) + 1);
                x->endtime = x->starttime + c * static_cast<double>(cycles);
            }
        } else
            x->endtime = x->starttime;
    }
    x->state = SF_STATE_STREAM;

    const int64_t s = xq_sfstream_frames_i64(x->starttime);
    const int64_t e = xq_sfstream_frames_i64(x->endtime);
    // samples before the start instant are zeros on every path; a tail
    // that waits holds the start instant's frame, any other the frame of
    // the block's first sample
    const int z = s > now ? static_cast<int>(s - now < n ? s - now : n) : 0;
    const int skip = x->tail_waits ? 0 : z;

    if (ends_in_block(now, n, e)) {
        int k = e > now ? static_cast<int>(e - now < n ? e - now : n) : 0;
        if (k > z)
            convert_from_tail(x, &sf, skip, z, k - z);
        end_playback(x);
        lock.unlock();
        zero_outlets(x, 0, k > z ? z : k);
        zero_outlets(x, k, n);
        return w + 2;
    }

    if (z > 0) {
        lock.unlock();
        zero_outlets(x, 0, z);
        lock.lock();
        xq_soundfile_copy(&sf, &x->soundfile);
    }
    if (z < n)
        convert_from_tail(x, &sf, skip, z, n - z);
    if (!x->tail_waits)
        consume(x, bpf, n);
    else if (z < n) {
        consume(x, bpf, n - z);
        x->tail_waits = 0;
    }
    xq_sfstream_prefetch(fifo_memory(x), x->fifosize, x->fifotail,
        std::min(fifo_data(x), n * bpf), 0);

    if (--x->wakecountdown <= 0) {
        pthread_cond_signal(&x->requestcondition);
        x->wakecountdown = x->wakeperiod;
    }
    return w + 2;
}

static void xq_readsf_dsp(t_xq_sfstream *x, t_signal **sp)
{
    xq_sfstream_find_anchor(x, class_name);
    {
        xq_sfstream_lock lock(x);
        xq_sfstream_set_vecsize(x, sp[0]->s_n);
        for (int i = 0; i < x->nvecs; i++)
            x->vecs[i] = sp[i]->s_vec;
    }
    dsp_add(xq_readsf_perform, 1, x);
}

void xq_readsf_tilde_setup(void)
{
    xq_readsf_class = class_new(gensym("xq_readsf~"),
        reinterpret_cast<t_newmethod>(reinterpret_cast<t_method>(xq_readsf_new)),
        reinterpret_cast<t_method>(xq_readsf_free), sizeof(t_xq_sfstream),
        CLASS_DEFAULT, A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    class_addfloat(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_float));
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_start),
        gensym("start"), A_GIMME, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_stop),
        gensym("stop"), A_GIMME, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_dsp),
        gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_open),
        gensym("open"), A_GIMME, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_print),
        gensym("print"), A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_time),
        gensym("time"), A_SYMBOL, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_loop_length),
        gensym("looplength"), A_GIMME, A_NULL);
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_readsf_loop_start),
        gensym("loopstart"), A_GIMME, A_NULL);
}

}  // extern "C"
