// xq_writesf~: the sample-exact disk-streaming recorder.
//
// Perform converts each block of input into file bytes at the FIFO's head;
// the disk thread creates the file, writes the FIFO from its tail in large
// pieces and finishes the header when the recording is closed.
#include "xq_soundfile.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

t_class *xq_writesf_class;

// Every recorder whose disk thread runs.  Pd quits without freeing its
// patches, so at exit each one is finished as its destructor would: what
// is queued is written and the header completed.  Only the scheduler
// thread (constructors, destructors, exit) touches the list.  It is never
// destroyed: Pd exits from its signal handler on Ctrl-C, where freeing
// memory could deadlock in malloc.
std::vector<t_xq_sfstream *> &live_recorders = *new std::vector<t_xq_sfstream *>;

constexpr const char *class_name = "xq_writesf~";
// how often the scheduler thread looks for what the closing threads found
constexpr double closer_poll_ms = 50;
constexpr int write_size = XQ_WRITESF_WRITESIZE;
constexpr t_float start_level = 0.5f;

// ---------------------------------------------------------------------
// Console messages
//
// Pd's console belongs to its scheduler thread, and perform must not wait
// on it: messages found on the disk thread or in perform are listed in the
// record and posted by a clock, in the order they came.

enum note_kind {
    note_finish,  // the file could not be finished: header, flush or close
    note_file,    // the disk thread gave the file up, or could not create it
    note_stopped, // the disk thread gave the file up without a reason
    note_limit,   // the take reached the most frames its header counts
    note_limit_rf64, // the same for a header that can grow past 4 GiB
    note_blocks   // the blocks are too large for the buffer
};

// Called with the lock held.
void add_note(t_xq_sfstream *x, int kind, int error, const char *filename,
    const t_xq_soundfile_type *type, int frames = 0, int bytes = 0)
{
    if (x->nnotes == XQ_SFSTREAM_NOTES) {
        x->lostnotes++;
        return;
    }
    x->notes[x->nnotes++] = t_xq_sfstream_note{kind, error, frames, bytes, filename, type};
}

// A file the disk thread gave up is always reported: with the system's
// reason, or, when it had none, with the frames the file keeps.  Called
// with the lock held.
void note_given_up(t_xq_sfstream *x, int frames)
{
    if (x->fileerror)
        add_note(x, note_file, x->fileerror, x->filename, x->soundfile.type);
    else
        add_note(x, note_stopped, 0, x->filename, x->soundfile.type, frames);
}

struct taken_notes {
    t_xq_sfstream_note notes[XQ_SFSTREAM_NOTES];
    int count;
    int lost;
};

// Takes the waiting messages out: with the lock held, or once no disk
// thread runs.
taken_notes take_notes(t_xq_sfstream *x)
{
    taken_notes taken;
    taken.count = x->nnotes;
    taken.lost = x->lostnotes;
    for (int i = 0; i < x->nnotes; i++)
        taken.notes[i] = x->notes[i];
    x->nnotes = x->lostnotes = 0;
    return taken;
}

// Posts "[writesf~] type: file: reason".
void post_file_text(t_xq_sfstream *x, const t_xq_soundfile_type *type,
    const char *name, const char *reason)
{
    xq_sfstream_post_file_text(x, "[writesf~]", type, name, reason);
}

// On the scheduler thread only.
void post_notes(t_xq_sfstream *x, const taken_notes &taken)
{
    for (int i = 0; i < taken.count; i++) {
        const t_xq_sfstream_note &note = taken.notes[i];
        const char *reason = xq_soundfile_strerror(note.error);
        if (note.kind == note_file)
            post_file_text(x, note.type, note.filename, reason);
        else if (note.kind == note_limit || note.kind == note_limit_rf64) {
            char reason[160];
            if (note.kind == note_limit && note.type == &wave)
                snprintf(reason, sizeof reason, "the take ends at %d frames, the most a "
                    "WAVE file holds (4 GiB); open with -rf64 for longer takes", note.frames);
            else
                snprintf(reason, sizeof reason, "the take ends at %d frames, the most a "
                    "frame time code counts", note.frames);
            post_file_text(x, note.type, note.filename, reason);
        } else if (note.kind == note_blocks) {
            pd_error(x, "%s: blocks of %d frames do not fit its buffer of %d bytes",
                class_name, note.frames, note.bytes);
        } else if (note.kind == note_stopped) {
            char stopped[64];
            snprintf(stopped, sizeof stopped, "the take stopped after %d frames",
                note.frames);
            post_file_text(x, note.type, note.filename, stopped);
        } else if (note.type)
            pd_error(x, "%s %s: %s: %s", "[soundfiler] write", note.type->name,
                note.filename, reason);
        else
            pd_error(x, "%s: %s: %s", "[soundfiler] write", note.filename, reason);
    }
    if (taken.lost > 0)
        pd_error(x, "%s: %d more messages of the disk thread were lost", class_name,
            taken.lost);
}

// Syncs a descriptor's data, again after a signal; 0 or the error.  A
// special file that cannot be flushed holds nothing to lose.
int sync_data(int fd)
{
    int synced;
    while ((synced = fdatasync(fd)) != 0 && errno == EINTR)
        ;
    return synced != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
}

// ---------------------------------------------------------------------
// Closing files
//
// A sync can take long (an SD card under load: half a second and more),
// and "open" and the destructor wait for the disk thread's answer to a
// stop.  So the disk thread has its syncs done by short-lived threads of
// their own: a commit's, while it goes on writing, and a finished take's
// last sync and close, after its final header, when it answers at once.
// What they find goes to the console from the scheduler thread, by a
// clock.  The bookkeeping is never destroyed, as the list of recorders.

// A file handed to a closing thread: a commit's sync, of a duplicate
// descriptor that the thread closes then and whose result the disk thread
// waits for, or a finished take's sync and close.
struct closer_job {
    int fd;
    bool commit;
    const char *filename;
    const t_xq_soundfile_type *type;
    bool done = false;  // under the closer's mutex
    int error = 0;
    int holders = 1;    // the thread, and the disk thread that waits for it
};

// Lets go of a job; the last holder frees it.  Under the closer's mutex.
void release_job(closer_job *job)
{
    if (--job->holders == 0)
        delete job;
}

struct file_closer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;  // a job done
    int working = 0;  // jobs started, not done yet
    std::vector<t_xq_sfstream_note> notes;
    t_clock *clock = nullptr;
};

file_closer &closer = *new file_closer;

// Syncs and closes; the errors, for the note of a file that could not be
// finished.
void sync_and_close(int fd, int *syncerror, int *closeerror)
{
    *syncerror = sync_data(fd);
    // a close interrupted by a signal has still closed the file
    *closeerror = sys_close(fd) != 0 && errno != EINTR ? errno : 0;
}

// One thread a job, so that the syncs of several recorders run side by
// side, as their disk threads did them.
void *closer_main(void *arg)
{
    auto *job = static_cast<closer_job *>(arg);
    int syncerror, closeerror;
    sync_and_close(job->fd, &syncerror, &closeerror);
    pthread_mutex_lock(&closer.mutex);
    if (job->commit)
        job->error = syncerror;
    else
        for (const int error : {syncerror, closeerror})
            if (error)
                closer.notes.push_back(
                    t_xq_sfstream_note{note_finish, error, 0, 0, job->filename, job->type});
    job->done = true;
    release_job(job);
    closer.working--;
    pthread_cond_broadcast(&closer.done);
    pthread_mutex_unlock(&closer.mutex);
    return nullptr;
}

// Starts a thread for the job; false when none could be started (the
// caller then syncs and closes itself).  A commit's job is held for the
// caller too, which lets it go with release_job().
bool hand_to_closer(closer_job *job)
{
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_mutex_lock(&closer.mutex);
    if (job->commit)
        job->holders++;
    closer.working++;
    pthread_t thread;
    // started from a disk thread, it takes no signals either
    const bool started = pthread_create(&thread, &detached, closer_main, job) == 0;
    if (!started) {
        closer.working--;
        job->holders = 0;
        delete job;
    }
    pthread_mutex_unlock(&closer.mutex);
    pthread_attr_destroy(&detached);
    return started;
}

// Whether the job is done, with its error; a job done, or one the caller
// no longer waits for (`give_up`), is let go.
bool job_done(closer_job *job, int *error, bool give_up = false)
{
    pthread_mutex_lock(&closer.mutex);
    const bool done = job->done;
    *error = job->error;
    if (done || give_up)
        release_job(job);
    pthread_mutex_unlock(&closer.mutex);
    return done;
}

void closer_tick(void *);

// On the scheduler thread, with the first recorder.
void start_closer()
{
    if (!closer.clock)
        closer.clock = clock_new(nullptr, reinterpret_cast<t_method>(closer_tick));
}

// What the closer found so far; `busy` tells whether it still closes files.
taken_notes take_closer_notes(bool *busy)
{
    taken_notes taken{};
    pthread_mutex_lock(&closer.mutex);
    *busy = closer.working > 0;
    for (const t_xq_sfstream_note &note : closer.notes) {
        if (taken.count < XQ_SFSTREAM_NOTES)
            taken.notes[taken.count++] = note;
        else
            taken.lost++;
    }
    closer.notes.clear();
    pthread_mutex_unlock(&closer.mutex);
    return taken;
}

// Posts what the closer found (the take's recorder may be gone), and
// looks again while it closes files.
void closer_tick(void *)
{
    bool busy;
    post_notes(nullptr, take_closer_notes(&busy));
    if (busy)
        clock_delay(closer.clock, closer_poll_ms);
}

// On the scheduler thread, once a file may have been handed over.
void watch_closer()
{
    if (closer.clock)
        clock_delay(closer.clock, closer_poll_ms);
}

// Pd's exit waits for the files still closing, until `deadline`
// (monotonic clock unavailable here: the condition measures the wall
// clock); false when they were not all closed by then.
bool closer_done_by(const timespec &deadline)
{
    pthread_mutex_lock(&closer.mutex);
    bool done = true;
    while (done && closer.working > 0)
        done = pthread_cond_timedwait(&closer.done, &closer.mutex, &deadline) != ETIMEDOUT;
    pthread_mutex_unlock(&closer.mutex);
    return done;
}

void xq_writesf_notes_tick(t_xq_sfstream *x)
{
    taken_notes taken;
    {
        xq_sfstream_lock lock(x);
        taken = take_notes(x);
    }
    post_notes(x, taken);
}

// A stopped take whose drain failed, when perform will not see its
// answer: it is stopped by an "open", or the object goes.  Called with the
// lock held, or once no disk thread runs.
void note_drain_failure(t_xq_sfstream *x)
{
    if (x->state == SF_STATE_STOPPING && x->gaveup)
        note_given_up(x, x->frameswritten);
}

// Perform and the disk thread cannot post: the clock does it right after
// this block.  Called by perform with the lock held.
void schedule_notes(t_xq_sfstream *x)
{
    if (x->nnotes > 0 || x->lostnotes > 0)
        clock_delay(x->notes_clock, 0);
}

// A stopped take whose close the disk thread has answered is reported and
// the recorder is idle again; under the lock.
void report_closed_take(t_xq_sfstream *x)
{
    if (x->closedframes == -1)
        return;
    // a file given up while it was drained is reported here; one that
    // could not be created is reported only to a start
    if (x->gaveup)
        note_given_up(x, x->closedframes);
    schedule_notes(x);
    watch_closer();
    // only a finished take is reported on the outlet
    if (!x->unfinished) {
        x->frames_report = x->closedframes;
        clock_delay(x->frames_clock, 0);
    }
    x->closedframes = 0;
    x->state = SF_STATE_IDLE;
}

// ---------------------------------------------------------------------
// Disk thread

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

// Updates the header for the frames written so far, flushes the file to
// storage and closes it.  A take counts as finished only when all three
// worked.  Called with the lock held; releases it around the file calls.
void close_file(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock)
{
    const int nframes = x->frameswritten;
    const char *filename = x->filename;
    const bool rf64 = x->rf64;
    xq_soundfile_copy(sf, &x->soundfile);
    lock.unlock();
    int headererror = 0;
    const int counted = sf->type ? finish_header(rf64, sf, nframes, &headererror) : nframes;
    int syncerror = 0, closeerror = 0;
    if (!hand_to_closer(new closer_job{sf->fd, false, filename, sf->type}))
        sync_and_close(sf->fd, &syncerror, &closeerror);
    sf->fd = -1;
    lock.lock();
    x->soundfile.fd = -1;
    for (const int error : {headererror, syncerror, closeerror})
        if (error)
            add_note(x, note_finish, error, filename, sf->type);
    x->unfinished = counted < 0 || syncerror || closeerror;
    if (counted >= 0)
        x->frameswritten = counted;
    // a header that could not be rewritten leaves the last commit's, or
    // the one written at open, which readers take to the file's end
    x->headerframes = counted >= 0 ? counted
        : x->committedframes > 0 ? x->committedframes : nframes;
}

// CLOSE and QUIT: the file gets its final header and the host thread its
// answer.  With no file open (creation failed, or the file was given up)
// only the answer remains.  Returns true when a QUIT was answered, also
// one that came while the file was being closed: the thread then ends,
// for the host thread joins it as soon as it sees the answer.
bool finish_request(t_xq_sfstream *x, t_xq_soundfile *sf,
    xq_sfstream_lock &lock)
{
    if (x->soundfile.fd >= 0)
        close_file(x, sf, lock);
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
    if (x->soundfile.fd >= 0)
        close_file(x, sf, lock);
    x->eof = 1;
    x->gaveup = 1;
    if (x->request != SF_REQ_BUSY)
        return finish_request(x, sf, lock);
    x->request = SF_REQ_NOTHING;
    pthread_cond_signal(&x->answercondition);
    return false;
}

void create_file(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock)
{
    const char *filename = x->filename;
    t_canvas *canvas = x->canvas;
    const bool rf64 = x->rf64;
    xq_soundfile_copy(sf, &x->soundfile);
    x->request = SF_REQ_BUSY;
    x->fileerror = 0;
    lock.unlock();
    errno = 0;
    // a WAVE take says "data to the end of the file" until its first
    // commit, so that a take cut off before it is still read
    int (*writeheader)(t_xq_soundfile *, uint64_t) = nullptr;
    if (sf->type == &wave)
        writeheader = rf64 ? xq_wave_writeheader_unknown_rf64 : xq_wave_writeheader_unknown;
    const int fd = xq_create_soundfile(canvas, filename, sf, writeheader);
    // a header write that came up short sets no error number: the disk is full
    const int error = errno ? errno : ENOSPC;
    lock.lock();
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
        return;
    }
    xq_soundfile_copy(&x->soundfile, sf);
    // The FIFO positions stay where "open" put them (both 0) or where
    // perform has meanwhile placed a scheduled start.
    x->frameswritten = 0;
    x->committedframes = 0;
}

// Writes one piece from the tail: up to the FIFO's end when the data
// wraps, else up to the head, at most `write_size` bytes.  The data goes
// to its own place in the file, whatever a header commit did to the file
// position.  Returns true when the file had to be given up while a QUIT
// was pending: the thread ends.
bool write_piece(t_xq_sfstream *x, t_xq_soundfile *sf, xq_sfstream_lock &lock,
    long long *byteswritten)
{
    const int tail = x->fifotail;
    int length = x->fifohead < tail ? x->fifosize - tail : x->fifohead - tail;
    if (length > write_size)
        length = write_size;
    xq_soundfile_copy(sf, &x->soundfile);
    lock.unlock();
    errno = 0;
    const ssize_t written = xq_fd_write64(sf->fd, sf->headersize + *byteswritten,
        x->buf + tail, length);
    const int error = errno;
    lock.lock();
    if (written > 0) {
        *byteswritten += written;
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
// how often a disk thread waiting for its commit's sync looks for a stop
constexpr long commit_poll_ms = 2;

timespec monotonic_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

bool reached(const timespec &now, const timespec &deadline)
{
    return now.tv_sec > deadline.tv_sec
        || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

timespec after_ms(timespec t, long ms)
{
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

timespec period_after(timespec t)
{
    return after_ms(t, commit_period_ms);
}

// Waits on the request condition until `deadline` (monotonic) at the
// latest.  The condition measures the wall clock (the player shares how it
// is made), so the wait is taken from now on that clock: a change of the
// wall clock moves at most the one wait it falls into.
void wait_for_request_until(t_xq_sfstream *x, const timespec &deadline)
{
    const timespec now = monotonic_now();
    const long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL
        + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return;
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    wall.tv_nsec += static_cast<long>(ns % 1000000000LL);
    wall.tv_sec += static_cast<time_t>(ns / 1000000000LL) + wall.tv_nsec / 1000000000L;
    wall.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&x->requestcondition, &x->mutex, &wall);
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
    auto *job = copy >= 0 ? new closer_job{copy, true, nullptr, nullptr} : nullptr;
    if (job && hand_to_closer(job)) {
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
        xq_soundfile_copy(sf, &x->soundfile);
        lock.unlock();
    } else {
        if (copy >= 0)
            close(copy);
        lock.unlock();
        error = sync_data(sf->fd);
    }
    if (!error && sf->type == &wave) {
        errno = 0;
        if (!xq_wave_commitheader(sf, static_cast<uint64_t>(bytes / bpf), rf64))
            error = errno ? errno : ENOSPC;
    }
    lock.lock();
    if (error) {
        x->fileerror = error;
        return give_up_file(x, sf, lock);
    }
    p->committedbytes = bytes;
    x->committedframes = static_cast<int>(bytes / bpf);
    return false;
}

void *xq_writesf_child_main(void *arg)
{
    auto *x = static_cast<t_xq_sfstream *>(arg);
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    take_progress progress;
    long long &byteswritten = progress.byteswritten;
    xq_sfstream_lock lock(x);
    for (;;) {
        const int request = x->request;
        const bool queued = x->fifohead != x->fifotail;
        const bool file_open = x->soundfile.fd >= 0;
        const bool recording = request == SF_REQ_BUSY && file_open;
        if (request == SF_REQ_OPEN) {
            create_file(x, &sf, lock);
            progress = take_progress{};
            progress.deadline = period_after(monotonic_now());
        } else if (recording && commit_due(x, progress, monotonic_now())) {
            if (commit_take(x, &sf, lock, &progress))
                return nullptr;
        } else if (recording && worth_writing(x)) {
            if (write_piece(x, &sf, lock, &byteswritten))
                return nullptr;
        } else if ((request == SF_REQ_CLOSE || request == SF_REQ_QUIT)
            && file_open && queued) {
            // everything queued before a stop or the object's end is kept
            if (write_piece(x, &sf, lock, &byteswritten))
                return nullptr;
        } else if (request == SF_REQ_CLOSE || request == SF_REQ_QUIT) {
            if (finish_request(x, &sf, lock))
                return nullptr;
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

// ---------------------------------------------------------------------
// Creation, destruction and control messages

void xq_writesf_frame_out_tick(t_xq_sfstream *x);
void xq_writesf_start_time_tick(t_xq_sfstream *x);

void *xq_writesf_new(t_floatarg channels, t_floatarg bufsize)
{
    const int nchannels = xq_sfstream_channels_arg(channels);
    const int size = xq_sfstream_bufsize_arg(bufsize, nchannels);
    auto *buf = static_cast<unsigned char *>(getbytes(size));
    if (!buf)
        return nullptr;
    auto *x = reinterpret_cast<t_xq_sfstream *>(pd_new(xq_writesf_class));
    for (int i = 1; i < nchannels; i++)
        inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
    x->f = 0;
    x->samplerate = 0;
    x->vecsize = XQ_WRITESF_FIFOBLOCK;
    x->state = SF_STATE_IDLE;
    x->canvas = canvas_getcurrent();
    xq_soundfile_clear(&x->soundfile);
    x->soundfile.bytespersample = 2;
    x->soundfile.nchannels = nchannels;
    x->soundfile.bytesperframe = 2 * nchannels;
    x->request = SF_REQ_NOTHING;
    x->fifosize = x->fifohead = x->fifotail = 0;
    x->buf = buf;
    x->bufsize = size;
    x->frames_report = 0;
    x->closedframes = -1;
    x->maxframes = INT32_MAX;
    x->anchor_name = nullptr;
    x->anchor = nullptr;
    x->start_logicaltime = 0;
    x->block_logicaltime = -1.0;
    x->start_report = 0;
    x->threshold = start_level;
    x->starttime = XQ_TIME_UNSET;
    x->endtime = XQ_TIME_NEVER;
    x->frames_clock = clock_new(x, reinterpret_cast<t_method>(xq_writesf_frame_out_tick));
    x->start_clock = clock_new(x, reinterpret_cast<t_method>(xq_writesf_start_time_tick));
    x->notes_clock = clock_new(x, reinterpret_cast<t_method>(xq_writesf_notes_tick));
    x->nnotes = x->lostnotes = 0;
    x->start_outlet = outlet_new(&x->x_obj, &s_anything);
    x->frames_outlet = outlet_new(&x->x_obj, &s_anything);
    if (!xq_sfstream_start(x, xq_writesf_child_main)) {
        pd_error(nullptr, "%s: cannot start the disk thread: %s", class_name,
            strerror(errno));
        freebytes(x->buf, x->bufsize);
        x->buf = nullptr;
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    live_recorders.push_back(x);
    start_closer();
    return x;
}

constexpr const char *join_failed_text = "[writesf~] free: join failed";

// An "open" that the disk thread has not taken yet still gets its file
// (and any recording queued behind it) before the thread quits, as it does
// before a stop.  Called with the lock held.
void await_pending_open(t_xq_sfstream *x, xq_sfstream_lock &lock)
{
    while (x->request == SF_REQ_OPEN) {
        pthread_cond_signal(&x->requestcondition);
        lock.wait(&x->answercondition);
    }
}

// Takes the recorder out of the list of live ones; false when it is not
// there (no disk thread was started, or it was finished at exit).
bool forget_recorder(t_xq_sfstream *x)
{
    const auto it = std::find(live_recorders.begin(), live_recorders.end(), x);
    if (it == live_recorders.end())
        return false;
    live_recorders.erase(it);
    return true;
}

void xq_writesf_free(t_xq_sfstream *x)
{
    if (forget_recorder(x)) {
        {
            xq_sfstream_lock lock(x);
            await_pending_open(x, lock);
        }
        // the disk thread writes what is still queued before it closes
        xq_sfstream_stop(x, join_failed_text);
        freebytes(x->buf, x->bufsize);
        note_drain_failure(x);
        post_notes(x, take_notes(x));
        watch_closer();
    }
    clock_free(x->frames_clock);
    clock_free(x->start_clock);
    clock_free(x->notes_clock);
}

// How long Pd's exit may wait for a recorder's lock and for all disk
// threads to finish their files.
constexpr int exit_lock_seconds = 1;
constexpr int exit_finish_seconds = 30;

timespec seconds_from_now(int seconds)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += seconds;
    return t;
}

// Signals the disk thread and waits for its answer until `deadline`;
// false when it has not answered by then.
bool answered_by(t_xq_sfstream *x, const timespec &deadline)
{
    pthread_cond_signal(&x->requestcondition);
    return pthread_cond_timedwait(&x->answercondition, &x->mutex, &deadline) != ETIMEDOUT;
}

// A take that Pd's exit has to leave as it is, with the header it was
// created with.
void post_unfinished(t_xq_sfstream *x, const char *why)
{
    if (x->filename)
        pd_error(x, "%s: %s: the take could not be finished: %s", class_name,
        x->filename, why);
}

// The destructor's quit, bounded in time.  Pd also exits from its signal
// handler, which may have interrupted this very thread inside perform
// with the lock held, or may run on the disk thread itself: such a
// recorder is left as it is, and its file keeps what is already written.
void finish_at_exit(t_xq_sfstream *x, timespec deadline)
{
    // a recorder after one whose disk hung still gets its moment
    const timespec least = seconds_from_now(exit_lock_seconds);
    if (least.tv_sec > deadline.tv_sec)
        deadline = least;
    if (pthread_equal(pthread_self(), x->childthread))
        return;
    const timespec lockdeadline = seconds_from_now(exit_lock_seconds);
    if (pthread_mutex_timedlock(&x->mutex, &lockdeadline) != 0) {
        if (x->state != SF_STATE_IDLE)
            post_unfinished(x, "it was busy when Pd quit");
        return;
    }
    bool answered = true;
    while (answered && x->request == SF_REQ_OPEN)
        answered = answered_by(x, deadline) || x->request != SF_REQ_OPEN;
    if (answered)
        x->request = SF_REQ_QUIT;
    while (answered && x->request != SF_REQ_NOTHING)
        answered = answered_by(x, deadline) || x->request == SF_REQ_NOTHING;
    if (answered)
        note_drain_failure(x);
    x->state = SF_STATE_IDLE;  // perform leaves it alone from now on
    pthread_mutex_unlock(&x->mutex);
    if (!answered) {
        char why[80];
        snprintf(why, sizeof why, "its disk did not answer within %d seconds",
            exit_finish_seconds);
        post_unfinished(x, why);
        return;
    }
    if (pthread_join(x->childthread, nullptr) != 0)
        pd_error(x, "%s", join_failed_text);
    pthread_cond_destroy(&x->requestcondition);
    pthread_cond_destroy(&x->answercondition);
    pthread_mutex_destroy(&x->mutex);
    post_notes(x, take_notes(x));
}

void finish_recordings_at_exit()
{
    const timespec deadline = seconds_from_now(exit_finish_seconds);
    for (t_xq_sfstream *x : live_recorders)
        finish_at_exit(x, deadline);
    live_recorders.clear();
    // the takes' last syncs and closes, also of recorders deleted before
    if (!closer_done_by(deadline))
        pd_error(nullptr, "%s: the takes could not all be closed: their disk did not "
            "answer within %d seconds", class_name, exit_finish_seconds);
    bool busy;
    post_notes(nullptr, take_closer_notes(&busy));
}

struct RecordingsAtExit {
    ~RecordingsAtExit() { finish_recordings_at_exit(); }
};

// Puts the recorder into STARTWAIT for a start at `starttime`.
void schedule_start(t_xq_sfstream *x, double starttime)
{
    xq_sfstream_lock lock(x);
    x->state = SF_STATE_STARTWAIT;
    x->starttime = starttime;
    x->start_logicaltime = clock_getlogicaltime();
    pthread_cond_signal(&x->requestcondition);
}

// A level above full scale is what a frame count sent as one float (a
// start at 48000) becomes: say what the start waits for, and how a frame
// is given.
void post_level_notice(t_float level)
{
    char hint[96] = "";
    if (level == std::floor(level) && level < 2147483648.0f) {
        const auto frames = static_cast<long long>(level);
        snprintf(hint, sizeof hint, "; for a start at frame %lld send 'start 1 %lld %lld'",
            frames, frames >> 24, frames & 0xFFFFFF);
    }
    post("[writesf~]: start %g waits for the input to reach %g, above full scale (1)%s",
        level, level, hint);
}

void xq_writesf_start(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    if (x->state != SF_STATE_STARTUP) {
        pd_error(x, "[writesf~]: start requested with no prior 'open'");
        return;
    }
    if (argc == 0) {
        schedule_start(x, XQ_TIME_UNSET);
    } else if (argc == 1) {
        x->threshold = atom_getfloatarg(0, argc, argv);
        if (x->threshold > 1)
            post_level_notice(x->threshold);
        schedule_start(x, XQ_TIME_NEVER);
    } else {
        int32_t frames;
        if (!xq_sfstream_frames_arg(x, class_name, argc, argv, &frames))
            return;
        if (frames < 0) {
            pd_error(x, "xq_writesf~: start time must be >= 0 frames.");
            return;
        }
        schedule_start(x, frames);
    }
}

void xq_writesf_stop(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    if (x->state != SF_STATE_STARTUP && x->state != SF_STATE_STREAM
        && x->state != SF_STATE_STARTWAIT) {
        pd_error(x, "[xq_writesf~]: stop requested with no prior 'open'");
        return;
    }
    if (argc > 0) {
        int32_t frames;
        if (!xq_sfstream_frames_arg(x, class_name, argc, argv, &frames))
            return;
        if (frames < 0) {
            pd_error(x, "xq_writesf~: end time must be >= 0 frames.");
            return;
        }
        xq_sfstream_lock lock(x);
        x->endtime = frames;
        pthread_cond_signal(&x->requestcondition);
        return;
    }
    xq_sfstream_lock lock(x);
    request_close(x);
    x->state = SF_STATE_STOPPING;
}

void xq_writesf_time(t_xq_sfstream *x, t_symbol *name)
{
    x->anchor_name = name;
    xq_sfstream_find_anchor(x, class_name);
}

void xq_writesf_print(t_xq_sfstream *x)
{
    // under the lock: the disk thread moves the tail and the file state
    xq_sfstream_lock lock(x);
    xq_sfstream_post_status(x);
    const uint32_t start = xq_sfstream_frames_u32(x->starttime);
    const uint32_t end = xq_sfstream_frames_u32(x->endtime);
    post("start time %d", static_cast<int>(start));
    post("end time %d", static_cast<int>(end));
    post("length %d", static_cast<int>(end - start));
}

// ---------------------------------------------------------------------
// "open"

struct open_args {
    int bytespersample = 2;
    bool rate_given = false;
    t_float rate = 0;
    int endianness = -1;  // requested byte order: -1 none, 0 little, 1 big
    const t_xq_soundfile_type *type = nullptr;
    bool text = false;
    bool normalize = false;
    unsigned int skip = 0;
    bool nframes_given = false;
    bool rf64 = false;  // a WAVE header that may grow past 4 GiB
    t_symbol *filename = nullptr;
    int extra = 0;  // atoms after the file name
};

const t_xq_soundfile_type *find_type(const char *name)
{
    for (int i = 0; i < xq_sf_numtypes; i++)
        if (!strcmp(xq_sf_types[i]->name, name))
            return xq_sf_types[i];
    return nullptr;
}

bool float_value(int argc, t_atom *argv, t_float *value)
{
    if (argc < 2 || argv[1].a_type != A_FLOAT)
        return false;
    *value = argv[1].a_w.w_float;
    return true;
}

// Reads the flags and the file name; false means a usage error.
bool parse_open_args(int argc, t_atom *argv, open_args *args)
{
    if (argc == 0)
        return false;
    while (argc > 0) {
        if (argv->a_type != A_SYMBOL)
            return false;
        const char *word = argv->a_w.w_symbol->s_name;
        if (*word != '-') {
            args->filename = argv->a_w.w_symbol;
            args->extra = argc - 1;
            return true;
        }
        word++;
        int used = 1;
        t_float value;
        if (!strcmp(word, "skip") || !strcmp(word, "nframes")) {
            if (!float_value(argc, argv, &value) || value < 0)
                return false;
            if (*word == 's')
                args->skip = value < 4294967296.0f ? static_cast<unsigned int>(value) : UINT32_MAX;
            else
                args->nframes_given = true;
            used = 2;
        } else if (!strcmp(word, "bytes")) {
            if (!float_value(argc, argv, &value))
                return false;
            const int bytes = value >= 2 && value < 9 ? static_cast<int>(value) : 0;
            if (bytes != 2 && bytes != 3 && bytes != 4 && bytes != 8)
                return false;
            args->bytespersample = bytes;
            used = 2;
        } else if (!strcmp(word, "normalize")) {
            args->normalize = true;
        } else if (!strcmp(word, "big")) {
            args->endianness = 1;
        } else if (!strcmp(word, "little")) {
            args->endianness = 0;
        } else if (!strcmp(word, "rate") || !strcmp(word, "r")) {
            if (!float_value(argc, argv, &value))
                return false;
            args->rate = value;  // its range is checked with the format
            args->rate_given = true;
            used = 2;
        } else if (!strcmp(word, "ascii")) {
            args->text = true;
        } else if (!strcmp(word, "rf64")) {
            args->rf64 = true;
        } else if (!strcmp(word, "nextstep")) {
            args->type = find_type("next");
        } else {
            args->type = find_type(word);
            if (!args->type)
                return false;
            args->text = false;
        }
        argc -= used;
        argv += used;
    }
    return false;  // flags but no file name
}

// The highest sample rate a take records: the largest whole number that
// Pd's floats (its messages, its own rate) hold exactly, 2^24, and no more
// than the WAVE header's 32-bit count of bytes a second holds.
int highest_rate(int bytesperframe)
{
    constexpr long long exact_in_float = 16777216;
    const long long per_second = bytesperframe > 0 ? 4294967295LL / bytesperframe
        : exact_in_float;
    return static_cast<int>(std::min(exact_in_float, per_second));
}

bool rate_fits(t_float rate, int bytesperframe)
{
    return rate >= 1 && static_cast<double>(rate) < highest_rate(bytesperframe) + 1.0;
}

bool ends_with(const char *name, const char *ending)
{
    const size_t n = strlen(name), m = strlen(ending);
    return n > m && !strcmp(name + n - m, ending);
}

void open_usage(t_xq_sfstream *x)
{
    pd_error(x, "[writesf~]: usage; open [flags] filename...");
    post("flags: -bytes <n> %s -big -little -rate <n>", xq_sf_typeargs);
}

void xq_writesf_open(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    // a take stopped by a "stop" is reported below, one this "open" stops
    // is not
    const bool stopped = x->state == SF_STATE_STOPPING;
    // a take already stopping ("stop, open next.wav") needs no second stop
    if (x->state != SF_STATE_IDLE && !stopped)
        xq_writesf_stop(x, &s_, 0, nullptr);
    open_args args;
    if (!parse_open_args(argc, argv, &args))
        return open_usage(x);
    const char *filename = args.filename->s_name;
    if (!args.type) {
        for (int i = 0; i < xq_sf_numtypes && !args.type; i++)
            if (xq_sf_types[i]->hasextension(filename, XQ_SF_MAXFILENAME))
                args.type = xq_sf_types[i];
        if (!args.type) {
            args.type = xq_sf_numtypes > 0 ? xq_sf_types[0] : nullptr;
            if (!args.text && ends_with(filename, ".txt"))
                args.text = true;
        }
    }
    if (!args.type)
        return open_usage(x);
    const int endianness = args.type->endianness(args.endianness, args.bytespersample);
    if (args.endianness != -1 && endianness != args.endianness)
        post("%s: forced to %s endian", args.type->name, endianness ? "big" : "little");
    if (args.text || (args.rf64 && args.type != &wave))
        return open_usage(x);
    if (args.normalize || args.skip != 0 || args.nframes_given)
        pd_error(x, "[writesf~] open: normalize/onset/nframes argument ignored");
    if (args.extra > 0)
        pd_error(x, "[writesf~] open: extra argument(s) ignored");
    int nchannels;
    {
        // the disk thread copies the description of the take it finishes
        xq_sfstream_lock lock(x);
        nchannels = x->soundfile.nchannels;
    }
    const int bytesperframe = nchannels * args.bytespersample;
    if (args.rate_given && !rate_fits(args.rate, bytesperframe)) {
        pd_error(x, "[writesf~] open: -rate %g: the sample rate must be 1 to %d Hz",
            args.rate, highest_rate(bytesperframe));
        return;
    }

    xq_sfstream_lock lock(x);
    while (x->request != SF_REQ_NOTHING) {
        pthread_cond_signal(&x->requestcondition);
        lock.wait(&x->answercondition);
    }
    // also when no block has come since its stop
    if (stopped)
        report_closed_take(x);
    // what the take this "open" stopped had to say comes before the new one
    note_drain_failure(x);
    const taken_notes taken = take_notes(x);
    x->filename = filename;
    t_xq_soundfile *sf = &x->soundfile;
    sf->type = args.type;
    if (args.rate_given)
        sf->samplerate = static_cast<int>(args.rate);
    else if (x->samplerate > 0)
        sf->samplerate = static_cast<int>(x->samplerate);
    else
        sf->samplerate = static_cast<int>(sys_getsr());
    sf->bytespersample = args.bytespersample;
    sf->bigendian = endianness;
    sf->bytesperframe = bytesperframe;
    x->request = SF_REQ_OPEN;
    x->closepending = 0;
    x->state = SF_STATE_STARTUP;
    x->closedframes = -1;
    x->frameswritten = 0;
    x->fifohead = x->fifotail = 0;
    x->starttime = XQ_TIME_UNSET;
    x->endtime = XQ_TIME_NEVER;
    x->eof = 0;
    x->gaveup = 0;
    x->unfinished = 0;
    x->fileerror = 0;
    x->history = 0;
    x->rf64 = args.rf64;
    x->takeframes = 0;
    // frames past what the header counts, or a frame time code reports,
    // are not recorded
    const uint64_t headerframes = args.type == &wave
        ? xq_wave_maxframes(sf, args.rf64) : UINT64_MAX;
    x->maxframes = static_cast<int64_t>(std::min<uint64_t>(headerframes, INT32_MAX));
    x->fifosize = xq_sfstream_fifosize(x->bufsize, sf->bytesperframe);
    x->wakeperiod = x->wakecountdown =
        xq_sfstream_wakeperiod(x->fifosize, x->vecsize, sf->bytesperframe);
    pthread_cond_signal(&x->requestcondition);
    lock.unlock();
    post_notes(x, taken);
}

// ---------------------------------------------------------------------
// DSP

void xq_writesf_start_time_tick(t_xq_sfstream *x)
{
    t_xq_frame_time_code code;
    xq_frame_time_code_from_frames(
        static_cast<int32_t>(static_cast<int64_t>(x->start_report)), &code);
    xq_frame_time_code_out(&code, x->start_outlet);
}

void xq_writesf_frame_out_tick(t_xq_sfstream *x)
{
    // what the console has to say about the take comes before its report
    xq_writesf_notes_tick(x);
    t_xq_frame_time_code code;
    xq_frame_time_code_from_frames(x->frames_report, &code);
    xq_frame_time_code_out(&code, x->frames_outlet);
}


// The disk thread has given the file up: report it and stop recording.
void error_end(t_xq_sfstream *x, xq_sfstream_lock &lock)
{
    if (x->gaveup)
        note_given_up(x, x->frameswritten);
    else if (x->fileerror)
        add_note(x, note_file, x->fileerror, x->filename, x->soundfile.type);
    schedule_notes(x);
    watch_closer();
    // after the console's text the patch hears of the end too: the frames
    // the file holds, or none for a file that was never created
    x->frames_report = x->gaveup ? x->headerframes : 0;
    clock_delay(x->frames_clock, 0);
    x->state = SF_STATE_IDLE;
    pthread_cond_signal(&x->requestcondition);
    lock.unlock();
}

// Index of the first sample from `from` on, channel by channel, whose
// magnitude reaches the threshold; -1 when there is none in this block.
int find_level(const t_xq_sfstream *x, int nchannels, int from, int n)
{
    const t_float threshold = x->threshold;
    for (int c = 0; c < nchannels; c++) {
        const t_sample *in = x->vecs[c];
        for (int i = from; i < n; i++)
            if (in[i] >= threshold || -in[i] >= threshold)
                return i;
    }
    return -1;
}

// Free bytes between head and tail; one byte always stays free so that
// a full FIFO never looks empty.
int fifo_room(const t_xq_sfstream *x)
{
    if (x->fifotail > x->fifohead)
        return x->fifotail - x->fifohead;
    if (x->fifotail < x->fifohead)
        return x->fifosize - x->fifohead + x->fifotail;
    return x->fifosize;
}

// The most input a take may begin with: the FIFO less the room that the
// blocks after the start need while the disk thread writes the first
// pieces of it, one write piece and the blocks of one wake-up period (a
// sixteenth of the FIFO, at least two blocks), in whole frames.
long long kept_input_limit(const t_xq_sfstream *x, int n, int b)
{
    const long long blocks = std::max<long long>(x->fifosize / 16, 2LL * n * b);
    const long long most = x->fifosize - write_size - blocks;
    return most > 0 ? most / b * b : 0;
}

// A start that has already passed: move the tail back over the history
// kept in the FIFO, so the file begins as close to the start as it holds,
// and wake the disk thread for what is queued now.
void reach_back(t_xq_sfstream *x, int64_t now, int64_t start, int n, int b)
{
    const long long late = now - start;
    const long long want = std::min(late * b, kept_input_limit(x, n, b));
    const int back = static_cast<int>(want < x->history ? want : x->history);
    x->fifotail -= back;
    if (x->fifotail < 0)
        x->fifotail += x->fifosize;
    x->takeframes += back / b;
    x->start_report = static_cast<double>(start) + late - back / b;
    if (back > 0)
        pthread_cond_signal(&x->requestcondition);
}

t_int *xq_writesf_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_xq_sfstream *>(w[1]);
    xq_sfstream_count_block(x, x->vecsize);
    if (x->state == SF_STATE_STOPPING) {
        xq_sfstream_lock lock(x);
        report_closed_take(x);
        schedule_notes(x);
        return w + 2;
    }
    if (x->state != SF_STATE_STREAM && x->state != SF_STATE_STARTWAIT)
        return w + 2;

    xq_sfstream_lock lock(x);
    t_xq_soundfile sf;
    xq_soundfile_copy(&sf, &x->soundfile);
    const int n = x->vecsize;
    const int c = sf.nchannels;
    const int b = sf.bytesperframe;
    const int64_t now = xq_sfstream_now(x);
    if (x->starttime == XQ_TIME_UNSET) {
        // a start without a time records from the start message's sample
        x->starttime = x->start_report = static_cast<double>(xq_sfstream_start_sample(x));
    }
    if (x->starttime == XQ_TIME_NEVER) {
        // The block after the start message may begin before its sample
        // (a message inside a tick, blocks larger than the tick): input
        // from before the request does not start the take.
        const int from = static_cast<int>(
            std::clamp<int64_t>(xq_sfstream_start_sample(x) - now, 0, n));
        lock.unlock();
        const int hit = find_level(x, c, from, n);
        lock.lock();
        xq_soundfile_copy(&sf, &x->soundfile);
        if (hit >= 0)
            x->starttime = static_cast<double>(now) + hit;
    }

    const int64_t start = xq_sfstream_frames_i64(x->starttime);
    const int64_t end = xq_sfstream_frames_i64(x->endtime);
    const int64_t blockend = now + n;
    const bool waiting = x->state == SF_STATE_STARTWAIT;
    int count = n, onset = 0;
    bool history_mode = false, finishing = false;
    auto start_in_block = [&](int k) {
        x->start_report = x->starttime;
        onset = k;
        // the block's frames from the start on end where a whole block
        // would; a large block's start may lie beyond the FIFO's end
        x->fifohead = x->fifotail = static_cast<int>(static_cast<long long>(k) * b % x->fifosize);
    };
    if (blockend > end) {
        finishing = true;
        const long long left = end - now;
        count = left > 0 ? static_cast<int>(left) : 0;
        if (waiting) {
            // an end met before the start was queued: only the frames
            // from the start to the end go into the file
            if (start >= end || end <= now)
                count = 0;
            else if (start >= now) {
                start_in_block(static_cast<int>(start - now));
                count = static_cast<int>(end - start);
            } else
                reach_back(x, now, start, n, b);
        }
    } else if (!waiting) {
        // A take in progress records every block, whatever its time base
        // does meanwhile (an anchor marked again, another anchor): its
        // frames stay one unbroken run, and only its end is measured on
        // the time base as it now reads.
    } else if (start < now) {
        reach_back(x, now, start, n, b);
    } else if (start >= blockend) {
        history_mode = true;
    } else {
        const int k = static_cast<int>(start - now);
        start_in_block(k);
        count = n - k;
    }

    // The take ends at the last whole frame its header counts.
    bool at_limit = false;
    if (!history_mode && x->takeframes + count >= x->maxframes
        && (x->takeframes + count > x->maxframes || !finishing)) {
        count = static_cast<int>(std::max<int64_t>(x->maxframes - x->takeframes, 0));
        at_limit = finishing = true;
    }

    const int wanted = count * b;
    if (x->eof) {
        error_end(x, lock);
        return w + 2;
    }
    if (wanted + 1 > x->fifosize) {
        // no wait would ever make room for a block larger than the FIFO:
        // close what was recorded instead of hanging the scheduler
        add_note(x, note_blocks, 0, x->filename, x->soundfile.type, n, x->fifosize);
        schedule_notes(x);
        x->state = SF_STATE_STOPPING;
        request_close(x);
        return w + 2;
    }
    for (int room = fifo_room(x); wanted + 1 > room; room = fifo_room(x)) {
        fprintf(stderr, "writesf waiting for disk write..\n");
        fprintf(stderr, "(head %d, tail %d, room %d, want %ld)\n", x->fifohead,
            x->fifotail, room, static_cast<long>(wanted));
        pthread_cond_signal(&x->requestcondition);
        lock.wait(&x->answercondition);
        fprintf(stderr, "... done waiting.\n");
        if (x->eof) {
            error_end(x, lock);
            return w + 2;
        }
    }

    // A block that does not fit before the FIFO's end goes on at its start.
    t_sample *in[XQ_WRITESF_MAXCHANS];
    for (int i = 0; i < c; i++)
        in[i] = x->vecs[i] + onset;
    const int head = x->fifohead;
    const int first = head + wanted > x->fifosize ? (x->fifosize - head) / b : count;
    xq_soundfile_xferout_sample(&sf, in, x->buf + head, first);
    if (first < count) {
        for (int i = 0; i < c; i++)
            in[i] += first;
        xq_soundfile_xferout_sample(&sf, in, x->buf, count - first);
    }
    x->history = x->history + wanted < x->fifosize ? x->history + wanted : x->fifosize;
    x->fifohead = head + wanted >= x->fifosize ? head + wanted - x->fifosize : head + wanted;
    xq_sfstream_prefetch(x->buf, x->fifosize, x->fifohead,
        std::min(fifo_room(x) - 1, wanted), 1);

    if (history_mode)
        x->fifotail = x->fifohead;
    else {
        x->takeframes += count;
        if (waiting && count > 0) {
            x->state = SF_STATE_STREAM;
            clock_delay(x->start_clock, 0);
        }
    }
    if (finishing) {
        x->state = SF_STATE_STOPPING;
        request_close(x);
    } else if (--x->wakecountdown <= 0) {
        pthread_cond_signal(&x->requestcondition);
        x->wakecountdown = x->wakeperiod;
    }
    if (at_limit) {
        add_note(x, x->rf64 ? note_limit_rf64 : note_limit, 0, x->filename,
            x->soundfile.type, static_cast<int>(x->maxframes));
        schedule_notes(x);
    }
    return w + 2;
}

void xq_writesf_dsp(t_xq_sfstream *x, t_signal **sp)
{
    xq_sfstream_find_anchor(x, class_name);
    {
        xq_sfstream_lock lock(x);
        xq_sfstream_set_vecsize(x, sp[0]->s_n);
        for (int i = 0; i < x->soundfile.nchannels; i++)
            x->vecs[i] = sp[i]->s_vec;
        x->samplerate = sp[0]->s_sr;
    }
    dsp_add(xq_writesf_perform, 1, x);
}

}  // namespace

extern "C" {

void xq_writesf_tilde_setup(void)
{
    xq_writesf_class = class_new(gensym(class_name),
        reinterpret_cast<t_newmethod>(reinterpret_cast<t_method>(xq_writesf_new)),
        reinterpret_cast<t_method>(xq_writesf_free), sizeof(t_xq_sfstream),
        CLASS_DEFAULT, A_DEFFLOAT, A_DEFFLOAT, A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_start),
        gensym("start"), A_GIMME, A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_stop),
        gensym("stop"), A_GIMME, A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_dsp),
        gensym("dsp"), A_CANT, A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_open),
        gensym("open"), A_GIMME, A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_print),
        gensym("print"), A_NULL);
    class_addmethod(xq_writesf_class, reinterpret_cast<t_method>(xq_writesf_time),
        gensym("time"), A_SYMBOL, A_NULL);
    class_domainsignalin(xq_writesf_class, offsetof(t_xq_sfstream, f));
    // Registered with the C++ runtime's exit list of this library (the
    // same list atexit would use here), so the build needs no start files.
    static const RecordingsAtExit recordings_at_exit;
    (void)recordings_at_exit;
}

}  // extern "C"
