// The recorder's disk thread: each recorder's own, started by its
// constructor and joined by its destructor.  It creates the file, writes
// the FIFO from its tail in large pieces, commits the take every half
// second and finishes the header when the take is closed.  It keeps the
// lock between file calls only, never across one.  It writes the tail,
// `request` (BUSY, NOTHING), `soundfile` once the file is open,
// `frameswritten`, `committedframes`, `headerframes`, `closedframes`,
// `eof`, `gaveup`, `unfinished`, `fileerror` and the notes.
#include "recorder/xq_recorder.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace xq_recorder {

// Asks for the file to be closed.  A CLOSE must not replace an OPEN that
// the disk thread has not taken yet, or the file would never be created:
// it then follows the creation.  Called with the lock held.
void request_close(t_xq_sfstream *x)
{
    if (x->request == SF_REQ_OPEN)
        x->closepending = 1;
    else
        x->request = SF_REQ_CLOSE;
    pthread_cond_signal(&x->requestcondition);
}

namespace {

// File calls without the lock.  Each may outlive its take's place in the
// recorder: "open" or the destructor hands the take over meanwhile, and
// `redirect` takes the call's result to it.  Once the recorder is gone
// the thread must not touch it again: the lock is then not taken back.
template <typename Call, typename Redirect>
after_call movable_call_outside_lock(t_xq_sfstream *x, xq_sfstream_lock &lock, Call call,
    Redirect redirect)
{
    void *core = x->disk;
    leave_for_call(core);
    x->diskcall = movable_call;
    lock.unlock();
    call();
    handed_take *moved = nullptr;
    const after_call where = return_from_call(core, &moved);
    if (moved)
        redirect(moved);
    if (where == after_call::orphaned)
        return where;
    lock.lock();
    x->diskcall = no_call;
    pthread_cond_broadcast(&x->answercondition);
    return where;
}

// The header for nframes frames: the type's own, or the WAVE header that
// grows into RF64 past 4 GiB when "open" asked for it.
int update_header(bool rf64, t_xq_soundfile *sf, int nframes)
{
    if (rf64)
        return xq_wave_updateheader_rf64(sf, static_cast<uint64_t>(nframes));
    return sf->type->updateheader(sf, static_cast<size_t>(nframes));
}

// Makes the file end after `nframes` frames, so that a frame cut short by
// a full disk is not left behind the data.
void cut_after(const t_xq_soundfile *sf, int nframes)
{
    const off_t end = sf->headersize + static_cast<off_t>(nframes) * sf->bytesperframe;
    if (ftruncate(sf->fd, end) != 0) {
        // bytes left behind the data are outside the header: harmless
    }
}

}  // namespace

// Gives the file a header that counts exactly what it holds.  WAVE pads an
// odd data count with a byte past the data: a disk with no room even for
// that gets a header for one frame less.  Returns the frames the header
// counts, or -1 when it could not be written; `error` tells why it counts
// fewer than `nframes`.
int finish_header(bool rf64, t_xq_soundfile *sf, int nframes, int *error)
{
    *error = 0;
    cut_after(sf, nframes);
    errno = 0;
    if (update_header(rf64, sf, nframes))
        return nframes;
    // an update that writes nothing without an error number: no room
    *error = errno ? errno : ENOSPC;
    const bool padded = (static_cast<long long>(nframes) * sf->bytesperframe) & 1;
    if (!padded || (*error != ENOSPC && *error != EFBIG))
        return -1;
    cut_after(sf, nframes - 1);
    return update_header(rf64, sf, nframes - 1) ? nframes - 1 : -1;
}

namespace {

// Updates the header for the frames written so far, flushes the file to
// storage and closes it.  A take counts as finished only when all three
// worked.  Called with the lock held; releases it around the file calls.
after_call close_file(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock,
    bool giving_up)
{
    const int nframes = x->frameswritten;
    const char *filename = x->filename;
    const bool rf64 = x->rf64;
    const int fileerror = x->fileerror;
    const int committed = x->committedframes;
    xq_soundfile_copy(sf, &x->soundfile);
    int headererror = 0, syncerror = 0, closeerror = 0, counted = 0;
    // a header that could not be rewritten leaves the last commit's, or
    // the one written at open, which readers take to the file's end
    const auto header_frames = [&] {
        return counted >= 0 ? counted : committed > 0 ? committed : nframes;
    };
    const after_call where = movable_call_outside_lock(x, lock,
        [&] {
            counted = sf->type ? finish_header(rf64, sf, nframes, &headererror) : nframes;
            if (!hand_to_closer(new closer_job{sf->fd, false, filename, sf->type}))
                sync_and_close(sf->fd, &syncerror, &closeerror);
        },
        // handed over meanwhile: the take's thread reports it as perform
        // would have, the file's own errors first
        [&](handed_take *take) {
            finished_take done;
            for (const int error : {headererror, syncerror, closeerror})
                if (error)
                    done.notes[done.count++] = t_xq_sfstream_note{note_finish, error, 0, 0,
                        filename, sf->type};
            if (giving_up)
                done.notes[done.count++] = t_xq_sfstream_note{
                    fileerror ? note_file : note_stopped, fileerror, nframes, 0, filename,
                    sf->type};
            done.frames = header_frames();
            done.report = counted >= 0 && !syncerror && !closeerror;
            finish_close_in_flight(take, done, giving_up);
        });
    if (where != after_call::stayed)
        return where;
    sf->fd = -1;
    x->soundfile.fd = -1;
    for (const int error : {headererror, syncerror, closeerror})
        if (error)
            add_note(x, note_finish, error, filename, sf->type);
    x->unfinished = counted < 0 || syncerror || closeerror;
    if (counted >= 0)
        x->frameswritten = counted;
    x->headerframes = header_frames();
    return where;
}

// CLOSE and QUIT: the file gets its final header and the host thread its
// answer.  With no file open (creation failed, or the file was given up)
// only the answer remains.  Returns true when a QUIT was answered, also
// one that came while the file was being closed: the thread then ends,
// for the host thread joins it as soon as it sees the answer.
bool finish_request(t_xq_sfstream *x, t_xq_soundfile *sf,
    xq_sfstream_lock &lock)
{
    if (x->soundfile.fd >= 0) {
        const after_call where = close_file(x, sf, lock, false);
        if (where != after_call::stayed)
            return where == after_call::orphaned;
    }
    const bool quit = x->request == SF_REQ_QUIT;
    x->closedframes = x->frameswritten;
    x->request = SF_REQ_NOTHING;
    pthread_cond_signal(&x->answercondition);
    return quit;
}

// A write failed or the tail moved under it: the file keeps what was
// written, with a header that counts it, and perform reports `fileerror`.
// A CLOSE or QUIT in progress is answered as if it had finished; returns
// true when that was a QUIT.
bool give_up_file(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock)
{
    if (x->soundfile.fd >= 0) {
        const after_call where = close_file(x, sf, lock, true);
        if (where != after_call::stayed)
            return where == after_call::orphaned;
    }
    x->eof = 1;
    x->gaveup = 1;
    if (x->request != SF_REQ_BUSY)
        return finish_request(x, sf, lock);
    x->request = SF_REQ_NOTHING;
    pthread_cond_signal(&x->answercondition);
    return false;
}

// Creates the take's file.  The path is found first, while the recorder
// (and its canvas) is surely there: a take handed over during the
// creation takes the file along, and a recorder deleted meanwhile is not
// touched again.  Returns true when the thread ends.
bool create_file(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock)
{
    xq_soundfile_copy(sf, &x->soundfile);
    x->request = SF_REQ_BUSY;
    x->fileerror = 0;
    int (*writeheader)(t_xq_soundfile *, uint64_t) = take_header_writer(sf->type, x->rf64);
    char path[XQ_SF_PATHSIZE];
    int error = xq_soundfile_path(x->canvas, x->filename, sf->type, path, sizeof path);
    int fd = -1;
    unsigned char *fifo = x->buf;
    const int fifobytes = x->bufsize;
    if (!error) {
        const after_call where = movable_call_outside_lock(x, lock,
            [&] {
                fifo_prefault(fifo, fifobytes);
                errno = 0;
                fd = xq_create_soundfile_at(path, sf, writeheader);
                // a header write that came up short sets no error number:
                // the disk is full
                if (fd < 0)
                    error = errno ? errno : ENOSPC;
            },
            [&](handed_take *take) { finish_create_in_flight(take, sf, error); });
        if (where != after_call::stayed)
            return where == after_call::orphaned;
    }
    if (x->closepending) {
        x->closepending = 0;
        if (x->request == SF_REQ_BUSY)
            x->request = SF_REQ_CLOSE;
    }
    if (fd < 0) {
        sf->fd = -1;
        x->eof = 1;
        x->soundfile.fd = -1;
        x->fileerror = error;
        if (x->request == SF_REQ_BUSY)
            x->request = SF_REQ_NOTHING;
        pthread_cond_signal(&x->answercondition);
        return false;
    }
    xq_soundfile_copy(&x->soundfile, sf);
    // The FIFO positions stay where "open" put them (both 0) or where
    // perform has meanwhile placed a scheduled start.
    x->frameswritten = 0;
    x->writtenbytes = 0;
    x->committedframes = 0;
    return false;
}

// Writes one piece from the tail: up to the FIFO's end when the data
// wraps, else up to the head, at most `write_size` bytes.  The data goes
// to its own place in the file, whatever a header commit did to the file
// position.  Returns true when the thread ends: the file had to be given
// up while a QUIT was pending, or the recorder was deleted during the
// write.  A take handed over during the write leaves the next one in the
// recorder.
bool write_piece(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock,
    long long *byteswritten)
{
    const int tail = x->fifotail;
    const int length = piece_length(x->fifohead, tail, x->fifosize);
    xq_soundfile_copy(sf, &x->soundfile);
    const unsigned char *piece = x->buf + tail;
    int error = 0;
    ssize_t written = 0;
    const after_call where = movable_call_outside_lock(x, lock,
        [&] {
            errno = 0;
            written = xq_fd_write64(sf->fd, sf->headersize + *byteswritten, piece, length);
            error = errno;
        },
        [&](handed_take *take) { finish_write_in_flight(take, tail, length, written, error); });
    // handed over: the recorder has the next take; gone: the thread ends
    if (where != after_call::stayed)
        return where == after_call::orphaned;
    if (written > 0) {
        *byteswritten += written;
        x->writtenbytes = *byteswritten;
        x->frameswritten = static_cast<int>(*byteswritten / sf->bytesperframe);
    }
    if (written < length) {
        // a write that takes nothing without an error number: the disk is full
        x->fileerror = error ? error : ENOSPC;
        return give_up_file(x, sf, lock);
    }
    if (x->fifotail != tail) {
        // perform moves the tail only before a take begins, never under a
        // write; should it, the take ends here, and says so
        return give_up_file(x, sf, lock);
    }
    x->fifotail = tail + length >= x->fifosize ? 0 : tail + length;
    pthread_cond_signal(&x->answercondition);
    return false;
}

// While recording the disk thread writes when the data reaches the
// FIFO's end or a full piece is queued; also when so much is queued that
// perform's next block would not fit (blocks of more than 128 frames),
// for perform would otherwise wait for room that never comes.
bool worth_writing(const t_xq_sfstream *x)
{
    if (x->fifohead < x->fifotail)
        return true;
    const int queued = x->fifohead - x->fifotail;
    const long long block = static_cast<long long>(x->vecsize) * x->soundfile.bytesperframe;
    return queued >= write_size || (queued > 0 && x->fifosize - queued <= block);
}

// ---------------------------------------------------------------------
// Commits
//
// While a take records, what is on disk is made durable and readable
// every half second: the queue is written, the data synced, and only then
// is the header rewritten to count the whole frames synced, so that no
// header ever counts data a power cut could lose.  The header rewrite
// itself is not synced on its own: the next commit's sync (or the one at
// close) takes it along, and until then the header before it, which
// counts fewer frames, still holds.  The disk thread waits with a timeout
// for it, so a commit never depends on perform's wake-ups, which a large
// buffer spaces many seconds apart.

constexpr long commit_period_ms = 500;
// The closing thread wakes a disk thread whose commit's sync is done, as
// do a stop and perform's wake-ups; it looks again after this at the
// latest, should a wake-up come between its look and its wait.
constexpr long commit_poll_ms = 50;

timespec period_after(timespec t)
{
    return after_ms(t, commit_period_ms);
}

// Waits on the request condition until `deadline` (monotonic) at the
// latest.
void wait_for_request_until(t_xq_sfstream *x, const timespec &deadline)
{
    xq_sfstream_wait_for(x, &x->requestcondition, ns_until(deadline));
}

// How far the file of the take being written has come.
struct take_progress {
    long long byteswritten = 0;    // since the file was created
    long long committedbytes = 0;  // what the last commit synced
    timespec deadline{};           // of the next commit
};

// A commit is due once the period has passed, or half a second of audio
// has been written since the last (Pd running faster than real time),
// when there is anything new.  Called with the lock held.
bool commit_due(const t_xq_sfstream *x, const take_progress &p, const timespec &now)
{
    const long long fresh = p.byteswritten - p.committedbytes;
    if (fresh == 0 && x->fifohead == x->fifotail)
        return false;
    const long long half_second = static_cast<long long>(x->soundfile.samplerate)
        * x->soundfile.bytesperframe / 2;
    return reached(now, p.deadline) || (half_second > 0 && fresh >= half_second);
}

// Writes what is queued, syncs it and rewrites the header for the whole
// frames synced.  A commit that fails gives the file up as a failed write
// does.  Returns true when the thread must end (as write_piece).
bool commit_take(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock,
    take_progress *p)
{
    const timespec began = monotonic_now();
    // the queue as it stands; what perform adds meanwhile waits for the next
    long long budget = x->fifohead >= x->fifotail ? x->fifohead - x->fifotail
        : x->fifosize - x->fifotail + x->fifohead;
    while (budget > 0 && x->fifohead != x->fifotail) {
        const long long before = p->byteswritten;
        if (write_piece(x, sf, lock, &p->byteswritten))
            return true;
        if (x->request != SF_REQ_BUSY || x->soundfile.fd < 0)
            return false;
        budget -= p->byteswritten - before;
    }
    const long long bytes = p->byteswritten;
    const int bpf = sf->bytesperframe;
    const bool rf64 = x->rf64;
    xq_soundfile_copy(sf, &x->soundfile);
    p->deadline = period_after(began);
    // The sync runs on a thread of its own, so that a stop or the object's
    // end never waits for it: a take that ends meanwhile is finished at
    // once, and its close syncs it again.
    int error = 0;
    const int fd = sf->fd;
    const int copy = dup(fd);
    auto *job = copy >= 0 ? new closer_job{copy, true, nullptr, nullptr, x->disk} : nullptr;
    if (job)
        hold_disk_core(job->core);
    const bool handed = job && hand_to_closer(job);
    if (handed) {
        // the data goes on meanwhile: the commit counts what was synced
        while (!job_done(job, &error)) {
            if (x->request != SF_REQ_BUSY || x->soundfile.fd != fd) {
                job_done(job, &error, true);
                return false;
            }
            if (worth_writing(x)) {
                if (write_piece(x, sf, lock, &p->byteswritten)) {
                    job_done(job, &error, true);
                    return true;
                }
            } else
                wait_for_request_until(x, after_ms(monotonic_now(), commit_poll_ms));
        }
        // the sync may have ended while the lock was out, after an "open"
        // handed the take over: its thread gives it the final header, and
        // the request waiting now is the next take's
        if (x->request != SF_REQ_BUSY || x->soundfile.fd != fd)
            return false;
        xq_soundfile_copy(sf, &x->soundfile);
    } else if (copy >= 0)
        close(copy);
    const after_call where = movable_call_outside_lock(x, lock,
        [&] {
            if (!handed)
                error = sync_data(sf->fd);
            if (!error && sf->type == &wave) {
                errno = 0;
                if (!xq_wave_commitheader(sf, static_cast<uint64_t>(bytes / bpf), rf64))
                    error = errno ? errno : ENOSPC;
            }
        },
        // the finishing thread writes the final header after it
        [](handed_take *take) { finish_call_in_flight(take); });
    if (where != after_call::stayed)
        return where == after_call::orphaned;
    if (error) {
        x->fileerror = error;
        return give_up_file(x, sf, lock);
    }
    p->committedbytes = bytes;
    x->committedframes = static_cast<int>(bytes / bpf);
    return false;
}

// Serves the requests until "quit", or until the recorder is deleted
// while a call is out.
void serve_requests(t_xq_sfstream *x)
{
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    take_progress progress;
    long long &byteswritten = progress.byteswritten;
    // A take stopped by a bare "stop" is kept open until a block shows that
    // no "open" followed in the same instant: one that did hands it over to
    // take the frames up to the stop's sample.  Pd with DSP off runs no
    // block, so the wait is bounded.
    bool holding = false;
    timespec hold_deadline{};
    xq_sfstream_lock lock(x);
    for (;;) {
        const int request = x->request;
        const bool queued = x->fifohead != x->fifotail;
        const bool file_open = x->soundfile.fd >= 0;
        const bool recording = request == SF_REQ_BUSY && file_open;
        const bool held = request == SF_REQ_CLOSE && file_open
            && x->stop_logicaltime != XQ_TIME_UNSET;
        if (!held)
            holding = false;
        else if (!holding) {
            holding = true;
            hold_deadline = after_ms(monotonic_now(), handover_wait_ms);
        }
        if (request == SF_REQ_OPEN) {
            if (create_file(x, &sf, lock))
                return;
            progress = take_progress{};
            progress.deadline = period_after(monotonic_now());
        } else if (held && !queued && !reached(monotonic_now(), hold_deadline)) {
            wait_for_request_until(x, hold_deadline);
        } else if (recording && commit_due(x, progress, monotonic_now())) {
            if (commit_take(x, &sf, lock, &progress))
                return;
        } else if (recording && worth_writing(x)) {
            if (write_piece(x, &sf, lock, &byteswritten))
                return;
        } else if ((request == SF_REQ_CLOSE || request == SF_REQ_QUIT)
            && file_open && queued) {
            // everything queued before a stop or the object's end is kept
            if (write_piece(x, &sf, lock, &byteswritten))
                return;
        } else if (request == SF_REQ_CLOSE || request == SF_REQ_QUIT) {
            if (finish_request(x, &sf, lock))
                return;
        } else {
            pthread_cond_signal(&x->answercondition);
            if (recording) {
                // nothing new since the last commit: the next is due a
                // period from now
                const timespec now = monotonic_now();
                if (reached(now, progress.deadline))
                    progress.deadline = period_after(now);
                wait_for_request_until(x, progress.deadline);
            } else
                lock.wait(&x->requestcondition);
        }
    }
}

}  // namespace

void *xq_writesf_child_main(void *arg)
{
    auto *x = static_cast<t_xq_sfstream *>(arg);
    void *core = x->disk;
    serve_requests(x);
    release_disk_core(core);
    return nullptr;
}

}  // namespace xq_recorder
