/* The rule for every bit of a sample: one sample at a time, from bytes in
   the file's order to floats and back.  The vector kernels of
   xq_convert_kernels.h give the same bytes and floats; what a block leaves
   over below a register's width comes here.  Internal linkage, as the
   kernels, for the same reason. */
#ifndef XQ_CONVERT_SAMPLES_H
#define XQ_CONVERT_SAMPLES_H

#include "xq_soundfile.h"

#include <stddef.h>
#include <string.h>

namespace {

/* ------------------------------------------------------------------ */
/* One sample at a time: the rule for every bit                         */
/* ------------------------------------------------------------------ */

// Samples are assembled from bytes in the file's order, so the result is
// the same on any host; compilers turn these loops into plain loads and
// byte swaps.
template <int Bytes, bool BigEndian, typename Word>
inline Word load_word(const unsigned char *p)
{
    Word w = 0;
    for (int i = 0; i < Bytes; i++)
        w = static_cast<Word>((w << 8) | p[BigEndian ? i : Bytes - 1 - i]);
    return w;
}

template <int Bytes, bool BigEndian, typename Word>
inline void store_word(unsigned char *p, Word w)
{
    for (int i = 0; i < Bytes; i++)
        p[BigEndian ? Bytes - 1 - i : i] =
            static_cast<unsigned char>(w >> (8 * i));
}

// Signed integer samples of Bytes bytes, full scale 2^(8 * Bytes - 1).
template <int Bytes>
struct integer_format {
    static constexpr int32_t full_scale = int32_t{1} << (8 * Bytes - 1);
    static constexpr uint32_t sign_bit = uint32_t{1} << (8 * Bytes - 1);
    // The negative scaled inputs whose sum with the offset rounds up to
    // the offset itself in double precision, and so are written as 0:
    // half the spacing of doubles just below full_scale.
    static constexpr float absorbed =
        Bytes == 2 ? 0x1p-39f : 0x1p-31f;

    // Exactly value / full scale: every value fits a float's mantissa.
    template <bool BigEndian>
    static t_sample decode(const unsigned char *p)
    {
        uint32_t u = load_word<Bytes, BigEndian, uint32_t>(p);
        int32_t v = static_cast<int32_t>(u ^ sign_bit) - full_scale;
        return static_cast<t_sample>(v) *
            (1.0f / static_cast<float>(full_scale));
    }

    // Offset into the positive range and truncate, so that values round
    // down; the clamp in double precision saturates out-of-range input and
    // sends NaN to the negative bound.  The smallest value written is
    // -(full scale - 1).
    template <bool BigEndian>
    static void encode(unsigned char *p, t_sample x)
    {
        constexpr double offset = full_scale;
        constexpr double lowest = 1.0;
        constexpr double highest = 2.0 * full_scale - 1.0;
        float scaled = x * static_cast<float>(full_scale);
        double shifted = static_cast<double>(scaled) + offset;
        double clipped = lowest < shifted ? shifted : lowest;
        clipped = clipped < highest ? clipped : highest;
        int32_t v = static_cast<int32_t>(clipped) - full_scale;
        store_word<Bytes, BigEndian, uint32_t>(p, static_cast<uint32_t>(v));
    }
};

struct float32_format {
    template <bool BigEndian>
    static t_sample decode(const unsigned char *p)
    {
        uint32_t bits = load_word<4, BigEndian, uint32_t>(p);
        float f;
        memcpy(&f, &bits, sizeof f);
        return f;
    }

    template <bool BigEndian>
    static void encode(unsigned char *p, t_sample x)
    {
        float f = x;
        uint32_t bits;
        memcpy(&bits, &f, sizeof bits);
        store_word<4, BigEndian, uint32_t>(p, bits);
    }
};

struct float64_format {
    template <bool BigEndian>
    static t_sample decode(const unsigned char *p)
    {
        uint64_t bits = load_word<8, BigEndian, uint64_t>(p);
        double d;
        memcpy(&d, &bits, sizeof d);
        return static_cast<t_sample>(d);
    }

    template <bool BigEndian>
    static void encode(unsigned char *p, t_sample x)
    {
        double d = x;
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        store_word<8, BigEndian, uint64_t>(p, bits);
    }
};

template <int Bytes> struct format_of;
template <> struct format_of<2> { using type = integer_format<2>; };
template <> struct format_of<3> { using type = integer_format<3>; };
template <> struct format_of<4> { using type = float32_format; };
template <> struct format_of<8> { using type = float64_format; };

// One channel: a strided pass through the bytes, a unit-stride pass
// through the floats.
template <int Bytes, bool BigEndian>
void decode_channel(const unsigned char *__restrict src, size_t stride,
    t_sample *__restrict out, size_t nframes)
{
    using format = typename format_of<Bytes>::type;
    for (size_t j = 0; j < nframes; j++, src += stride)
        out[j] = format::template decode<BigEndian>(src);
}

template <int Bytes, bool BigEndian>
void encode_channel(const t_sample *__restrict in,
    unsigned char *__restrict dst, size_t stride, size_t nframes)
{
    using format = typename format_of<Bytes>::type;
    for (size_t j = 0; j < nframes; j++, dst += stride)
        format::template encode<BigEndian>(dst, in[j]);
}

}  // namespace

#endif
