// The recorder object on Pd's scheduler thread: the class, the
// constructor and destructor, and the messages start, stop, time and
// print.  No message waits for a disk: they set the schedule, `starttime`,
// `endtime` and `request` under the lock and signal the disk thread.  The
// destructor waits only for the disk thread's end, which hands its last
// sync to a closing thread.
#include "recorder/xq_recorder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xq_recorder {

namespace {

t_class *xq_writesf_class;


constexpr t_float start_level = 0.5f;


void *xq_writesf_new(t_floatarg channels, t_floatarg bufsize)
{
    const int nchannels = xq_sfstream_channels_arg(channels);
    const int size = xq_sfstream_bufsize_arg(bufsize, nchannels);
    unsigned char *buf = fifo_alloc(size);
    if (!buf)
        return nullptr;
    auto *x = reinterpret_cast<t_xq_sfstream *>(pd_new(xq_writesf_class));
    for (int i = 1; i < nchannels; i++)
        inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
    x->f = 0;
    x->samplerate = 0;
    x->vecsize = XQ_WRITESF_FIFOBLOCK;
    x->state = SF_STATE_IDLE;
    x->schedule = TAKE_NONE;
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
    x->stop_logicaltime = XQ_TIME_UNSET;
    x->handover = nullptr;
    x->start_outlet = outlet_new(&x->x_obj, &s_anything);
    x->frames_outlet = outlet_new(&x->x_obj, &s_anything);
    x->disk = make_disk_core();
    if (!x->disk || !xq_sfstream_start(x, xq_writesf_child_main)) {
        pd_error(nullptr, "%s: cannot start the disk thread: %s", class_name,
            strerror(x->disk ? errno : ENOMEM));
        // neither holder will let go of it now
        release_disk_core(x->disk);
        release_disk_core(x->disk);
        fifo_free(x->buf, x->bufsize);
        x->buf = nullptr;
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    set_disk_wake(x->disk, &x->requestcondition);
    static unsigned int recorders_made = 0;
    x->serial = ++recorders_made;
    live_recorders.push_back(x);
    start_closer();
    return x;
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
        seal_handover(x);
        handed handover = handed::no;
        {
            // The take (its file open, being created or still to be
            // created) goes on to a thread of its own, which writes what
            // is queued and finishes the file; the disk thread then has
            // nothing left and ends at once, or right after the file call
            // it is inside, without the recorder.  Else (no thread to be
            // had) it finishes the take before it ends.
            xq_sfstream_lock lock(x);
            handover = hand_over_take(x, lock, false, XQ_TIME_UNSET, false, true);
        }
        // closing threads that finish a commit's sync find no recorder
        set_disk_wake(x->disk, nullptr);
        if (handover == handed::disk_orphaned) {
            // it never takes the lock again
            pthread_detach(x->childthread);
            pthread_cond_destroy(&x->requestcondition);
            pthread_cond_destroy(&x->answercondition);
            pthread_mutex_destroy(&x->mutex);
        } else
            xq_sfstream_stop(x, join_failed_text);
        release_disk_core(x->disk);
        if (x->buf)
            fifo_free(x->buf, x->bufsize);
        note_drain_failure(x);
        post_notes(x, take_notes(x));
        watch_closer();
    }
    clock_free(x->frames_clock);
    clock_free(x->start_clock);
    clock_free(x->notes_clock);
}


struct RecordingsAtExit {
    ~RecordingsAtExit() { finish_recordings_at_exit(); }
};

// Has the take wait for its start: at `starttime`, at the start message's
// sample (XQ_TIME_UNSET) or at the level (XQ_TIME_NEVER).
void schedule_start(t_xq_sfstream *x, recorder_event start, double starttime)
{
    xq_sfstream_lock lock(x);
    advance_take(x, start);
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
    if (schedule_of(x) != TAKE_OPENED) {
        pd_error(x, "[writesf~]: start requested with no prior 'open'");
        return;
    }
    if (argc == 0) {
        schedule_start(x, TAKE_START, XQ_TIME_UNSET);
    } else if (argc == 1) {
        x->threshold = atom_getfloatarg(0, argc, argv);
        if (x->threshold > 1)
            post_level_notice(x->threshold);
        schedule_start(x, TAKE_START_LEVEL, XQ_TIME_NEVER);
    } else {
        int32_t frames;
        if (!xq_sfstream_frames_arg(x, class_name, argc, argv, &frames))
            return;
        if (frames < 0) {
            pd_error(x, "xq_writesf~: start time must be >= 0 frames.");
            return;
        }
        schedule_start(x, TAKE_START_TIMED, frames);
    }
}

}  // namespace

void xq_writesf_stop(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    const recorder_schedule s = schedule_of(x);
    if (s != TAKE_OPENED && !waits_for_start(s) && s != TAKE_RECORDS) {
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
    // a take that records and has no end of its own waits for the next
    // block: should an "open" follow in this instant, the take goes on up
    // to this message's sample, where the next one may begin
    if (s == TAKE_RECORDS && x->endtime == XQ_TIME_NEVER)
        x->stop_logicaltime = clock_getlogicaltime();
    request_close(x);
    advance_take(x, TAKE_STOP);
}

namespace {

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

}  // namespace

}  // namespace xq_recorder

using namespace xq_recorder;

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
