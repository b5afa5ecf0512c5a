// The player's disk thread: it alone opens, positions, reads and closes
// the file, and keeps the FIFO filled with raw file bytes in the order in
// which they will play, so that the frame at the FIFO's tail always
// belongs to the instant `fifo_tailtime` of the time base.  It holds the
// object's lock except while it waits for the disk (open, seek, read,
// close, allocating a FIFO of its own); under the lock it writes the head,
// `eof`, `fileerror`, `request` (BUSY, NOTHING), the description and
// `databytes`, `fifosize` and `framesbuf`.  It never calls Pd but to open
// and close files.
#include "player/xq_player.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

extern "C" {
#include <g_canvas.h>
#include <s_stuff.h>
}

namespace xq_player {
namespace {

constexpr int read_size = XQ_READSF_READSIZE;
// A file whose frames the object's buffer holds fewer of than this gets a
// FIFO of this many frames of its own (21 ms at 48 kHz, what the smallest
// buffer holds of 64 float channels), within the largest buffer an object
// may ask for: room for the blocks that Pd computes in a row, and for the
// disk to catch up meanwhile.
constexpr int fifo_min_frames = 1024;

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
    xq_sfstream_wait_for(x, &x->requestcondition, retry_pause_ns);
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


}  // namespace

void *disk_main(void *arg)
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

}  // namespace xq_player
