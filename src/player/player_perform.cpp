// The player's perform routine and its scheduling: Pd's scheduler thread
// runs it once per DSP block, as the steps of one block (the length, the
// schedule, the data, the frames).  It reads the time base, follows the
// schedule (start, loop, end) by moving the FIFO's tail or restarting the
// FIFO, and converts the bytes at the tail into the outlets.  It holds the
// object's lock for the block, which the disk thread never keeps across a
// disk call, and never waits for the disk: a block whose data is not there
// stays silent.  It writes the tail and the FIFO's times, `schedule`,
// `starttime` and `endtime`, `state`, `eof` and `fifo_restarts` on a
// restart, and `request` (CLOSE at the end).  The bang and the length
// leave through clocks, after the block; errors are posted at once.
#include "player/xq_player.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace xq_player {
namespace {

void zero_outlets(t_xq_sfstream *x, int from, int to)
{
    if (to <= from)
        return;
    for (int i = 0; i < x->nvecs; i++)
        std::memset(x->vecs[i] + from, 0, sizeof(t_sample) * (to - from));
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
    advance_schedule(x, SCHEDULE_TAIL_MOVED);  // the tail holds the frame of its time now
    pthread_cond_signal(&x->requestcondition);
}

void report_error(t_xq_sfstream *x)
{
    report(x, xq_soundfile_strerror(x->fileerror));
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

// The file's length is known (and was reported) once the disk thread has
// opened it and the block fits.
bool length_known(const t_xq_sfstream *x)
{
    return x->frames_report != 0;
}

// Until the disk thread has stopped for good, a block plays only once all
// of its data is in the FIFO.
bool block_data_missing(const t_xq_sfstream *x, int n, int bpf)
{
    return !x->eof && fifo_data(x) < static_cast<long long>(n) * bpf;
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
    if (!length_known(x))
        clock_delay(x->frames_clock, 0);
    end_playback(x);
}

// Learns the file's length once the disk thread has opened it; returns 1
// when it is known now for the first time.  A file whose blocks do not
// fit the buffer is refused then, with no length.
int learn_length(t_xq_sfstream *x, int n)
{
    if (length_known(x) || x->databytes < 0)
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

}  // namespace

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

namespace {

// The stretch of a block's outlets that came from the file; the rest of
// the block is zeros.  A silent block has none.
struct played_span {
    int from = 0;
    int to = 0;
};

constexpr played_span silent{};

// The steps of one block, each under the lock.

// Before a start: the file's length once the disk thread has opened it,
// or the failure of the open.
void await_start(t_xq_sfstream *x, int n)
{
    if (learn_length(x, n))
        x->state = SF_STATE_READY;
    if (x->fileerror != 0)
        fail(x, true);
}

// Step 1 of a playing block: the length, learnt once the file is open; a
// failure or an end set by a message before it is known; a block size that
// grew since.  False when the block stays silent.
bool length_ready(t_xq_sfstream *x, int n)
{
    learn_length(x, n);
    if (x->state == SF_STATE_STREAM) {
        if (!length_known(x)) {
            if (x->fileerror != 0)
                fail(x, true);
            else
                ends_without_data(x, xq_sfstream_now(x), n);
        } else if (!block_fits(x, n))
            refuse_blocks(x, n);  // the block size grew since the length was learnt
    }
    return x->state == SF_STATE_STREAM && length_known(x);
}

// Step 2: the schedule meets the FIFO.  A start or change that a message
// made since the last block keeps the FIFO or restarts it; otherwise the
// tail follows the time base.  False when a start without a time still
// waits for the cycle's first frame.
bool follow_schedule(t_xq_sfstream *x, int64_t now, int n, int bpf)
{
    switch (schedule_of(x)) {
    case SCHEDULE_RESTART_FOR_FIRST:
        restart_fifo(x, now, n);
        advance_schedule(x, SCHEDULE_FIRST_RESTARTED);
        [[fallthrough]];
    case SCHEDULE_FIRST_FRAMES: {
        // A start without a time plays the cycle from its first frame: at
        // the start message's sample when that frame is read by then,
        // otherwise from the first block whose data is there, which is
        // then the start time.
        if (block_data_missing(x, n, bpf)) {
            ends_without_data(x, now, n);
            return false;
        }
        const int64_t message = xq_sfstream_start_sample(x);
        x->starttime = static_cast<double>(message > now ? message : now);
        keep_fifo(x, x->starttime);
        advance_schedule(x, SCHEDULE_START_FIXED);
        return true;
    }
    case SCHEDULE_START_AHEAD:
        // A start ahead keeps the cycle's first frames read since the
        // open; a start that has passed restarts the FIFO.
        if (x->starttime >= now) {
            keep_fifo(x, x->starttime);
            advance_schedule(x, SCHEDULE_KEPT);
            return true;
        }
        [[fallthrough]];
    case SCHEDULE_CHANGED:
        restart_fifo(x, now, n);
        advance_schedule(x, SCHEDULE_RESTARTED);
        return true;
    case SCHEDULE_TAIL_WAITS:
    case SCHEDULE_FOLLOWS: {
        // Follow the time base: skip the frames of passed instants within
        // the data at hand, restart the FIFO on a step back or a jump
        // beyond the data.  A tail that waits for its start lies ahead.
        const long long d = now - xq_sfstream_frames_i64(x->fifo_tailtime);
        if (d < 0 && schedule_of(x) == SCHEDULE_FOLLOWS)
            restart_fifo(x, now, n);
        else if (d > 0) {
            advance_schedule(x, SCHEDULE_TAIL_MOVED);
            follow_forward(x, now, d, bpf, n);
        }
        return true;
    }
    }
    return true;
}

// The default end: the end of the cycle in progress at the first block
// that plays (or of the first cycle, before the start).
void fix_default_end(t_xq_sfstream *x, int64_t now)
{
    if (x->endtime != XQ_TIME_UNSET)
        return;
    const double c = x->looplength != 0 ? x->looplength : x->frames_report;
    if (c <= 0)
        x->endtime = x->starttime;
    else if (now < x->starttime)
        x->endtime = x->starttime + c;
    else {
        const long long cycles =
            static_cast<long long>(std::floor((now - x->starttime) / c) + 1);
        x->endtime = x->starttime + c * static_cast<double>(cycles);
    }
}

// Step 4: the block's frames from the tail.  Samples before the start
// instant are zeros; a block that holds the end plays up to it and ends
// the playback.
played_span play_frames(t_xq_sfstream *x, const t_xq_soundfile &sf, int64_t now, int n)
{
    const int bpf = sf.bytesperframe;
    const int64_t s = xq_sfstream_frames_i64(x->starttime);
    const int64_t e = xq_sfstream_frames_i64(x->endtime);
    const bool tail_waits = schedule_of(x) == SCHEDULE_TAIL_WAITS;
    // a tail that waits holds the start instant's frame, any other the
    // frame of the block's first sample
    const int z = s > now ? static_cast<int>(s - now < n ? s - now : n) : 0;
    const int skip = tail_waits ? 0 : z;

    if (ends_in_block(now, n, e)) {
        const int k = e > now ? static_cast<int>(e - now < n ? e - now : n) : 0;
        if (k > z)
            convert_from_tail(x, &sf, skip, z, k - z);
        end_playback(x);
        return {std::min(k, z), k};
    }

    if (z < n)
        convert_from_tail(x, &sf, skip, z, n - z);
    if (!tail_waits)
        consume(x, bpf, n);
    else if (z < n) {
        consume(x, bpf, n - z);
        advance_schedule(x, SCHEDULE_TAIL_MOVED);
    }
    xq_sfstream_prefetch(fifo_memory(x), x->fifosize, x->fifotail,
        std::min(fifo_data(x), n * bpf), 0);
    if (--x->wakecountdown <= 0) {
        pthread_cond_signal(&x->requestcondition);
        x->wakecountdown = x->wakeperiod;
    }
    return {z, n};
}

// A playing block: 1 its length, 2 its schedule, 3 its data (or the
// failure that ended it), 4 its frames.
played_span play_block(t_xq_sfstream *x, int n)
{
    if (!length_ready(x, n))
        return silent;
    t_xq_soundfile sf;
    xq_soundfile_copy(&sf, &x->soundfile);
    const int bpf = sf.bytesperframe;
    const int64_t now = xq_sfstream_now(x);
    if (!follow_schedule(x, now, n, bpf))
        return silent;
    // Step 3: until the data for this block is there the outlets stay
    // silent.  The reference times do not move meanwhile: the chunk in
    // flight was read for them, and once it lands the skip above joins
    // the schedule.
    if (block_data_missing(x, n, bpf)) {
        if (!ends_without_data(x, now, n))
            drop_late(x, now, n, bpf);
        return silent;
    }
    // A stream that a read failure ended first plays what it had read.
    if (x->fileerror != 0 && fifo_data(x) == 0) {
        fail(x, false);
        return silent;
    }
    fix_default_end(x, now);
    return play_frames(x, sf, now, n);
}

t_int *perform(t_int *w)
{
    auto *x = reinterpret_cast<t_xq_sfstream *>(w[1]);
    const int n = x->vecsize;
    xq_sfstream_count_block(x, n);
    played_span played = silent;
    if (x->state == SF_STATE_STARTUP) {
        xq_sfstream_lock lock(x);
        await_start(x, n);
    } else if (x->state == SF_STATE_STREAM) {
        xq_sfstream_lock lock(x);
        played = play_block(x, n);
    }
    // after the lock: what the file did not give is silence
    zero_outlets(x, 0, played.from);
    zero_outlets(x, played.to, n);
    return w + 2;
}

}  // namespace

void dsp(t_xq_sfstream *x, t_signal **sp)
{
    xq_sfstream_find_anchor(x, class_name);
    {
        xq_sfstream_lock lock(x);
        xq_sfstream_set_vecsize(x, sp[0]->s_n);
        for (int i = 0; i < x->nvecs; i++)
            x->vecs[i] = sp[i]->s_vec;
    }
    dsp_add(perform, 1, x);
}

}  // namespace xq_player
