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
