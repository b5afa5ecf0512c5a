/* What the recorder's rooms share.  The recorder is six files by thread
   and role:
     recorder_object.cpp   the class, constructor, destructor, and the
                           messages start, stop, time, print (Pd's
                           scheduler thread);
     recorder_open.cpp     "open" and its flags (scheduler thread);
     recorder_perform.cpp  perform and its scheduling (scheduler thread,
                           inside the DSP chain);
     recorder_disk.cpp     the disk thread: creation, writes, commits,
                           the close (its own thread);
     recorder_closer.cpp   the closing threads, the clock that posts what
                           they find, Pd's exit;
     recorder_handover.cpp a take that "open" or the destructor hands to
                           a thread of its own, which finishes it while the
                           recorder goes on;
     recorder_notes.cpp    console notes, listed on any thread under the
                           lock and posted on the scheduler thread.
   Perform and the disk thread meet only under the object's lock, in the
   FIFO and the request fields of t_xq_sfstream; ARCHITECTURE.md says
   which thread writes which field. */
#ifndef XQ_RECORDER_H
#define XQ_RECORDER_H

#include "xq_soundfile.h"

#include <ctime>
#include <vector>

namespace xq_recorder {

constexpr const char *class_name = "xq_writesf~";
constexpr int write_size = XQ_WRITESF_WRITESIZE;
constexpr const char *join_failed_text = "[writesf~] free: join failed";

/* The take's schedule: where a recording stands between its messages and
   the FIFO.  Messages, perform and Pd's exit change it only through
   advance_take(), with the transitions all in next_take(); `schedule` in
   the record holds it, and `state` follows it for "print".  The start
   itself stays in `starttime`, which "print" shows: XQ_TIME_UNSET until a
   start without a time has its sample, XQ_TIME_NEVER until the level is
   reached. */
enum recorder_schedule {
    TAKE_NONE,           // no take: before an "open", or after a take's end
    TAKE_OPENED,         // "open": the file is made, no start yet
    // A start without a time: the next block gives it the sample of the
    // start message.
    TAKE_START_UNTIMED,
    // A start at a time: blocks before it are kept as history, one past it
    // reaches back into the history, the block it falls in begins the take.
    TAKE_START_AT,
    // The input is kept as history until it reaches the level.
    TAKE_START_AT_LEVEL,
    TAKE_RECORDS,        // every block goes into the file, up to the end
    // Stopped: the disk thread writes what is queued and closes the file;
    // perform reports its answer.
    TAKE_FINISHING
};

enum recorder_event {
    TAKE_OPEN,           // "open"
    TAKE_START,          // a start without a time
    TAKE_START_TIMED,    // a start at a time
    TAKE_START_LEVEL,    // a start at an input level
    TAKE_TIMED,          // perform gave the start its sample
    TAKE_BEGUN,          // the take's first frames are queued
    TAKE_STOP,           // "stop", the end time, the header's limit, blocks too large
    TAKE_CLOSED          // the end was reported, or Pd exits
};

// The states that wait for the take's first frame.
inline bool waits_for_start(recorder_schedule s)
{
    return s == TAKE_START_UNTIMED || s == TAKE_START_AT || s == TAKE_START_AT_LEVEL;
}

inline recorder_schedule next_take(recorder_schedule s, recorder_event e)
{
    switch (e) {
    case TAKE_OPEN:
        return TAKE_OPENED;
    case TAKE_START:
        return TAKE_START_UNTIMED;
    case TAKE_START_TIMED:
        return TAKE_START_AT;
    case TAKE_START_LEVEL:
        return TAKE_START_AT_LEVEL;
    case TAKE_TIMED:
        return waits_for_start(s) ? TAKE_START_AT : s;
    case TAKE_BEGUN:
        return waits_for_start(s) ? TAKE_RECORDS : s;
    case TAKE_STOP:
        return TAKE_FINISHING;
    case TAKE_CLOSED:
        return TAKE_NONE;
    }
    return s;
}

// The state "print" shows for a schedule.
inline int state_of(recorder_schedule s)
{
    switch (s) {
    case TAKE_NONE:
        return SF_STATE_IDLE;
    case TAKE_OPENED:
        return SF_STATE_STARTUP;
    case TAKE_RECORDS:
        return SF_STATE_STREAM;
    case TAKE_FINISHING:
        return SF_STATE_STOPPING;
    default:
        return SF_STATE_STARTWAIT;
    }
}

inline recorder_schedule schedule_of(const t_xq_sfstream *x)
{
    return static_cast<recorder_schedule>(x->schedule);
}

// Only the scheduler thread changes the schedule.
inline void advance_take(t_xq_sfstream *x, recorder_event e)
{
    x->schedule = next_take(schedule_of(x), e);
    x->state = state_of(schedule_of(x));
}

/* Console notes (recorder_notes.cpp).  Pd's console belongs to its
   scheduler thread, and perform must not wait on it: messages found on
   the disk thread or in perform are listed in the record and posted by a
   clock, in the order they came. */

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
    const t_xq_soundfile_type *type, int frames = 0, int bytes = 0);
// A file given up, with the system's reason or the frames it keeps; under
// the lock.
void note_given_up(t_xq_sfstream *x, int frames);

struct taken_notes {
    t_xq_sfstream_note notes[XQ_SFSTREAM_NOTES];
    int count;
    int lost;
};

// Takes the waiting messages out: with the lock held, or once no disk
// thread runs.
taken_notes take_notes(t_xq_sfstream *x);
// On the scheduler thread only; `x` may be null (a take whose recorder is
// gone).
void post_notes(t_xq_sfstream *x, const taken_notes &taken);
// The notes clock's tick: posts what is listed.
void xq_writesf_notes_tick(t_xq_sfstream *x);
// A stopped take whose drain failed, when perform will not see its answer.
void note_drain_failure(t_xq_sfstream *x);
// Has the clock post the notes right after this block; under the lock.
void schedule_notes(t_xq_sfstream *x);
// A stopped take the disk thread has closed is reported and the recorder
// is idle again; under the lock.
void report_closed_take(t_xq_sfstream *x);

/* The closing threads and Pd's exit (recorder_closer.cpp). */

// Every recorder whose disk thread runs; the scheduler thread's only.
extern std::vector<t_xq_sfstream *> &live_recorders;

// Syncs a descriptor's data, again after a signal; 0 or the error.
int sync_data(int fd);
void sync_and_close(int fd, int *syncerror, int *closeerror);

// A file handed to a closing thread: a commit's sync, of a duplicate
// descriptor that the thread closes then and whose result the disk thread
// waits for, or a finished take's sync and close.
struct closer_job {
    int fd;
    bool commit;
    const char *filename;
    const t_xq_soundfile_type *type;
    // the disk core of the recorder whose disk thread waits for a commit's
    // sync, woken when it is done (held by the job); the recorder may be
    // gone by then
    void *core = nullptr;
    bool done = false;  // under the closer's mutex
    int error = 0;
    int holders = 1;    // the thread, and the disk thread that waits for it
};

// Starts a thread for the job; false when none could be started (the
// caller then syncs and closes itself).
bool hand_to_closer(closer_job *job);
// Starts a detached closing thread, with no signals, that Pd's exit waits
// for; it calls closing_thread_done() as its last step.  False when none
// could be started.  A take's thread (`take`) has its report looked for
// sooner.
bool start_closing_thread(void *(*main)(void *), void *arg, bool take = false);
void closing_thread_done(bool take = false);

// What a take finished on its own thread has to say: its console notes,
// and the frames for the right outlet of its recorder, named by serial.
struct finished_take {
    static constexpr int most_notes = 4;  // a write, the header, sync, close
    unsigned int serial = 0;
    bool awaited = false;  // the recorder counts it among the unreported
    bool report = false;
    int frames = 0;
    int count = 0;
    t_xq_sfstream_note notes[most_notes];
};
// Lists it for the closer's clock, which posts it on the scheduler thread
// if its recorder is still there (else without one, and without report).
void post_finished_take(const finished_take &take);
// Whether the job is done, with its error; a job done, or one the caller
// no longer waits for (`give_up`), is let go.
bool job_done(closer_job *job, int *error, bool give_up = false);
// The library's clock that posts what the closing threads find: made with
// the first recorder, set going once a file may have been handed over.
void start_closer();
void watch_closer();
// The same, looking again soon: a take was handed to a thread of its own.
void watch_closer_for_take();
// Finishes every live recorder at Pd's exit, bounded in time.
void finish_recordings_at_exit();

/* Deadlines on the monotonic clock, for the disk-side threads. */

inline timespec monotonic_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

inline bool reached(const timespec &now, const timespec &deadline)
{
    return now.tv_sec > deadline.tv_sec
        || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

inline timespec after_ms(timespec t, long ms)
{
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

// Nanoseconds from now to `deadline` (negative once it has passed).
inline long long ns_until(const timespec &deadline)
{
    const timespec now = monotonic_now();
    return (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
}

/* FIFO geometry that both takes of a rotation use. */

// Free bytes between head and tail; one byte always stays free so that
// a full FIFO never looks empty.
inline int fifo_room(int head, int tail, int fifosize)
{
    if (tail > head)
        return tail - head;
    if (tail < head)
        return fifosize - head + tail;
    return fifosize;
}

// The next piece the disk writes from the tail: up to the FIFO's end when
// the data wraps, else up to the head, at most `write_size` bytes.
inline int piece_length(int head, int tail, int fifosize)
{
    const int length = head < tail ? fifosize - tail : head - tail;
    return length < write_size ? length : write_size;
}

// Converts `count` frames of the input vectors from `onset` on into file
// bytes at `head`; a block that does not fit before the FIFO's end goes on
// at its start.  Returns the new head.
int queue_frames(const t_xq_soundfile *sf, t_sample *const *vecs, int onset,
    int count, unsigned char *fifo, int fifosize, int head);

// The text perform writes to the standard error stream each time it waits
// for room in a full FIFO.
void post_fifo_wait(int head, int tail, int room, int wanted);

/* FIFO memory: mapped pages, so that a second FIFO for a rotation is had
   at once and without clearing, and a finishing thread gives it back. */
unsigned char *fifo_alloc(int size);
void fifo_free(unsigned char *fifo, int size);
// Maps every page of a FIFO in, on the disk thread, so that perform's
// first pass over fresh memory takes no page faults.
void fifo_prefault(unsigned char *fifo, int size);

/* The disk thread (recorder_disk.cpp). */

// The header a take is created with: a WAVE take says "data to the end of
// the file" until its first commit, so that a take cut off before it is
// still read; other types write their own.
inline int (*take_header_writer(const t_xq_soundfile_type *type, bool rf64))(
    t_xq_soundfile *, uint64_t)
{
    if (type != &wave)
        return nullptr;
    return rf64 ? xq_wave_writeheader_unknown_rf64 : xq_wave_writeheader_unknown;
}

// Gives the file a header that counts exactly what it holds (one frame
// less when the disk has no room for WAVE's pad byte); the frames it
// counts, or -1 when it could not be written, with the reason in `error`.
int finish_header(bool rf64, t_xq_soundfile *sf, int nframes, int *error);

// Asks for the file to be closed, after a creation still to come; under
// the lock.
void request_close(t_xq_sfstream *x);
// Serves the requests until "quit".
void *xq_writesf_child_main(void *arg);

/* Takes handed over (recorder_handover.cpp). */

// `diskcall`: whether the disk thread is inside a file call with the lock
// released.  A take may be handed over during any of them (the creation, a
// data write, a commit's header, the final header): the call's result then
// goes to the take where it went.
enum disk_call { no_call = 0, movable_call = 1 };

struct handed_take;

// Where a movable call's result belongs once it returns.
enum class after_call {
    stayed,   // the take is still the recorder's
    moved,    // it was handed over: the recorder has the next one
    orphaned  // the recorder is gone: the disk thread ends, touching nothing
};

// The part of a recorder that its disk thread still reaches once the
// recorder is gone, held by both; made with the recorder.
void *make_disk_core();
void hold_disk_core(void *core);
void release_disk_core(void *core);
// The condition that wakes the recorder's disk thread, while there is one.
void set_disk_wake(void *core, pthread_cond_t *wake);
void wake_disk(void *core);
// The disk thread, about to leave the lock for a movable call.
void leave_for_call(void *core);
// The disk thread, back from a movable call, before it takes the lock
// again: whether its take was handed over (`*take` then names it, for the
// call's result) or its recorder deleted meanwhile.
after_call return_from_call(void *core, handed_take **take);
// The result of a data write in flight when its take was handed over:
// the write of `length` bytes from `tail`, of which `written` went out.
void finish_write_in_flight(handed_take *take, int tail, int length, ssize_t written,
    int error);
// The same for the file's creation: the description it filled, or why
// it failed.
void finish_create_in_flight(handed_take *take, const t_xq_soundfile *created, int error);
// The same for the file's close: what the take's thread is to report (a
// `failure` always, else when the take's own end was).
void finish_close_in_flight(handed_take *take, const finished_take &result, bool failure);
// The same for a call whose result the finishing thread does not need.
void finish_call_in_flight(handed_take *take);

// How long a take waits for the block that brings its last frames, and a
// stopped take for the block that shows no "open" followed in its instant
// (Pd with DSP off runs no block).
constexpr long handover_wait_ms = 200;

// Hands the recorder's take (its file open, being created, or still to be
// created) to a thread of its own, which writes what is queued and what
// the next block brings up to `end_logicaltime` (XQ_TIME_UNSET: nothing
// more), finishes the header, syncs and closes the file and reports the
// frames on the right outlet when `report`.  The recorder gets a fresh
// FIFO when `fresh_fifo` (else none).  On the scheduler thread, with the
// lock held.  A file call the disk thread is inside moves with the take;
// at the recorder's deletion (`orphan`) the disk thread then ends after it
// without touching the recorder, and the result says so.  `no` when there
// is no take, or no thread or memory could be had: nothing changed.
enum class handed { no, yes, disk_orphaned };
handed hand_over_take(t_xq_sfstream *x, xq_sfstream_lock &lock, bool report,
    double end_logicaltime, bool fresh_fifo, bool orphan = false);
// Perform, at each block: a take handed over takes the frames of this
// block up to its stop's sample.
void feed_handover(t_xq_sfstream *x);
// The recorder lets go of a handed-over take still waiting for frames.
void seal_handover(t_xq_sfstream *x);

/* The messages that other rooms call. */

void xq_writesf_stop(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv);
void xq_writesf_open(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv);

/* Perform's room (recorder_perform.cpp). */

// The clocks' ticks: the start's frame, the take's frame count.
void xq_writesf_start_time_tick(t_xq_sfstream *x);
void xq_writesf_frame_out_tick(t_xq_sfstream *x);
// The DSP method: looks the anchor up again and adds the perform routine.
void xq_writesf_dsp(t_xq_sfstream *x, t_signal **sp);

}  // namespace xq_recorder

#endif
