// The frame time code operators: [xq_ftc_add], [xq_ftc_mult],
// [xq_ftc_compare] and [xq_ftc_cycles] (loop starts and loop counts
// against an anchor).  Control objects on Pd's scheduler thread; no locks.
#include "xq_time_internal.h"

namespace {

// These pointers are null until the setup functions further down fill them in. The constructors
// pass them to pd_new, so each setup has to run before the first object of its class is created.
t_class *xq_ftc_add_class;
t_class *xq_ftc_mult_class;
t_class *xq_ftc_compare_class;
t_class *xq_ftc_cycles_class;

constexpr const char *ftc_format_text =
    "A frame time code must be three floats... 1|-1, epoch, frames.";

void *xq_ftc_add_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_add *>(pd_new(xq_ftc_add_class));
    xq_frame_time_code_init(&x->right);
    xq_frame_time_code_init(&x->result);
    // The parser writes its output only after all three atoms have proved to be floats, so its
    // result can be ignored here: missing or malformed arguments leave the right operand at the
    // zero set above.
    xq_frame_time_code_from_atoms(argc, argv, &x->right);
    // Lists at this second inlet reach the same object under the selector "time2", which has to
    // match the name that xq_ftc_add_setup() registers.
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("time2"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
    return x;
}

void xq_ftc_add_free(t_xq_ftc_add *) {}

void xq_ftc_add_list(t_xq_ftc_add *x, t_symbol *, int argc, t_atom *argv)
{
    t_xq_frame_time_code in;
    if (xq_frame_time_code_from_atoms(argc, argv, &in) != 0) {
        pd_error(x, "xqftcAdd: %s", ftc_format_text);
        return;
    }
    // The sum is taken on 32-bit frame counts and wraps: 1 0 16777215 plus 1 0 1 is 16777216
    // frames, sent as 1 1 0, while 2147483647 + 1 frames becomes -2147483648, sent as -1 -128 0.
    xq_frame_time_code_add(&in, &x->right, &x->result);
    // The fields are copied into atoms before the outlet fires, so a patch that feeds back into
    // this object and changes the result does not alter the list being sent.
    xq_frame_time_code_out(&x->result, x->outlet);
}

// Stores the operand without sending anything; a malformed list keeps the previous one.
void xq_ftc_add_time2(t_xq_ftc_add *x, t_symbol *, int argc, t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->right) != 0)
        pd_error(x, "xqftcAdd: %s", ftc_format_text);
}

// Repeats the stored sum without adding again: a new right operand shows only after the next list.
// Before any list this sends the constructor's 1 0 0.
void xq_ftc_add_bang(t_xq_ftc_add *x)
{
    xq_frame_time_code_out(&x->result, x->outlet);
}

void *xq_ftc_mult_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_mult *>(pd_new(xq_ftc_mult_class));
    // No argument means a factor of 1, but a symbol as first argument reads as 0.
    x->factor = argc > 0 ? atom_getfloat(argv) : 1;
    // Pd writes floats from this inlet straight into the field, so no method runs and the new
    // factor counts from the next list on.
    floatinlet_new(&x->x_obj, &x->factor);
    xq_frame_time_code_init(&x->result);
    x->outlet = outlet_new(&x->x_obj, &s_list);
    return x;
}

void xq_ftc_mult_free(t_xq_ftc_mult *) {}

void xq_ftc_mult_list(t_xq_ftc_mult *x, t_symbol *, int argc, t_atom *argv)
{
    t_xq_frame_time_code in;
    if (xq_frame_time_code_from_atoms(argc, argv, &in) != 0) {
        pd_error(x, "xqftcMult: %s", ftc_format_text);
        return;
    }
    // The product is rounded down, not towards zero: 5 frames times -0.5 is -2.5, which becomes -3
    // and is sent as -1 0 3.
    xq_frame_time_code_multiply_scalar(&in, &x->result, x->factor);
    xq_frame_time_code_out(&x->result, x->outlet);
}

void xq_f5c_mult_bang(t_xq_ftc_mult *x)
{
    xq_frame_time_code_out(&x->result, x->outlet);
}

void *xq_ftc_compare_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_compare *>(pd_new(xq_ftc_compare_class));
    xq_frame_time_code_init(&x->right);
    xq_frame_time_code_from_atoms(argc, argv, &x->right);
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("right"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
    // A bang before the first list therefore reports 0, the same value as for equal times.
    x->result = 0;
    return x;
}

void xq_ftc_compare_free(t_xq_ftc_compare *) {}

void xq_ftc_compare_list(t_xq_ftc_compare *x, t_symbol *, int argc, t_atom *argv)
{
    t_xq_frame_time_code in;
    if (xq_frame_time_code_from_atoms(argc, argv, &in) != 0) {
        pd_error(x, "xqFTCCompare: %s", ftc_format_text);
        return;
    }
    // The incoming time is the first operand: 1 means it is later than the stored one, -1 earlier.
    // Frame counts are compared, not fields, so 1 0 16777216 and 1 1 0 are equal.
    x->result = static_cast<t_float>(xq_frame_time_code_compare(&in, &x->right));
    outlet_float(x->outlet, x->result);
}

void xq_ftc_compare_right_value(t_xq_ftc_compare *x, t_symbol *, int argc,
    t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->right) != 0)
        pd_error(x, "xqftcCompare: %s", ftc_format_text);
}

void xq_ftc_compare_bang(t_xq_ftc_compare *x)
{
    outlet_float(x->outlet, x->result);
}

}  // namespace

extern "C" {

void xq_ftc_add_setup(void)
{
    xq_ftc_add_class = class_new(gensym("xq_ftc_add"),
        as_newmethod(xq_ftc_add_new),
        as_method(xq_ftc_add_free),
        sizeof(t_xq_ftc_add), CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addlist(xq_ftc_add_class, xq_ftc_add_list);
    class_addmethod(xq_ftc_add_class, as_method(xq_ftc_add_time2),
        gensym("time2"), A_GIMME, A_NULL);
    class_addbang(xq_ftc_add_class, xq_ftc_add_bang);
}

// The factor needs no method here, since its inlet writes the field directly.
void xq_ftc_mult_setup(void)
{
    xq_ftc_mult_class = class_new(gensym("xq_ftc_mult"),
        as_newmethod(xq_ftc_mult_new),
        as_method(xq_ftc_mult_free),
        sizeof(t_xq_ftc_mult), CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addlist(xq_ftc_mult_class, xq_ftc_mult_list);
    class_addbang(xq_ftc_mult_class, xq_f5c_mult_bang);
}

void xq_ftc_compare_setup(void)
{
    xq_ftc_compare_class = class_new(gensym("xq_ftc_compare"),
        as_newmethod(xq_ftc_compare_new),
        as_method(xq_ftc_compare_free),
        sizeof(t_xq_ftc_compare), CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addlist(xq_ftc_compare_class, xq_ftc_compare_list);
    class_addmethod(xq_ftc_compare_class,
        as_method(xq_ftc_compare_right_value), gensym("right"),
        A_GIMME, A_NULL);
    class_addbang(xq_ftc_compare_class, xq_ftc_compare_bang);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Operator: cycles                                                     */
/* ------------------------------------------------------------------ */

namespace {

void *xq_ftc_cycles_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_cycles *>(pd_new(xq_ftc_cycles_class));
    // A missing or non-symbol argument gives the empty symbol, not null, so the name can be
    // dereferenced later and an empty one told apart from an unknown one.
    x->anchor_name = atom_getsymbolarg(0, argc, argv);
    xq_frame_time_code_init(&x->loop_length);
    xq_frame_time_code_init(&x->offset);
    // three floats set the loop length; a name alone leaves it at zero
    xq_frame_time_code_from_atoms(argc, argv, &x->loop_length);
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("loop_length"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
    x->extra_frames = 0;
    return x;
}

void xq_ftc_cycles_free(t_xq_ftc_cycles *) {}

// Only the format is checked here; the range is checked on use. Zero means no looping for starts
// but is refused by the count, and a negative length is refused by both.
void xq_ftc_cycles_loop_length(t_xq_ftc_cycles *x, t_symbol *, int argc,
    t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->loop_length) != 0)
        pd_error(x, "xqftcCycles looplength: %s", ftc_format_text);
}

void xq_ftc_cycles_offset(t_xq_ftc_cycles *x, t_symbol *, int argc, t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->offset) != 0)
        pd_error(x, "xqftcCycles offset: %s", ftc_format_text);
}

// Sends the next loop start at `clock_time` (frames on the anchor's
// clock), `loops` loop lengths ahead.
void cycles_send_start(t_xq_ftc_cycles *x, int loops, double clock_time)
{
    t_xq_frame_time_code start;
    // With offset 10, loop length 100, clock time 250 and no extra frames, 240 leaves a remainder
    // of 40, so the next start is 250 + 60 = 310; one loop ahead gives 410, and -1 gives 210.
    int rc = xq_loop_start_from_clock_time(&x->offset, &x->loop_length, loops,
        x->extra_frames, clock_time, &start);
    // On failure the start has not been written, so it must not be sent.
    if (rc != 0) {
        pd_error(x, "xqftcCycles: Error getting start time: %d", rc);
        return;
    }
    xq_frame_time_code_out(&start, x->outlet);
}

// The next loop start now, on the anchor's clock; the anchor is looked up
// anew every time, so the object never holds on to one.
void cycles_send_start_now(t_xq_ftc_cycles *x, int loops)
{
    t_xq_time_anchor *anchor = xq_time_anchor_find(x->anchor_name);
    if (!anchor) {
        if (*x->anchor_name->s_name == '\0')
            pd_error(x, "xqftcCycles: must provide time anchor name parameter to constructor");
        else
            pd_error(x, "xqftcCycles: %s: no such time anchor", x->anchor_name->s_name);
        return;
    }
    int32_t now = as_int32(xq_time_anchor_get_time_since_start(anchor));
    // A double holds any 32-bit integer exactly, so the clock time loses no frames on the way.
    cycles_send_start(x, loops, static_cast<double>(now));
}

void xq_ftc_cycles_start_time(t_xq_ftc_cycles *x)
{
    cycles_send_start_now(x, 0);
}

void xq_ftc_cycles_float(t_xq_ftc_cycles *x, t_floatarg loops)
{
    cycles_send_start_now(x, saturating_int32(loops));
}

// "n sign epoch frames": the next loop start at the given clock time, n
// loops ahead; a lone n asks for the start now.
void xq_ftc_cycles_list(t_xq_ftc_cycles *x, t_symbol *, int argc, t_atom *argv)
{
    // This check has to come first, because the loop count is read from the first atom below.
    if (argc == 0) {
        pd_error(x, "xqftcCycles: %s", ftc_format_text);
        return;
    }
    int loops = saturating_int32(atom_getfloat(argv));
    if (argc == 1) {
        cycles_send_start_now(x, loops);
        return;
    }
    t_xq_frame_time_code clock_time;
    // Exactly three atoms must follow the count, so lists of two, three or five atoms end here.
    // This path takes its clock from the message and needs no anchor.
    if (xq_frame_time_code_from_atoms(argc - 1, argv + 1, &clock_time) != 0) {
        pd_error(x, "xqftcCycles: %s", ftc_format_text);
        return;
    }
    cycles_send_start(x, loops,
        static_cast<double>(xq_frames_from_time_code(&clock_time)));
}

// Sends duration divided by loop length as an unrounded float: 250 frames over a length of 100
// give 2.5. Offset and anchor play no part.
void xq_ftc_cycles_loop_count(t_xq_ftc_cycles *x, t_symbol *, int argc,
    t_atom *argv)
{
    t_xq_frame_time_code duration;
    if (xq_frame_time_code_from_atoms(argc, argv, &duration) != 0) {
        pd_error(x, "xqftcCycles: %s", ftc_format_text);
        return;
    }
    double loops;
    if (xq_loops_containing_duration(&duration, &x->loop_length, &loops) != 0) {
        pd_error(x, "xqftcCycles count: duration must be >= 0 frames and loop length > 0 frames.");
        return;
    }
    // Counts leave as a float through the same outlet that sends starts as lists, so a patch can
    // tell them apart by type.
    outlet_float(x->outlet, static_cast<t_float>(loops));
}

}  // namespace

extern "C" {

void xq_ftc_cycles_setup(void)
{
    xq_ftc_cycles_class = class_new(gensym("xq_ftc_cycles"),
        as_newmethod(xq_ftc_cycles_new),
        as_method(xq_ftc_cycles_free),
        sizeof(t_xq_ftc_cycles), CLASS_DEFAULT, A_GIMME, A_NULL);
    class_addmethod(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_loop_length),
        gensym("loop_length"), A_GIMME, A_NULL);
    class_addmethod(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_offset), gensym("offset"),
        A_GIMME, A_NULL);
    class_addmethod(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_start_time), gensym("get_start"),
        A_NULL);
    class_addmethod(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_loop_count), gensym("count"),
        A_GIMME, A_NULL);
    class_addlist(xq_ftc_cycles_class, xq_ftc_cycles_list);
    // A lone number arrives here rather than in the list method, whose one-atom branch does the
    // same.
    class_doaddfloat(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_float));
    // The handler takes no arguments, so it can serve both a bang and "get_start".
    class_addbang(xq_ftc_cycles_class, xq_ftc_cycles_start_time);
}

}  // extern "C"
