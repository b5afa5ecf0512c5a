/* What the player's rooms share.  The player is three files by thread:
     player_object.cpp   the object, its messages and its open
                         (Pd's scheduler thread);
     player_disk.cpp     the disk thread (its own thread);
     player_perform.cpp  perform and its scheduling (Pd's scheduler
                         thread, inside the DSP chain).
   The two threads meet only under the object's lock, in the FIFO and the
   request fields of t_xq_sfstream; ARCHITECTURE.md says which thread
   writes which field. */
#ifndef XQ_PLAYER_H
#define XQ_PLAYER_H

#include "xq_soundfile.h"

namespace xq_player {

constexpr const char *class_name = "xq_readsf~";

/* FIFO arithmetic, for either thread under the lock. */

inline unsigned char *fifo_memory(const t_xq_sfstream *x)
{
    return x->framesbuf ? x->framesbuf : x->buf;
}

// Bytes between the tail and the head; the FIFO never fills completely,
// so head == tail is always empty.
inline int fifo_data(const t_xq_sfstream *x)
{
    int n = x->fifohead - x->fifotail;
    return n < 0 ? n + x->fifosize : n;
}

inline int fifo_wrap(const t_xq_sfstream *x, long long index)
{
    return x->fifosize > 0 ? static_cast<int>(index % x->fifosize) : 0;
}

// The sample widths the conversion knows; a raw file opened with any other
// plays zeros rather than whatever the signal vectors held before.
inline bool converts(int bytespersample)
{
    return bytespersample == 2 || bytespersample == 3 || bytespersample == 4
        || bytespersample == 8;
}

// The frames a player plays of a file: every whole frame of its data, up
// to what a frame time code counts.
inline int64_t playable_frames(int64_t databytes, int bytesperframe)
{
    int64_t frames = bytesperframe > 0 ? databytes / bytesperframe : 0;
    return frames < INT32_MAX ? frames : INT32_MAX;
}

/* The schedule: where a playback stands between its messages and the
   FIFO.  Messages and perform change it only through advance_schedule(),
   with the transitions all in next_schedule(); `schedule` in the record
   holds it.  The start time itself stays in `starttime`, which the disk
   thread reads to position the file (XQ_TIME_UNSET: a start without a
   time, whose first frame the disk thread reads first). */
enum player_schedule {
    // No start time yet (after an open, or a start without a time): the
    // FIFO holds, or is reading, the cycle from its first frame.
    SCHEDULE_FIRST_FRAMES,
    // A start without a time came while the FIFO followed another
    // schedule: the next block restarts it for the cycle's first frame.
    SCHEDULE_RESTART_FOR_FIRST,
    // A start of a known time came while the FIFO holds the cycle's first
    // frames: the next block keeps them if the start is still ahead.
    SCHEDULE_START_AHEAD,
    // The schedule changed (a start, a loop, a time base) under a FIFO
    // read for the old one: the next block restarts it.
    SCHEDULE_CHANGED,
    // The cycle's first frame waits at the tail for the start time.
    SCHEDULE_TAIL_WAITS,
    // The frame at the tail is the time base's frame at `fifo_tailtime`.
    SCHEDULE_FOLLOWS
};

enum player_schedule_event {
    SCHEDULE_OPENED,          // "open": the disk thread reads the first frames
    SCHEDULE_START,           // a start without a time
    SCHEDULE_START_AT,        // a start at a time
    SCHEDULE_REPLANNED,       // a loop or time base change while a timed start plays or waits
    SCHEDULE_FIRST_RESTARTED, // perform restarted the FIFO for the first frame
    SCHEDULE_START_FIXED,     // perform gave a start without a time its time
    SCHEDULE_KEPT,            // perform kept the first frames for a start ahead
    SCHEDULE_RESTARTED,       // perform restarted the FIFO for a changed schedule
    SCHEDULE_TAIL_MOVED       // the tail left the first frame for the time base's
};

// The states in which the FIFO holds the cycle from its first frame.
inline bool first_frames_kept(player_schedule s)
{
    return s == SCHEDULE_FIRST_FRAMES || s == SCHEDULE_START_AHEAD || s == SCHEDULE_TAIL_WAITS;
}

// A start without a time has its time once perform has found the cycle's
// first frame; until then `starttime` is XQ_TIME_UNSET.
inline bool start_has_time(player_schedule s)
{
    return s != SCHEDULE_FIRST_FRAMES && s != SCHEDULE_RESTART_FOR_FIRST;
}

inline player_schedule next_schedule(player_schedule s, player_schedule_event e)
{
    switch (e) {
    case SCHEDULE_OPENED:
    case SCHEDULE_FIRST_RESTARTED:
        return SCHEDULE_FIRST_FRAMES;
    case SCHEDULE_START:
        return first_frames_kept(s) ? SCHEDULE_FIRST_FRAMES : SCHEDULE_RESTART_FOR_FIRST;
    case SCHEDULE_START_AT:
        return first_frames_kept(s) ? SCHEDULE_START_AHEAD : SCHEDULE_CHANGED;
    case SCHEDULE_REPLANNED:
        return SCHEDULE_CHANGED;
    case SCHEDULE_START_FIXED:
    case SCHEDULE_KEPT:
        return SCHEDULE_TAIL_WAITS;
    case SCHEDULE_RESTARTED:
    case SCHEDULE_TAIL_MOVED:
        return SCHEDULE_FOLLOWS;
    }
    return s;
}

inline player_schedule schedule_of(const t_xq_sfstream *x)
{
    return static_cast<player_schedule>(x->schedule);
}

inline void advance_schedule(t_xq_sfstream *x, player_schedule_event e)
{
    x->schedule = next_schedule(schedule_of(x), e);
}

/* The disk thread (player_disk.cpp): serves the requests until "quit". */
void *disk_main(void *arg);

/* Perform's room (player_perform.cpp). */

// Empties the FIFO for the disk thread to fill anew for the block after
// this one (at now + n); the caller holds the lock.
void restart_fifo(t_xq_sfstream *x, int64_t now, int n);
// The DSP method: looks the anchor up again and adds the perform routine.
void dsp(t_xq_sfstream *x, t_signal **sp);

}  // namespace xq_player

#endif
