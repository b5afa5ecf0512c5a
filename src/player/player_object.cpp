// The player object [xq_readsf~]: its constructor and destructor, its
// messages and its open, all on Pd's scheduler thread.  Messages never
// wait for the disk: they set the request, file and schedule fields under
// the object's lock ("time" needs none: the anchor and `schedule` are this
// thread's alone) and signal the disk thread, which does the work; perform
// follows the schedule at the next block.  Only the destructor waits, for
// the disk thread to quit.
#include "player/xq_player.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <g_canvas.h>
#include <s_stuff.h>
}

using namespace xq_player;

namespace {

constexpr int initial_vecsize = XQ_READSF_FIFOBLOCK;
// a WAVE header's channel field is 16 bits wide
constexpr int raw_max_channels = 65535;

t_class *xq_readsf_class;

void start_at(t_xq_sfstream *x, double starttime)
{
    xq_sfstream_lock lock(x);
    const bool timed = starttime != XQ_TIME_UNSET;
    x->state = SF_STATE_STREAM;
    x->starttime = starttime;
    // The cycle's first frames, read since the open, wait for a start time
    // at the tail: the disk thread positions for them, should it have
    // read nothing yet, and a start that has passed restarts the FIFO.
    if (timed && first_frames_kept(schedule_of(x)))
        x->fifo_starttime = x->fifo_tailtime = starttime;
    advance_schedule(x, timed ? SCHEDULE_START_AT : SCHEDULE_START);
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
    return x->state == SF_STATE_STREAM && start_has_time(schedule_of(x));
}

void set_loop(t_xq_sfstream *x, int *field, int value)
{
    xq_sfstream_lock lock(x);
    *field = value;
    if (start_is_timed(x))
        advance_schedule(x, SCHEDULE_REPLANNED);
    else {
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
    x->namelist = nullptr;
    x->anchor_name = nullptr;
    x->anchor = nullptr;
    x->fifo_starttime = x->fifo_tailtime = x->start_logicaltime = x->starttime = 0.0;
    x->endtime = XQ_TIME_UNSET;
    x->block_logicaltime = -1.0;
    x->block_offset = 0;
    x->schedule = SCHEDULE_FOLLOWS;
    x->fifo_restarts = 0;

    if (!xq_sfstream_start(x, disk_main)) {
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
    // the cycle's first frames read for a start still fit a start that is
    // yet to come, or one without a time that has not yet played; while
    // playing, the stream follows the new time base
    if (start_is_timed(x))
        advance_schedule(x, SCHEDULE_REPLANNED);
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
    advance_schedule(x, SCHEDULE_OPENED);
    x->eof = 0;
    x->frames_report = 0;
    x->databytes = -1;
    x->fileerror = 0;
    x->state = SF_STATE_STARTUP;
    x->starttime = x->endtime = XQ_TIME_UNSET;
    pthread_cond_signal(&x->requestcondition);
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
    class_addmethod(xq_readsf_class, reinterpret_cast<t_method>(xq_player::dsp),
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
