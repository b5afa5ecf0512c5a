// The recorder's perform routine and its scheduling: Pd's scheduler
// thread runs it once per DSP block.  It reads the time base, decides
// where the take's start and end fall in the block, converts the input
// into file bytes at the FIFO's head and wakes the disk thread.  It holds
// the lock for the block (but for the level search) and waits only when
// the FIFO is full, the last resort before losing input.  It writes the
// head (and the tail before a take begins), the schedule, `starttime`,
// `start_report`, `takeframes`, `history`, `request` (CLOSE at the end)
// and the notes; the start time and the frame count leave through clocks,
// after the block.
#include "recorder/xq_recorder.h"

#include <algorithm>
#include <cstdio>

namespace xq_recorder {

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

namespace {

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
    advance_take(x, TAKE_CLOSED);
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

int fifo_room(const t_xq_sfstream *x)
{
    return xq_recorder::fifo_room(x->fifohead, x->fifotail, x->fifosize);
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

// A start waiting for its sample is given it: the start message's, or
// that of the first input in this block to reach the level.  The level
// search runs without the lock.
void time_the_start(t_xq_sfstream *x, xq_sfstream_lock &lock, int64_t now, int n)
{
    const recorder_schedule s = schedule_of(x);
    if (s == TAKE_START_UNTIMED) {
        // a start without a time records from the start message's sample
        x->starttime = x->start_report = static_cast<double>(xq_sfstream_start_sample(x));
        advance_take(x, TAKE_TIMED);
    } else if (s == TAKE_START_AT_LEVEL) {
        // The block after the start message may begin before its sample
        // (a message inside a tick, blocks larger than the tick): input
        // from before the request does not start the take.
        const int from = static_cast<int>(
            std::clamp<int64_t>(xq_sfstream_start_sample(x) - now, 0, n));
        const int nchannels = x->soundfile.nchannels;
        lock.unlock();
        const int hit = find_level(x, nchannels, from, n);
        lock.lock();
        if (hit >= 0) {
            x->starttime = static_cast<double>(now) + hit;
            advance_take(x, TAKE_TIMED);
        }
    }
}

// What one block gives the file.
struct block_plan {
    int count = 0;          // frames queued for the take
    int onset = 0;          // the block's first frame among them
    bool history = false;   // before the start: the block is only kept
    bool finishing = false; // the take ends with this block
    bool at_limit = false;  // at the last whole frame its header counts
};

// The take begins at frame k of this block: the block's frames from the
// start on end where a whole block would; a large block's start may lie
// beyond the FIFO's end.
void begin_in_block(t_xq_sfstream *x, block_plan *plan, int k, int b)
{
    x->start_report = x->starttime;
    plan->onset = k;
    x->fifohead = x->fifotail = static_cast<int>(static_cast<long long>(k) * b % x->fifosize);
}

// Where the take's start and end fall in the block at `now`, by the
// schedule.  A start in the past reaches back into the history.
block_plan plan_block(t_xq_sfstream *x, int64_t now, int n, int b)
{
    const int64_t start = xq_sfstream_frames_i64(x->starttime);
    const int64_t end = xq_sfstream_frames_i64(x->endtime);
    const int64_t blockend = now + n;
    const bool waiting = waits_for_start(schedule_of(x));
    block_plan plan;
    plan.count = n;
    if (blockend > end) {
        plan.finishing = true;
        const long long left = end - now;
        plan.count = left > 0 ? static_cast<int>(left) : 0;
        if (waiting) {
            // an end met before the start was queued: only the frames
            // from the start to the end go into the file
            if (start >= end || end <= now)
                plan.count = 0;
            else if (start >= now) {
                begin_in_block(x, &plan, static_cast<int>(start - now), b);
                plan.count = static_cast<int>(end - start);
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
        plan.history = true;
    } else {
        const int k = static_cast<int>(start - now);
        begin_in_block(x, &plan, k, b);
        plan.count = n - k;
    }

    // The take ends at the last whole frame its header counts.
    if (!plan.history && x->takeframes + plan.count >= x->maxframes
        && (x->takeframes + plan.count > x->maxframes || !plan.finishing)) {
        plan.count = static_cast<int>(std::max<int64_t>(x->maxframes - x->takeframes, 0));
        plan.at_limit = plan.finishing = true;
    }
    return plan;
}

// Room in the FIFO for `wanted` bytes, waiting for the disk thread when
// it is full, the last resort before losing input.  False when the take
// ended instead: the file was given up (the lock is released), or no
// wait could make room for the block.
bool make_room(t_xq_sfstream *x, xq_sfstream_lock &lock, int wanted, int n)
{
    if (x->eof) {
        error_end(x, lock);
        return false;
    }
    if (wanted + 1 > x->fifosize) {
        // no wait would ever make room for a block larger than the FIFO:
        // close what was recorded instead of hanging the scheduler
        add_note(x, note_blocks, 0, x->filename, x->soundfile.type, n, x->fifosize);
        schedule_notes(x);
        advance_take(x, TAKE_STOP);
        request_close(x);
        return false;
    }
    for (int room = fifo_room(x); wanted + 1 > room; room = fifo_room(x)) {
        post_fifo_wait(x->fifohead, x->fifotail, room, wanted);
        pthread_cond_signal(&x->requestcondition);
        lock.wait(&x->answercondition);
        fprintf(stderr, "... done waiting.\n");
        if (x->eof) {
            error_end(x, lock);
            return false;
        }
    }
    return true;
}

// Converts the planned frames into file bytes at the head.
void queue_input(t_xq_sfstream *x, t_xq_soundfile *sf, const block_plan &plan)
{
    const int wanted = plan.count * sf->bytesperframe;
    x->history = x->history + wanted < x->fifosize ? x->history + wanted : x->fifosize;
    x->fifohead = queue_frames(sf, x->vecs, plan.onset, plan.count, x->buf, x->fifosize,
        x->fifohead);
    xq_sfstream_prefetch(x->buf, x->fifosize, x->fifohead,
        std::min(fifo_room(x) - 1, wanted), 1);
}

// After the block's frames are queued: history only drops what the disk
// thread need not write; a take's first frames begin it; its end closes
// it; else the disk thread is woken every wake-up period.
void follow_block(t_xq_sfstream *x, const block_plan &plan)
{
    if (plan.history)
        x->fifotail = x->fifohead;
    else {
        x->takeframes += plan.count;
        if (plan.count > 0 && waits_for_start(schedule_of(x))) {
            advance_take(x, TAKE_BEGUN);
            clock_delay(x->start_clock, 0);
        }
    }
    if (plan.finishing) {
        advance_take(x, TAKE_STOP);
        request_close(x);
    } else if (--x->wakecountdown <= 0) {
        pthread_cond_signal(&x->requestcondition);
        x->wakecountdown = x->wakeperiod;
    }
    if (plan.at_limit) {
        add_note(x, x->rf64 ? note_limit_rf64 : note_limit, 0, x->filename,
            x->soundfile.type, static_cast<int>(x->maxframes));
        schedule_notes(x);
    }
}

// The steps of a block of a take that waits for its start or records:
// the start's sample, the plan, the room, the input, what follows.
void record_block(t_xq_sfstream *x)
{
    xq_sfstream_lock lock(x);
    const int n = x->vecsize;
    const int64_t now = xq_sfstream_now(x);
    time_the_start(x, lock, now, n);
    t_xq_soundfile sf;
    xq_soundfile_copy(&sf, &x->soundfile);
    const block_plan plan = plan_block(x, now, n, sf.bytesperframe);
    if (!make_room(x, lock, plan.count * sf.bytesperframe, n))
        return;
    queue_input(x, &sf, plan);
    follow_block(x, plan);
}

// A block with no take in it (before a start, or none opened) records
// nothing; a stopped take's end is reported once the disk thread has
// closed its file.
t_int *xq_writesf_perform(t_int *w)
{
    auto *x = reinterpret_cast<t_xq_sfstream *>(w[1]);
    xq_sfstream_count_block(x, x->vecsize);
    if (x->handover)
        feed_handover(x);
    const recorder_schedule s = schedule_of(x);
    if (s == TAKE_FINISHING) {
        xq_sfstream_lock lock(x);
        if (x->stop_logicaltime != XQ_TIME_UNSET) {
            // no "open" came in the stop's instant: the take ends with the
            // block before the stop, and the disk thread may close it
            x->stop_logicaltime = XQ_TIME_UNSET;
            pthread_cond_signal(&x->requestcondition);
        }
        // the reports keep the order of the takes
        if (x->unreported == 0)
            report_closed_take(x);
        schedule_notes(x);
    } else if (waits_for_start(s) || s == TAKE_RECORDS)
        record_block(x);
    return w + 2;
}

}  // namespace

int queue_frames(const t_xq_soundfile *sf, t_sample *const *vecs, int onset,
    int count, unsigned char *fifo, int fifosize, int head)
{
    const int b = sf->bytesperframe;
    const int wanted = count * b;
    t_sample *in[XQ_WRITESF_MAXCHANS];
    for (int i = 0; i < sf->nchannels; i++)
        in[i] = vecs[i] + onset;
    const int first = head + wanted > fifosize ? (fifosize - head) / b : count;
    xq_soundfile_xferout_sample(sf, in, fifo + head, first);
    if (first < count) {
        for (int i = 0; i < sf->nchannels; i++)
            in[i] += first;
        xq_soundfile_xferout_sample(sf, in, fifo, count - first);
    }
    return head + wanted >= fifosize ? head + wanted - fifosize : head + wanted;
}

void post_fifo_wait(int head, int tail, int room, int wanted)
{
    fprintf(stderr, "writesf waiting for disk write..\n");
    fprintf(stderr, "(head %d, tail %d, room %d, want %ld)\n", head, tail, room,
        static_cast<long>(wanted));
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

}  // namespace xq_recorder
