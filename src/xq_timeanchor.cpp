// Frame time codes, the time anchor and the frame time code operators.
//
// A frame time code carries a signed 32-bit frame count in three floats
// (sign, epoch, frames) so that it survives Pd's float messages exactly.
// All frame arithmetic here is done in 32-bit two's complement that wraps
// on overflow; it is carried out on uint32_t so that no signed overflow
// ever happens.
#include "xq_soundfile.h"

#include <cmath>

namespace {

// The low 24 bits of a count are its frames and the upper 8 its epoch. A single-precision float
// holds whole numbers up to 2 to the 24th exactly, so each part survives as a float. A change here
// has to go with one to XQ_FTC_EPOCH_FRAMES.
constexpr uint32_t epoch_shift = 24;
// Works as a bit mask only while XQ_FTC_EPOCH_FRAMES is a power of two.
constexpr uint32_t frames_mask = XQ_FTC_EPOCH_FRAMES - 1;
// A double holds these limits exactly, so comparing against them involves no rounding.
constexpr double int32_lowest = -2147483648.0;
constexpr double int32_highest = 2147483647.0;
constexpr double uint32_highest = 4294967295.0;

// The two's complement reading of 32 bits, without relying on the
// implementation's narrowing.
int32_t as_int32(uint32_t bits)
{
    // For 0xFFFFFFFF the complement is 0 and the result -1; for 0x80000000 it is 2147483647 and
    // the result -2147483648. Subtracting the 1 last keeps every step within int32 range.
    return bits <= static_cast<uint32_t>(INT32_MAX)
        ? static_cast<int32_t>(bits)
        : -static_cast<int32_t>(~bits) - 1;
}

// 2147483647 + 1 gives -2147483648.
int32_t wrapping_add(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_sub(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The low 32 bits of a product are the same for signed and unsigned factors, so negative values
// come out right; -1 times -2147483648 wraps back to -2147483648.
int32_t wrapping_mul(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Truncation toward zero, saturating at the int32 limits; NaN gives 0.
int32_t saturating_int32(double v)
{
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it. The limits are there for the same reason, since casting a double
    // outside the int32 range is undefined too.
    if (std::isnan(v))
        return 0;
    if (v <= int32_lowest)
        return INT32_MIN;
    if (v >= int32_highest)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Pd takes every constructor and method as a generic function pointer.
template <typename F>
t_method as_method(F f)
{
    // The cast drops the compiler's check of the parameters, so the argument types given to
    // class_new() and class_addmethod() must match what the function really takes.
    return reinterpret_cast<t_method>(f);
}

template <typename F>
t_newmethod as_newmethod(F f)
{
    return reinterpret_cast<t_newmethod>(as_method(f));
}

// The remainder of truncating division (sign of the dividend); the
// callers have made sure that the divisor is positive.
int32_t truncating_rem(int32_t dividend, int32_t positive_divisor)
{
    // -7 by 5 gives -2, not 3. A positive divisor rules out both division by zero and the overflow
    // of INT32_MIN by -1.
    return dividend % positive_divisor;
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------ */
/* Frame time codes                                                     */
/* ------------------------------------------------------------------ */

void xq_frame_time_code_init(t_xq_frame_time_code *code)
{
    // Zero frames, in the same form that xq_frame_time_code_from_frames() gives for 0.
    code->sign = 1;
    code->epoch = 0;
    code->frames = 0;
}

// The sign is split off first, so epoch and frames describe the magnitude. With 16777216 frames to
// an epoch, -16777221 becomes sign -1, epoch 1, frames 5.
void xq_frame_time_code_from_frames(int32_t frames, t_xq_frame_time_code *out)
{
    uint32_t bits = static_cast<uint32_t>(frames);
    // |frames| in 32 bits: -2147483648 keeps its magnitude 0x80000000,
    // whose epoch, read with its sign bit, is -128.
    uint32_t magnitude = frames < 0 ? 0u - bits : bits;
    // Only -2147483648 has a magnitude with the top bit set; its epoch is then 128 - 256 = -128.
    int32_t epoch = as_int32(magnitude) < 0
        ? static_cast<int32_t>(magnitude >> epoch_shift) - 256
        : static_cast<int32_t>(magnitude >> epoch_shift);
    out->sign = frames < 0 ? -1 : 1;
    out->epoch = static_cast<t_float>(epoch);
    out->frames = static_cast<t_float>(magnitude & frames_mask);
}

// The inverse of xq_frame_time_code_from_frames(), which also takes triples that function would
// not produce. Fractions are cut off, frames beyond one epoch simply add up, and the sign is a
// plain factor, so a sign of 0 gives 0 frames. Sign -1, epoch 1, frames 5 gives -(16777216 + 5) =
// -16777221.
int32_t xq_frames_from_time_code(const t_xq_frame_time_code *code)
{
    int32_t sign = saturating_int32(code->sign);
    // Held as unsigned so that a negative epoch can be shifted: -128 shifted by 24 gives
    // 0x80000000, the magnitude of INT32_MIN.
    uint32_t epoch = static_cast<uint32_t>(saturating_int32(code->epoch));
    int32_t frames = saturating_int32(code->frames);
    // an epoch beyond 127 wraps through the shift
    int32_t magnitude = wrapping_add(frames, as_int32(epoch << epoch_shift));
    return wrapping_mul(sign, magnitude);
}

// Adds frame counts rather than the parts, so carries between frames and epoch need no care. Both
// inputs are read before out is written, so out may be one of them.
void xq_frame_time_code_add(const t_xq_frame_time_code *a,
    const t_xq_frame_time_code *b, t_xq_frame_time_code *out)
{
    int32_t sum = wrapping_add(xq_frames_from_time_code(a),
        xq_frames_from_time_code(b));
    xq_frame_time_code_from_frames(sum, out);
}

void xq_frame_time_code_multiply_scalar(const t_xq_frame_time_code *code,
    t_xq_frame_time_code *out, t_float factor)
{
    double product = static_cast<double>(xq_frames_from_time_code(code))
        * static_cast<double>(factor);
    // Rounds down, not toward zero: -3 frames times 0.5 is -1.5 and becomes -2. A product beyond
    // 32 bits stops at the limit here, where addition would wrap.
    xq_frame_time_code_from_frames(saturating_int32(std::floor(product)), out);
}

// Compares the frame counts, not the three parts, so different triples for the same count are
// equal: 1 0 0 and -1 0 0 give 0.
int xq_frame_time_code_compare(const t_xq_frame_time_code *a,
    const t_xq_frame_time_code *b)
{
    int32_t fa = xq_frames_from_time_code(a);
    int32_t fb = xq_frames_from_time_code(b);
    return fa > fb ? 1 : fa < fb ? -1 : 0;
}

// Returns 0 on success and 1 on failure. *out is written only after all three atoms have passed,
// so a bad message leaves the old value standing; constructors and right inlets depend on that.
// The values themselves are not checked, as out-of-range ones saturate when converted to frames.
int xq_frame_time_code_from_atoms(int argc, t_atom *argv,
    t_xq_frame_time_code *out)
{
    if (argc != 3)
        return 1;
    for (int i = 0; i < 3; i++)
        if (argv[i].a_type != A_FLOAT)
            return 1;
    out->sign = atom_getfloat(argv);
    out->epoch = atom_getfloat(argv + 1);
    out->frames = atom_getfloat(argv + 2);
    return 0;
}

}  // extern "C"

namespace {

// Same order as xq_frame_time_code_from_atoms() reads, so the output of one object can be fed to
// another.
void frame_time_code_atoms(const t_xq_frame_time_code *code, t_atom atoms[3])
{
    SETFLOAT(atoms, code->sign);
    SETFLOAT(atoms + 1, code->epoch);
    SETFLOAT(atoms + 2, code->frames);
}

}  // namespace

extern "C" {

void xq_frame_time_code_out(const t_xq_frame_time_code *code, t_outlet *outlet)
{
    // An array on the stack is enough, because Pd runs the receivers before the outlet call
    // returns.
    t_atom atoms[3];
    frame_time_code_atoms(code, atoms);
    outlet_list(outlet, &s_list, 3, atoms);
}

// Sends the same three floats, but as a message led by selector instead of a list.
void xq_frame_time_code_out_prepend_symbol(t_symbol *selector,
    const t_xq_frame_time_code *code, t_outlet *outlet)
{
    t_atom atoms[3];
    frame_time_code_atoms(code, atoms);
    outlet_anything(outlet, selector, 3, atoms);
}

int xq_loop_position_from_clock_time(const t_xq_frame_time_code *loop_length,
    t_xq_frame_time_code *out, double clock_time)
{
    int32_t length = xq_frames_from_time_code(loop_length);
    // This also keeps a zero divisor away from the remainder below. *out is left untouched.
    if (length <= 0)
        return 1;
    // Clock time 105 in a loop of 50 gives position 5. A negative clock time gives a position that
    // is zero or negative.
    int32_t t = saturating_int32(clock_time);
    xq_frame_time_code_from_frames(truncating_rem(t, length), out);
    return 0;
}

// The next start of a cycle on the grid offset + k * loop_length, moved on
// by `loops` loop lengths and `extra_frames`.  Results are on the clock's
// own scale: where the clock time already is a start (on the grid, or no
// looping at all) it is that time, whatever the offset.
int xq_loop_start_from_clock_time(const t_xq_frame_time_code *offset,
    const t_xq_frame_time_code *loop_length, int loops, int extra_frames,
    double clock_time, t_xq_frame_time_code *out)
{
    int32_t c = xq_frames_from_time_code(offset);
    int32_t length = xq_frames_from_time_code(loop_length);
    // Zero is allowed and means no looping: the start is then the clock time itself, loops has no
    // effect and only extra_frames is added.
    if (length < 0)
        return 1;
    int32_t t = saturating_int32(clock_time);
    int32_t start = t;
    if (length > 0) {
        // With offset 10, length 100 and clock time 250, r is 240 % 100 = 40. The remaining 60
        // frames lead to 310, which is 10 + 3 * 100.
        int32_t r = truncating_rem(wrapping_sub(t, c), length);
        if (r != 0)
            start = wrapping_add(start, wrapping_sub(length, r));
        // loops counts on from the start just found: 0 keeps 310 in the example above and 2 gives
        // 510.
        start = wrapping_add(start, wrapping_mul(loops, length));
    }
    xq_frame_time_code_from_frames(wrapping_add(start, extra_frames), out);
    return 0;
}

// The result is not rounded: 150 frames in loops of 100 give 1.5. A duration of zero gives 0, but
// a loop length of zero is refused, as it would be the divisor.
int xq_loops_containing_duration(const t_xq_frame_time_code *duration,
    const t_xq_frame_time_code *loop_length, double *loops)
{
    int32_t d = xq_frames_from_time_code(duration);
    if (d < 0)
        return 1;
    int32_t length = xq_frames_from_time_code(loop_length);
    if (length <= 0)
        return 1;
    *loops = static_cast<double>(d) / static_cast<double>(length);
    return 0;
}

uint32_t xq_frames_since_from_samples(double samples)
{
    // A begun sample counts as a whole one: 0.2 becomes 1.
    double whole = std::ceil(samples);
    if (!(whole > 0))
        return 0;  // negative, zero or NaN
    // Checked before the cast, which is undefined for a double beyond the uint32 range.
    if (whole >= uint32_highest)
        return UINT32_MAX;
    return static_cast<uint32_t>(whole);
}

// Stops at the largest int32 instead of wrapping to a negative count: 3000000000 becomes
// 2147483647.
int32_t xq_frame_count_from_frames_since(uint32_t frames_since)
{
    return frames_since > static_cast<uint32_t>(INT32_MAX)
        ? INT32_MAX
        : static_cast<int32_t>(frames_since);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Time anchor                                                          */
/* ------------------------------------------------------------------ */

namespace {

// Set by xq_time_anchor_setup(), which has to run before an anchor is created or looked up.
t_class *xq_time_anchor_class;

void *xq_time_anchor_new(t_symbol *name)
{
    auto *x = reinterpret_cast<t_xq_time_anchor *>(pd_new(xq_time_anchor_class));
    // Cleared before the canvas_update_dsp() call below, since that rebuild may set it through
    // xq_time_anchor_usedindsp().
    x->usedindsp = 0;
    // Has to come before the DSP rebuild as well, which finds the anchor by this binding.
    pd_bind(&x->x_obj.ob_pd, name);
    x->name = name;
    // -1 means not started yet; the first request for the start time replaces it.
    x->starttime = -1.0;
    x->outlet = outlet_new(&x->x_obj, &s_list);
    // players and recorders that name this anchor pick it up
    canvas_update_dsp();
    return x;
}

void xq_time_anchor_free(t_xq_time_anchor *x)
{
    // unbound first, so that the rebuild below no longer finds it
    pd_unbind(&x->x_obj.ob_pd, x->name);
    // Without the flag no DSP code has claimed this anchor, so no rebuild is needed.
    if (x->usedindsp)
        canvas_update_dsp();
}

// Moves the start to the current logical time, whether or not the anchor was started before;
// elapsed times count from here on.
void xq_time_anchor_mark(t_xq_time_anchor *x)
{
    x->starttime = clock_getlogicaltime();
}

// Sends the time since the start. On an anchor not yet started this also starts it, and the output
// is then zero frames. Past the int32 range the output stays at the largest count.
void xq_time_anchor_bang(t_xq_time_anchor *x)
{
    t_xq_frame_time_code code;
    xq_frame_time_code_from_frames(
        xq_frame_count_from_frames_since(xq_time_anchor_get_time_since_start(x)),
        &code);
    xq_frame_time_code_out(&code, x->outlet);
}

}  // namespace

extern "C" {

// Gives null when no anchor is bound to the name, so callers have to check. Searching by class is
// what makes the cast valid, as other objects may be bound to the same symbol.
t_xq_time_anchor *xq_time_anchor_find(t_symbol *name)
{
    return reinterpret_cast<t_xq_time_anchor *>(
        pd_findbyclass(name, xq_time_anchor_class));
}

double xq_time_anchor_get_starttime(t_xq_time_anchor *anchor)
{
    // The first caller fixes the start for everyone who uses this anchor. Logical time is not
    // negative, so it cannot be mistaken for the marker, and -1.0 is stored exactly, so testing
    // with == works.
    if (anchor->starttime == -1.0)
        anchor->starttime = clock_getlogicaltime();
    return anchor->starttime;
}

uint32_t xq_time_anchor_get_time_since_start(t_xq_time_anchor *anchor)
{
    double start = xq_time_anchor_get_starttime(anchor);
    // A unit of 1.0 with the last argument set to 1 asks Pd for the time in samples rather than
    // milliseconds.
    return xq_frames_since_from_samples(clock_gettimesincewithunits(start, 1.0, 1));
}

// To be called by DSP code that holds on to the anchor; the flag makes xq_time_anchor_free()
// rebuild the DSP chain, so that the pointer is dropped.
void xq_time_anchor_usedindsp(t_xq_time_anchor *anchor)
{
    anchor->usedindsp = 1;
}

void xq_time_anchor_setup(void)
{
    // A_DEFSYM makes the name argument optional.
    xq_time_anchor_class = class_new(gensym("xq_ftc_anchor"),
        as_newmethod(xq_time_anchor_new),
        as_method(xq_time_anchor_free),
        sizeof(t_xq_time_anchor), CLASS_DEFAULT, A_DEFSYM, A_NULL);
    class_addmethod(xq_time_anchor_class,
        as_method(xq_time_anchor_mark), gensym("mark"), A_NULL);
    class_addbang(xq_time_anchor_class, xq_time_anchor_bang);
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Operators: add, mult, compare                                        */
/* ------------------------------------------------------------------ */

namespace {

// Each of these is set by its setup function and handed to pd_new() by the matching constructor,
// so setup has to run first.
t_class *xq_ftc_add_class;
t_class *xq_ftc_mult_class;
t_class *xq_ftc_compare_class;
t_class *xq_ftc_cycles_class;

constexpr const char *ftc_format_text =
    "A frame time code must be three floats... 1|-1, epoch, frames.";

void *xq_ftc_add_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_add *>(pd_new(xq_ftc_add_class));
    // Set to zero frames first, because the parse below leaves the value alone when the creation
    // arguments are missing or not three floats.
    xq_frame_time_code_init(&x->right);
    xq_frame_time_code_init(&x->result);
    xq_frame_time_code_from_atoms(argc, argv, &x->right);
    // A list arriving at the second inlet is passed on as a "time2" message; the name must match
    // the one registered in xq_ftc_add_setup().
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("time2"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
    return x;
}

// Nothing to release: Pd frees the inlets and outlets with the object.
void xq_ftc_add_free(t_xq_ftc_add *) {}

// The left inlet does the work: it adds the stored right operand and keeps the sum, so that a bang
// can repeat it. A malformed list sends nothing and leaves the last sum in place.
void xq_ftc_add_list(t_xq_ftc_add *x, t_symbol *, int argc, t_atom *argv)
{
    t_xq_frame_time_code in;
    if (xq_frame_time_code_from_atoms(argc, argv, &in) != 0) {
        pd_error(x, "xqftcAdd: %s", ftc_format_text);
        return;
    }
    xq_frame_time_code_add(&in, &x->right, &x->result);
    xq_frame_time_code_out(&x->result, x->outlet);
}

// Only stores the operand; nothing is sent until the next list on the left. After an error the
// previous operand still applies.
void xq_ftc_add_time2(t_xq_ftc_add *x, t_symbol *, int argc, t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->right) != 0)
        pd_error(x, "xqftcAdd: %s", ftc_format_text);
}

// Repeats the last sum without adding again, so a new right operand does not show until the next
// list. Before any list it sends zero frames.
void xq_ftc_add_bang(t_xq_ftc_add *x)
{
    xq_frame_time_code_out(&x->result, x->outlet);
}

void *xq_ftc_mult_new(t_symbol *, int argc, t_atom *argv)
{
    auto *x = reinterpret_cast<t_xq_ftc_mult *>(pd_new(xq_ftc_mult_class));
    x->factor = argc > 0 ? atom_getfloat(argv) : 1;
    // Pd writes floats from this inlet straight into x->factor; no method runs, and the new factor
    // counts from the next list.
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
    // Kept in the object for xq_f5c_mult_bang(), which resends it unchanged even if the factor has
    // been altered meanwhile.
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
    // Lists at the second inlet arrive as "right" messages and end up in
    // xq_ftc_compare_right_value().
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("right"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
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
    // 1 when the incoming time is later than the stored one, -1 when it is earlier, 0 when both
    // are the same number of frames.
    x->result = static_cast<t_float>(xq_frame_time_code_compare(&in, &x->right));
    outlet_float(x->outlet, x->result);
}

// Stores the value to compare against without sending anything; a malformed list keeps the old
// one.
void xq_ftc_compare_right_value(t_xq_ftc_compare *x, t_symbol *, int argc,
    t_atom *argv)
{
    if (xq_frame_time_code_from_atoms(argc, argv, &x->right) != 0)
        pd_error(x, "xqftcCompare: %s", ftc_format_text);
}

// Repeats the last outcome, or 0 when nothing has been compared yet.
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
    // A_GIMME hands over the atoms unchecked, which is why each handler tests their count and type
    // itself.
    class_addmethod(xq_ftc_add_class, as_method(xq_ftc_add_time2),
        gensym("time2"), A_GIMME, A_NULL);
    class_addbang(xq_ftc_add_class, xq_ftc_add_bang);
}

// There is no method for the second inlet here, since its float goes directly into the object.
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
    // Only the name is kept. Whether such an anchor exists is found out at each request, so the
    // anchor may be created after this object.
    x->anchor_name = atom_getsymbolarg(0, argc, argv);
    xq_frame_time_code_init(&x->loop_length);
    xq_frame_time_code_init(&x->offset);
    // three floats set the loop length; a name alone leaves it at zero
    xq_frame_time_code_from_atoms(argc, argv, &x->loop_length);
    // Only the loop length has an inlet of its own; the offset is set by an "offset" message to
    // the left one.
    inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_list, gensym("loop_length"));
    x->outlet = outlet_new(&x->x_obj, &s_list);
    x->extra_frames = 0;
    return x;
}

void xq_ftc_cycles_free(t_xq_ftc_cycles *) {}

// Any loop length is stored as it comes. Zero turns looping off for start times, while a negative
// one is reported only when a start is asked for.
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
    int rc = xq_loop_start_from_clock_time(&x->offset, &x->loop_length, loops,
        x->extra_frames, clock_time, &start);
    // start is filled in only when rc is 0, so it must not be sent before this check. The one
    // cause of failure is a negative loop length.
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
    // Beyond INT32_MAX the count wraps to negative, in line with the wrapping frame arithmetic,
    // where a bang on the anchor would stop at the limit. Asking an anchor that has not started
    // also starts it, so now is then 0.
    int32_t now = as_int32(xq_time_anchor_get_time_since_start(anchor));
    cycles_send_start(x, loops, static_cast<double>(now));
}

// Serves both "get_start" and bang; 0 loops ahead is the next start itself.
void xq_ftc_cycles_start_time(t_xq_ftc_cycles *x)
{
    cycles_send_start_now(x, 0);
}

// The fraction is dropped, so 1.9 asks for one loop ahead.
void xq_ftc_cycles_float(t_xq_ftc_cycles *x, t_floatarg loops)
{
    cycles_send_start_now(x, saturating_int32(loops));
}

// "n sign epoch frames": the next loop start at the given clock time, n
// loops ahead; a lone n asks for the start now.
void xq_ftc_cycles_list(t_xq_ftc_cycles *x, t_symbol *, int argc, t_atom *argv)
{
    if (argc == 0) {
        pd_error(x, "xqftcCycles: %s", ftc_format_text);
        return;
    }
    // Reading the first atom relies on the check for an empty list above. An atom that is not a
    // float counts as 0.
    int loops = saturating_int32(atom_getfloat(argv));
    if (argc == 1) {
        cycles_send_start_now(x, loops);
        return;
    }
    t_xq_frame_time_code clock_time;
    // The remaining atoms must be exactly three floats, so only lists of one or four atoms are
    // accepted. With the clock time given in the message, no anchor is needed.
    if (xq_frame_time_code_from_atoms(argc - 1, argv + 1, &clock_time) != 0) {
        pd_error(x, "xqftcCycles: %s", ftc_format_text);
        return;
    }
    cycles_send_start(x, loops,
        static_cast<double>(xq_frames_from_time_code(&clock_time)));
}

// Tells how many loops the given duration spans, fractions included: 150 frames at a loop length
// of 100 send 1.5. No anchor is involved, but unlike a request for a start, this needs a loop
// length above zero.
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
    // The selector has to match the one the constructor gives to the second inlet.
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
    // A single float has its own handler and does not pass through the list method.
    class_doaddfloat(xq_ftc_cycles_class,
        as_method(xq_ftc_cycles_float));
    class_addbang(xq_ftc_cycles_class, xq_ftc_cycles_start_time);
}

}  // extern "C"
