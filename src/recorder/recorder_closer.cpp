// The closing threads and Pd's exit.  A sync can take long (an SD card
// under load: half a second and more), and "open" and the destructor wait
// for the disk thread's answer to a stop.  So the disk thread has its
// syncs done by short-lived threads of their own: a commit's, while it
// goes on writing, and a finished take's last sync and close, after its
// final header, when it answers at once.  They touch no recorder: what
// they find is listed under the closer's own mutex and posted on the
// scheduler thread by the library's clock, whose recorder may be gone.
// The bookkeeping is never destroyed, as the list of recorders.  Pd's exit
// (scheduler thread, or its signal handler) finishes every live recorder
// as its destructor would, bounded in time.
#include "recorder/xq_recorder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace xq_recorder {

// Every recorder whose disk thread runs.  Pd quits without freeing its
// patches, so at exit each one is finished as its destructor would: what
// is queued is written and the header completed.  Only the scheduler
// thread (constructors, destructors, exit) touches the list.  It is never
// destroyed: Pd exits from its signal handler on Ctrl-C, where freeing
// memory could deadlock in malloc.
std::vector<t_xq_sfstream *> &live_recorders = *new std::vector<t_xq_sfstream *>;

namespace {

// how often the scheduler thread looks for what the closing threads found,
// and while a take's thread runs, whose report a patch may wait for
constexpr double closer_poll_ms = 50;
constexpr double take_poll_ms = 5;

}  // namespace

// Syncs a descriptor's data, again after a signal; 0 or the error.  A
// special file that cannot be flushed holds nothing to lose.
int sync_data(int fd)
{
    int synced;
    while ((synced = fdatasync(fd)) != 0 && errno == EINTR)
        ;
    return synced != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
}

namespace {

void discard_job(closer_job *job)
{
    if (job->core)
        release_disk_core(job->core);
    delete job;
}

// Lets go of a job; the last holder frees it.  Under the closer's mutex.
void release_job(closer_job *job)
{
    if (--job->holders == 0)
        discard_job(job);
}

struct file_closer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;  // a job done
    int working = 0;  // threads started, not done yet
    int takes_working = 0;  // of them, takes' threads
    std::vector<t_xq_sfstream_note> notes;
    std::vector<finished_take> takes;
    t_clock *clock = nullptr;
    // the clock is set, at `set_at` (logical time) for `delay_ms`; the
    // scheduler thread's
    bool watching = false;
    double set_at = 0;
    double delay_ms = 0;
};

file_closer &closer = *new file_closer;

}  // namespace

// Syncs and closes; the errors, for the note of a file that could not be
// finished.
void sync_and_close(int fd, int *syncerror, int *closeerror)
{
    *syncerror = sync_data(fd);
    // a close interrupted by a signal has still closed the file
    *closeerror = sys_close(fd) != 0 && errno != EINTR ? errno : 0;
}

namespace {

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
    // the disk thread is woken outside the closer's mutex, which a
    // handover takes inside the core's
    void *core = job->core;
    job->core = nullptr;
    release_job(job);
    pthread_mutex_unlock(&closer.mutex);
    if (core) {
        wake_disk(core);
        release_disk_core(core);
    }
    closing_thread_done();
    return nullptr;
}

}  // namespace

// Pd exits from its signal handler on Ctrl-C: a closing thread must not
// be the one the signal interrupts, for the exit waits for it.
bool start_closing_thread(void *(*main)(void *), void *arg, bool take)
{
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_mutex_lock(&closer.mutex);
    closer.working++;
    closer.takes_working += take;
    pthread_t thread;
    const bool started = pthread_create(&thread, &detached, main, arg) == 0;
    if (!started) {
        closer.working--;
        closer.takes_working -= take;
    }
    pthread_mutex_unlock(&closer.mutex);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&detached);
    return started;
}

void closing_thread_done(bool take)
{
    pthread_mutex_lock(&closer.mutex);
    closer.working--;
    closer.takes_working -= take;
    pthread_cond_broadcast(&closer.done);
    pthread_mutex_unlock(&closer.mutex);
}

void post_finished_take(const finished_take &take)
{
    pthread_mutex_lock(&closer.mutex);
    closer.takes.push_back(take);
    pthread_mutex_unlock(&closer.mutex);
}

// Starts a thread for the job; false when none could be started (the
// caller then syncs and closes itself).  A commit's job is held for the
// caller too, which lets it go with release_job().
bool hand_to_closer(closer_job *job)
{
    if (job->commit) {
        pthread_mutex_lock(&closer.mutex);
        job->holders++;
        pthread_mutex_unlock(&closer.mutex);
    }
    if (start_closing_thread(closer_main, job))
        return true;
    discard_job(job);
    return false;
}

// Whether the job is done, with its error; a job done, or one the caller
// no longer waits for (`give_up`), is let go.
bool job_done(closer_job *job, int *error, bool give_up)
{
    pthread_mutex_lock(&closer.mutex);
    const bool done = job->done;
    *error = job->error;
    if (done || give_up)
        release_job(job);
    pthread_mutex_unlock(&closer.mutex);
    return done;
}

namespace {

void closer_tick(void *);

}  // namespace

// On the scheduler thread, with the first recorder.
void start_closer()
{
    if (!closer.clock)
        closer.clock = clock_new(nullptr, reinterpret_cast<t_method>(closer_tick));
}

namespace {

// What the closer found so far; `busy` tells whether it still closes
// files, `taking` whether takes' threads are among them.
taken_notes take_closer_notes(bool *busy, std::vector<finished_take> *takes,
    bool *taking = nullptr)
{
    taken_notes taken{};
    pthread_mutex_lock(&closer.mutex);
    *busy = closer.working > 0;
    if (taking)
        *taking = closer.takes_working > 0;
    takes->swap(closer.takes);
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

t_xq_sfstream *recorder_of(unsigned int serial)
{
    for (t_xq_sfstream *x : live_recorders)
        if (x->serial == serial)
            return x;
    return nullptr;
}

// A take finished on its own thread: its notes, then the frames it holds
// on its recorder's right outlet, as perform reports a take it closed.
void post_take(const finished_take &take)
{
    t_xq_sfstream *x = recorder_of(take.serial);
    taken_notes taken{};
    taken.count = take.count;
    for (int i = 0; i < take.count; i++)
        taken.notes[i] = take.notes[i];
    post_notes(x, taken);
    if (x && take.awaited)
        x->unreported--;
    if (x && take.report) {
        t_xq_frame_time_code code;
        xq_frame_time_code_from_frames(take.frames, &code);
        xq_frame_time_code_out(&code, x->frames_outlet);
    }
}

// Posts what the closer found (the take's recorder may be gone), and
// looks again while it closes files.
void closer_tick(void *)
{
    closer.watching = false;
    bool busy, taking;
    std::vector<finished_take> takes;
    post_notes(nullptr, take_closer_notes(&busy, &takes, &taking));
    // a report may make the patch delete recorders: each is looked up anew
    for (const finished_take &take : takes)
        post_take(take);
    if (taking)
        watch_closer_for_take();
    else if (busy)
        watch_closer();
}

// Sets the clock `ms` from now, unless it is set for sooner already.
void watch_closer_in(double ms)
{
    if (!closer.clock)
        return;
    if (closer.watching
        && closer.delay_ms - clock_gettimesincewithunits(closer.set_at, 1, 0) <= ms)
        return;
    closer.watching = true;
    closer.set_at = clock_getlogicaltime();
    closer.delay_ms = ms;
    clock_delay(closer.clock, ms);
}

}  // namespace

// On the scheduler thread, once a file may have been handed over.  A
// clock already set is left as it is: rotations closer together than its
// period must not put off every report.
void watch_closer()
{
    watch_closer_in(closer_poll_ms);
}

void watch_closer_for_take()
{
    watch_closer_in(take_poll_ms);
}

namespace {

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
        if (schedule_of(x) != TAKE_NONE)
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
    advance_take(x, TAKE_CLOSED);  // perform leaves it alone from now on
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

}  // namespace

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
    std::vector<finished_take> takes;
    post_notes(nullptr, take_closer_notes(&busy, &takes));
    for (const finished_take &take : takes)
        post_take(take);
}

}  // namespace xq_recorder
