// A take handed to a thread of its own.  An "open" that follows a take
// (the rotation "stop, open next.wav, start") and the destructor hand the
// take over with the FIFO it was queued in, and the recorder goes on at
// once with a fresh one.  The thread writes what is queued, and what the
// next block still brings up to the stop's sample, gives the file its
// final header, syncs and closes it, and lists the take's report for the
// closer's clock.  It touches no recorder: perform adds the last frames
// under the take's own mutex, and the report names its recorder by
// serial, for the recorder may be gone by then.
#include "recorder/xq_recorder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <sys/mman.h>

namespace xq_recorder {

unsigned char *fifo_alloc(int size)
{
    void *fifo = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return fifo == MAP_FAILED ? nullptr : static_cast<unsigned char *>(fifo);
}

void fifo_prefault(unsigned char *fifo, int size)
{
    // A kernel without it (before 5.14) says EINVAL, and perform then
    // faults each page in once as it first writes there.  Populating
    // changes no byte, so perform may write meanwhile; a FIFO already
    // unmapped by a take's thread only makes the call fail.
#ifdef MADV_POPULATE_WRITE
    if (madvise(fifo, static_cast<size_t>(size), MADV_POPULATE_WRITE) != 0) {
        // nothing to undo
    }
#else
    (void)fifo;
    (void)size;
#endif
}

void fifo_free(unsigned char *fifo, int size)
{
    if (fifo)
        munmap(fifo, static_cast<size_t>(size));
}

struct handed_take {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;  // data, room, the seal
    // set before the thread starts, read-only after
    unsigned char *fifo = nullptr;
    int fifobytes = 0;  // the memory's size
    int fifosize = 0;
    t_xq_soundfile sf{};
    const char *filename = nullptr;
    bool rf64 = false;
    bool report = false;
    unsigned int serial = 0;
    int64_t maxframes = 0;
    double end_logicaltime = XQ_TIME_UNSET;
    // under the mutex
    int head = 0;
    int tail = 0;
    int64_t takeframes = 0;
    bool sealed = false;  // perform adds no more frames
    bool inflight = false;  // the disk thread's call for it is still out
    int writeerror = 0;     // of that call, a write
    int createerror = 0;    // of the file's creation
    bool create = false;    // the thread creates the file, at `path`
    char path[XQ_SF_PATHSIZE] = "";
    bool closed = false;    // the disk thread finished the file: `result`
    finished_take result;
    // the thread's own once no call is in flight
    long long byteswritten = 0;
    // the thread, the recorder while it may add frames, the disk thread
    // while its call is in flight
    std::atomic<int> holders{1};
};

namespace {

struct disk_core {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool returning = false;          // the call is back: the lock comes next
    bool orphaned = false;           // the recorder is gone
    handed_take *inflight = nullptr; // handed over during the call
    pthread_cond_t *wake = nullptr;  // the recorder's request condition
    // the recorder, its disk thread, and closing threads that wake it
    std::atomic<int> holders{2};
};

void release(handed_take *t)
{
    if (t->holders.fetch_sub(1) == 1) {
        pthread_cond_destroy(&t->changed);
        pthread_mutex_destroy(&t->mutex);
        delete t;
    }
}

// Writes the queue until it is empty and sealed; a take whose last block
// does not come in time (DSP off) ends where it is.  Returns the error of
// a write that failed, or 0.  With the take's mutex held.
int drain(handed_take *t, const t_xq_soundfile &file)
{
    const timespec seal_by = after_ms(monotonic_now(), handover_wait_ms);
    if (t->writeerror)
        return t->writeerror;
    for (;;) {
        if (t->head != t->tail) {
            const int tail = t->tail;
            const int length = piece_length(t->head, tail, t->fifosize);
            const long long at = t->byteswritten;
            pthread_mutex_unlock(&t->mutex);
            errno = 0;
            const ssize_t written = xq_fd_write64(file.fd, file.headersize + at,
                t->fifo + tail, length);
            const int error = errno;
            pthread_mutex_lock(&t->mutex);
            if (written > 0)
                t->byteswritten += written;
            // a write that takes nothing without an error number: the disk is full
            if (written < length)
                return error ? error : ENOSPC;
            t->tail = tail + length >= t->fifosize ? 0 : tail + length;
            pthread_cond_broadcast(&t->changed);
        } else if (t->sealed || reached(monotonic_now(), seal_by)) {
            return 0;
        } else
            xq_wait_for(&t->changed, &t->mutex, ns_until(seal_by));
    }
}

// Lists what the take has to say for the closer's clock and lets it go.
void post_and_release(handed_take *t, finished_take &done)
{
    post_finished_take(done);
    fifo_free(t->fifo, t->fifobytes);
    release(t);
    closing_thread_done(true);
}

void *handed_take_main(void *arg)
{
    auto *t = static_cast<handed_take *>(arg);
    finished_take done;
    done.serial = t->serial;
    done.awaited = t->report;
    const auto note = [&](int kind, int error) {
        if (error && done.count < finished_take::most_notes)
            done.notes[done.count++] = t_xq_sfstream_note{kind, error, 0, 0, t->filename,
                t->sf.type};
    };
    pthread_mutex_lock(&t->mutex);
    // the disk thread's call in flight comes first: a creation gives the
    // file, a write ends where the first piece here begins
    while (t->inflight)
        pthread_cond_wait(&t->changed, &t->mutex);
    t_xq_soundfile file;
    xq_soundfile_copy(&file, &t->sf);
    int createerror = t->createerror;
    const bool create = t->create && !createerror;
    const bool closed = t->closed;
    pthread_mutex_unlock(&t->mutex);
    if (closed) {
        // the disk thread was closing it: only its report is left
        finished_take result = t->result;
        result.serial = done.serial;
        result.awaited = done.awaited;
        post_and_release(t, result);
        return nullptr;
    }
    if (create) {
        errno = 0;
        if (xq_create_soundfile_at(t->path, &file, take_header_writer(file.type, t->rf64)) < 0)
            createerror = errno ? errno : ENOSPC;
    }
    if (createerror) {
        // as a take whose file could not be created: the reason, then no frames
        note(note_file, createerror);
        done.report = t->report;
        post_and_release(t, done);
        return nullptr;
    }

    pthread_mutex_lock(&t->mutex);
    const int writeerror = drain(t, file);
    t->sealed = true;
    pthread_cond_broadcast(&t->changed);  // perform waiting for room goes on
    pthread_mutex_unlock(&t->mutex);

    const int nframes = static_cast<int>(t->byteswritten / file.bytesperframe);
    int headererror = 0, syncerror = 0, closeerror = 0;
    const int counted = file.type ? finish_header(t->rf64, &file, nframes, &headererror)
                                  : nframes;
    sync_and_close(file.fd, &syncerror, &closeerror);
    note(note_file, writeerror);
    for (const int error : {headererror, syncerror, closeerror})
        note(note_finish, error);
    // a take that a failed write ended is reported too, with the frames its
    // header counts, after the error; one whose file could not be finished
    // is not
    done.report = t->report && counted >= 0 && !syncerror && !closeerror;
    done.frames = counted;
    post_and_release(t, done);
    return nullptr;
}

// The call's result has reached the take: its thread goes on.
void call_returned(handed_take *t)
{
    t->inflight = false;
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->mutex);
    release(t);
}

disk_core *core_of(const t_xq_sfstream *x)
{
    return static_cast<disk_core *>(x->disk);
}

// A movable call of the disk thread at a handover: none, one of the take
// being handed over, or one of an earlier take handed over during it.
enum class call_out { none, this_take, earlier_take };

// A movable call of the disk thread is out and will not take the lock
// before it has looked at the core: the core's mutex is then held, and
// the caller may hand its take over.  Waits (with the recorder's lock
// released) for a call on its way back.
call_out claim_call_in_flight(t_xq_sfstream *x, xq_sfstream_lock &lock)
{
    while (x->diskcall == movable_call) {
        pthread_mutex_lock(&core_of(x)->mutex);
        if (!core_of(x)->returning)
            return core_of(x)->inflight ? call_out::earlier_take : call_out::this_take;
        pthread_mutex_unlock(&core_of(x)->mutex);
        lock.wait(&x->answercondition);
    }
    return call_out::none;
}

// A take to hand over: an "open" the disk thread has not taken yet, or a
// file open, or being created (the only movable call without one).
bool has_take_to_hand_over(const t_xq_sfstream *x)
{
    return x->request == SF_REQ_OPEN
        || ((x->request == SF_REQ_BUSY || x->request == SF_REQ_CLOSE)
            && (x->soundfile.fd >= 0 || x->diskcall == movable_call));
}

}  // namespace

void *make_disk_core()
{
    return new (std::nothrow) disk_core;
}

void hold_disk_core(void *core)
{
    static_cast<disk_core *>(core)->holders++;
}

void set_disk_wake(void *core, pthread_cond_t *wake)
{
    auto *c = static_cast<disk_core *>(core);
    pthread_mutex_lock(&c->mutex);
    c->wake = wake;
    pthread_mutex_unlock(&c->mutex);
}

void wake_disk(void *core)
{
    auto *c = static_cast<disk_core *>(core);
    pthread_mutex_lock(&c->mutex);
    if (c->wake)
        pthread_cond_signal(c->wake);
    pthread_mutex_unlock(&c->mutex);
}

void release_disk_core(void *core)
{
    auto *c = static_cast<disk_core *>(core);
    if (c && c->holders.fetch_sub(1) == 1) {
        pthread_mutex_destroy(&c->mutex);
        delete c;
    }
}

void leave_for_call(void *core)
{
    auto *c = static_cast<disk_core *>(core);
    pthread_mutex_lock(&c->mutex);
    c->returning = false;
    pthread_mutex_unlock(&c->mutex);
}

after_call return_from_call(void *core, handed_take **take)
{
    auto *c = static_cast<disk_core *>(core);
    pthread_mutex_lock(&c->mutex);
    *take = c->inflight;
    c->inflight = nullptr;
    const bool orphaned = c->orphaned;
    c->returning = !*take && !orphaned;
    pthread_mutex_unlock(&c->mutex);
    if (orphaned)
        return after_call::orphaned;
    return *take ? after_call::moved : after_call::stayed;
}

void finish_write_in_flight(handed_take *t, int tail, int length, ssize_t written,
    int error)
{
    pthread_mutex_lock(&t->mutex);
    if (written > 0)
        t->byteswritten += written;
    if (written < length)
        t->writeerror = error ? error : ENOSPC;
    else
        t->tail = tail + length >= t->fifosize ? 0 : tail + length;
    call_returned(t);
}

void finish_create_in_flight(handed_take *t, const t_xq_soundfile *created, int error)
{
    pthread_mutex_lock(&t->mutex);
    if (error)
        t->createerror = error;
    else {
        t->sf.fd = created->fd;
        t->sf.headersize = created->headersize;
    }
    call_returned(t);
}

void finish_close_in_flight(handed_take *t, const finished_take &result, bool failure)
{
    pthread_mutex_lock(&t->mutex);
    t->closed = true;
    t->result = result;
    // a take given up is always reported, a finished one when its own end was
    t->result.report = failure || (t->report && result.report);
    call_returned(t);
}

void finish_call_in_flight(handed_take *t)
{
    pthread_mutex_lock(&t->mutex);
    call_returned(t);
}


handed hand_over_take(t_xq_sfstream *x, xq_sfstream_lock &lock, bool report,
    double end_logicaltime, bool fresh_fifo, bool orphan)
{
    if (!has_take_to_hand_over(x))
        return handed::no;
    unsigned char *fifo = nullptr;
    if (fresh_fifo && !(fifo = fifo_alloc(x->bufsize)))
        return handed::no;
    auto *t = new (std::nothrow) handed_take;
    if (!t) {
        fifo_free(fifo, x->bufsize);
        return handed::no;
    }
    // an earlier take still waiting for its last block takes nothing more
    seal_handover(x);
    // A call in flight takes its result to this take.  The core's mutex
    // stays held until the thread runs, so the call cannot come back
    // before; the take is read after any wait for a call on its way back,
    // which may have finished the take meanwhile.
    const call_out out = claim_call_in_flight(x, lock);
    const bool inflight = out == call_out::this_take;
    if (!has_take_to_hand_over(x)) {
        if (out != call_out::none)
            pthread_mutex_unlock(&core_of(x)->mutex);
        delete t;
        fifo_free(fifo, x->bufsize);
        return handed::no;
    }
    // a take the disk thread has not begun to create: its thread creates
    // the file, at the path the recorder's canvas gives it now
    t->create = x->request == SF_REQ_OPEN;
    if (t->create)
        t->createerror = xq_soundfile_path(x->canvas, x->filename, x->soundfile.type, t->path,
            sizeof t->path);
    t->fifo = x->buf;
    t->fifobytes = x->bufsize;
    t->fifosize = x->fifosize;
    t->head = x->fifohead;
    t->tail = x->fifotail;
    xq_soundfile_copy(&t->sf, &x->soundfile);
    t->filename = x->filename;
    t->rf64 = x->rf64;
    t->report = report;
    t->serial = x->serial;
    t->maxframes = x->maxframes;
    t->takeframes = x->takeframes;
    t->byteswritten = x->writtenbytes;
    t->end_logicaltime = end_logicaltime;
    t->sealed = end_logicaltime == XQ_TIME_UNSET;
    t->inflight = inflight;
    t->holders = 1 + !t->sealed + inflight;
    // a sealed take is the thread's alone from its start on
    const bool sealed = t->sealed;
    const bool started = start_closing_thread(handed_take_main, t, true);
    if (out != call_out::none) {
        if (started && inflight)
            core_of(x)->inflight = t;
        // whoever's the call is, the disk thread ends after it once the
        // recorder is gone
        if (started && orphan)
            core_of(x)->orphaned = true;
        pthread_mutex_unlock(&core_of(x)->mutex);
    }
    if (!started) {
        delete t;
        fifo_free(fifo, x->bufsize);
        return handed::no;
    }
    x->handover = sealed ? nullptr : t;
    if (report)
        x->unreported++;
    x->buf = fifo;
    x->soundfile.fd = -1;
    x->request = SF_REQ_NOTHING;
    x->fifohead = x->fifotail = 0;
    x->history = 0;
    x->writtenbytes = 0;
    x->frameswritten = 0;
    x->stop_logicaltime = XQ_TIME_UNSET;
    pthread_cond_signal(&x->requestcondition);
    watch_closer_for_take();
    return out != call_out::none && orphan ? handed::disk_orphaned : handed::yes;
}

void seal_handover(t_xq_sfstream *x)
{
    auto *t = static_cast<handed_take *>(x->handover);
    if (!t)
        return;
    x->handover = nullptr;
    pthread_mutex_lock(&t->mutex);
    t->sealed = true;
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->mutex);
    release(t);
}

// The stop's sample is found in the blocks as a start message's is: the
// frames of this block before it still belong to the handed-over take.
void feed_handover(t_xq_sfstream *x)
{
    auto *t = static_cast<handed_take *>(x->handover);
    const int n = x->vecsize;
    const long long span = std::max(n, sys_getblksize());
    const long long since = xq_frames_since_from_samples(
        clock_gettimesincewithunits(t->end_logicaltime, 1.0, 1));
    const long long stop_at = span - x->block_offset - since;
    const bool last = stop_at <= n;
    pthread_mutex_lock(&t->mutex);
    const int b = t->sf.bytesperframe;
    int count = static_cast<int>(std::clamp<long long>(stop_at, 0, n));
    count = static_cast<int>(std::min<int64_t>(count,
        std::max<int64_t>(t->maxframes - t->takeframes, 0)));
    if (static_cast<long long>(count) * b + 1 > t->fifosize)
        count = 0;
    const int wanted = count * b;
    // a full FIFO makes perform wait, the last resort before losing input
    for (int room = fifo_room(t->head, t->tail, t->fifosize);
         !t->sealed && wanted + 1 > room; room = fifo_room(t->head, t->tail, t->fifosize)) {
        post_fifo_wait(t->head, t->tail, room, wanted);
        pthread_cond_wait(&t->changed, &t->mutex);
        fprintf(stderr, "... done waiting.\n");
    }
    const bool sealed = t->sealed;
    if (!sealed && count > 0) {
        t->head = queue_frames(&t->sf, x->vecs, 0, count, t->fifo, t->fifosize, t->head);
        t->takeframes += count;
    }
    if (last)
        t->sealed = true;
    pthread_cond_broadcast(&t->changed);
    pthread_mutex_unlock(&t->mutex);
    if (last || sealed) {
        x->handover = nullptr;
        release(t);
    }
}

}  // namespace xq_recorder
