// Frame time codes: the value type that carries a signed 32-bit frame
// count in three floats (sign, epoch, frames) so that it survives Pd's
// float messages exactly, its arithmetic, and the conversions the anchor,
// the operators, the player and the recorder share.  Pure functions but
// for the two that send to an outlet, which run on Pd's scheduler thread.
//
// All frame arithmetic here is done in 32-bit two's complement that wraps
// on overflow; it is carried out on uint32_t so that no signed overflow
// ever happens.
#include "xq_time_internal.h"

namespace {

constexpr uint32_t epoch_shift = 24;
constexpr uint32_t frames_mask = XQ_FTC_EPOCH_FRAMES - 1;
constexpr double uint32_highest = 4294967295.0;

int32_t wrapping_add(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrapping_sub(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int32_t wrapping_mul(int32_t a, int32_t b)
{
    return as_int32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The remainder of truncating division (sign of the dividend); the
// callers have made sure that the divisor is positive.
int32_t truncating_rem(int32_t dividend, int32_t positive_divisor)
{
    return dividend % positive_divisor;
}

}  // namespace

extern "C" {

void xq_frame_time_code_init(t_xq_frame_time_code *code)
{
    code->sign = 1;
    code->epoch = 0;
    code->frames = 0;
}

void xq_frame_time_code_from_frames(int32_t frames, t_xq_frame_time_code *out)
{
    uint32_t bits = static_cast<uint32_t>(frames);
    // |frames| in 32 bits: -2147483648 keeps its magnitude 0x80000000,
    // whose epoch, read with its sign bit, is -128.
    uint32_t magnitude = frames < 0 ? 0u - bits : bits;
    int32_t epoch = as_int32(magnitude) < 0
        ? static_cast<int32_t>(magnitude >> epoch_shift) - 256
        : static_cast<int32_t>(magnitude >> epoch_shift);
    out->sign = frames < 0 ? -1 : 1;
    out->epoch = static_cast<t_float>(epoch);
    out->frames = static_cast<t_float>(magnitude & frames_mask);
}

int32_t xq_frames_from_time_code(const t_xq_frame_time_code *code)
{
    int32_t sign = saturating_int32(code->sign);
    uint32_t epoch = static_cast<uint32_t>(saturating_int32(code->epoch));
    int32_t frames = saturating_int32(code->frames);
    // an epoch beyond 127 wraps through the shift
    int32_t magnitude = wrapping_add(frames, as_int32(epoch << epoch_shift));
    return wrapping_mul(sign, magnitude);
}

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
    xq_frame_time_code_from_frames(saturating_int32(std::floor(product)), out);
}

int xq_frame_time_code_compare(const t_xq_frame_time_code *a,
    const t_xq_frame_time_code *b)
{
    int32_t fa = xq_frames_from_time_code(a);
    int32_t fb = xq_frames_from_time_code(b);
    return fa > fb ? 1 : fa < fb ? -1 : 0;
}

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
    t_atom atoms[3];
    frame_time_code_atoms(code, atoms);
    outlet_list(outlet, &s_list, 3, atoms);
}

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
    if (length <= 0)
        return 1;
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
    if (length < 0)
        return 1;
    int32_t t = saturating_int32(clock_time);
    int32_t start = t;
    if (length > 0) {
        int32_t r = truncating_rem(wrapping_sub(t, c), length);
        if (r != 0)
            start = wrapping_add(start, wrapping_sub(length, r));
        start = wrapping_add(start, wrapping_mul(loops, length));
    }
    xq_frame_time_code_from_frames(wrapping_add(start, extra_frames), out);
    return 0;
}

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
    double whole = std::ceil(samples);
    if (!(whole > 0))
        return 0;  // negative, zero or NaN
    if (whole >= uint32_highest)
        return UINT32_MAX;
    return static_cast<uint32_t>(whole);
}

int32_t xq_frame_count_from_frames_since(uint32_t frames_since)
{
    return frames_since > static_cast<uint32_t>(INT32_MAX)
        ? INT32_MAX
        : static_cast<int32_t>(frames_since);
}

}  // extern "C"
