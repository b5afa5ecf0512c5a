/* What the player and the recorder share (internal, C++): the lock of
   a streaming object, its creation limits, the disk thread's life, FIFO
   geometry, the time base and the anchor lookup.  Both threads of an
   object take the lock; the FIFO geometry is plain arithmetic that either
   thread uses; everything else runs on Pd's scheduler thread (messages,
   the DSP method, perform). */
#ifndef XQ_SFSTREAM_H
#define XQ_SFSTREAM_H

#include "xq_soundfile.h"

/* Holds a streaming object's mutex for a scope; unlock() and lock() open
   and close a stretch without it, wait() sleeps on one of its conditions. */
class xq_sfstream_lock {
public:
    explicit xq_sfstream_lock(t_xq_sfstream *x) : x_(x) { lock(); }
    ~xq_sfstream_lock() { if (locked_) unlock(); }
    xq_sfstream_lock(const xq_sfstream_lock &) = delete;
    xq_sfstream_lock &operator=(const xq_sfstream_lock &) = delete;
    void lock() { pthread_mutex_lock(&x_->mutex); locked_ = true; }
    void unlock() { locked_ = false; pthread_mutex_unlock(&x_->mutex); }
    void wait(pthread_cond_t *condition)
    {
        pthread_cond_wait(condition, &x_->mutex);
    }
private:
    t_xq_sfstream *x_;
    bool locked_ = false;
};

/* Channel count and buffer bytes from the creation arguments: 1 to 64
   channels; no size gives 262144 bytes a channel, any other is kept
   within 262144..16777216. */
int xq_sfstream_channels_arg(t_floatarg channels);
int xq_sfstream_bufsize_arg(t_floatarg bufsize, int nchannels);

/* Mutex, conditions and the disk thread.  Returns 0 when the thread could
   not be started, with the reason in errno; everything made here is then
   undone. */
int xq_sfstream_start(t_xq_sfstream *x, void *(*child_main)(void *));
/* Asks the disk thread to quit, waits for its answer, joins it and
   releases the mutex and conditions. */
void xq_sfstream_stop(t_xq_sfstream *x, const char *joinfailtext);

/* FIFO bytes in use: whole 128-frame blocks of the file. */
int xq_sfstream_fifosize(int bufsize, int bytesperframe);
/* Blocks between wake-ups of the disk thread: sixteen per FIFO length
   (0, every block, when a block is more than a sixteenth of it). */
int xq_sfstream_wakeperiod(int fifosize, int vecsize, int bytesperframe);
/* Asks the processor to bring `bytes` bytes of a FIFO of `fifosize` bytes,
   from index `from` on and wrapping at its end, into its cache for the
   next block (to be written to when `for_write`): FIFO bytes last touched
   a FIFO length before are in main memory, and fetched while the other
   objects of the chain run they cost the next block less waiting.  A
   hint only: it never faults, blocks or waits. */
void xq_sfstream_prefetch(const unsigned char *fifo, int fifosize, int from,
    int bytes, int for_write);
/* The DSP chain's block size, and the wake-ups that follow from it; the
   caller holds the lock. */
void xq_sfstream_set_vecsize(t_xq_sfstream *x, int vecsize);
/* Sleeps on one of the object's conditions for at most `ns` nanoseconds;
   the caller holds the lock.  The conditions measure the wall clock, so
   the wait is taken from now on that clock: a change of the wall clock
   moves at most the one wait it falls into. */
void xq_sfstream_wait_for(t_xq_sfstream *x, pthread_cond_t *condition, long long ns);
/* The same for any condition and the mutex it is used with. */
void xq_wait_for(pthread_cond_t *condition, pthread_mutex_t *mutex, long long ns);

/* A time in frames held in a double, truncated and saturated to
   0..4294967295. */
uint32_t xq_sfstream_frames_u32(double frames);
/* A time in frames held in a double, truncated and saturated to
   -2^62..2^62 ("never" is the top, the markers below the bottom). */
int64_t xq_sfstream_frames_i64(double frames);
/* The time base's time of this block's first sample: the anchor's frames
   since its start, or the logical time since the last start request in
   samples, rounded up, less the frames the block spans.  Pd moves logical
   time on by a tick before it runs a block, so the block's samples belong
   to the tick before (a block larger than the tick spans its own frames;
   smaller ones are counted with the earlier blocks of their tick by
   xq_sfstream_count_block()).  Negative when the block begins before the
   time base's origin. */
int64_t xq_sfstream_now(t_xq_sfstream *x);
/* The start message's sample on the time base: 0 on the own time base,
   where it is the origin; on an anchor, its frames since the anchor's
   start. */
int64_t xq_sfstream_start_sample(t_xq_sfstream *x);
/* Blocks smaller than the host's tick run several times at one logical
   time: counts, once per block of N frames, the frames of the earlier
   blocks in this tick, for xq_sfstream_now() to add. */
void xq_sfstream_count_block(t_xq_sfstream *x, int n);

/* Looks `anchor_name` up ("self" or none: the own time base) and marks
   the anchor as used in DSP; a name that no anchor bears posts
   "<classname>: <name>: no such time anchor" unless it is empty. */
void xq_sfstream_find_anchor(t_xq_sfstream *x, const char *classname);

/* Parses a frame time code message into a frame count; a malformed one
   posts "<classname>: A frame time code must be three floats..." and
   returns 0. */
int xq_sfstream_frames_arg(t_xq_sfstream *x, const char *classname, int argc,
    t_atom *argv, int32_t *frames);

/* The status lines both objects begin their "print" with: state, fifo
   head, tail and size, fd and eof. */
void xq_sfstream_post_status(const t_xq_sfstream *x);
/* Posts "PREFIX TYPE: NAME: REASON" (without TYPE when there is none) as
   an error of the object.  Pd cuts console lines at MAXPDSTRING, so a name
   too long for the line is shortened in the middle to keep the reason. */
void xq_sfstream_post_file_text(const t_xq_sfstream *x, const char *prefix,
    const struct _xq_soundfile_type *type, const char *name, const char *reason);

#endif
