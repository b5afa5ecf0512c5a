// The recorder's console notes.  Pd's console belongs to its scheduler
// thread, and perform must not wait on it: what the disk thread or perform
// find is listed in the record (`notes`, under the lock) and posted by a
// clock, in the order it came.  add_note() and the other helpers run
// under the lock on any thread; post_notes() and the clock's tick on the
// scheduler thread only.  report_closed_take() is perform's and "open"'s:
// it writes the schedule, `closedframes` and `frames_report`.
#include "recorder/xq_recorder.h"

#include <cstdio>

namespace xq_recorder {

// Called with the lock held.
void add_note(t_xq_sfstream *x, int kind, int error, const char *filename,
    const t_xq_soundfile_type *type, int frames, int bytes)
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

namespace {

// Posts "[writesf~] type: file: reason".
void post_file_text(t_xq_sfstream *x, const t_xq_soundfile_type *type,
    const char *name, const char *reason)
{
    xq_sfstream_post_file_text(x, "[writesf~]", type, name, reason);
}

}  // namespace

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
    if (schedule_of(x) == TAKE_FINISHING && x->gaveup)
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
    advance_take(x, TAKE_CLOSED);
}

}  // namespace xq_recorder
