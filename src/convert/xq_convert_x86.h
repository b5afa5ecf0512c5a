/* Vector primitives of the conversion kernels on x86-64, in 128-bit
   registers (the 256-bit ones of AVX2 build on them in xq_convert_avx2.h).
   The including file's compiler options say what the processor may be
   assumed to have: SSE2 always, SSSE3 and SSE4.1 when the file is built
   for them (byte shuffles and rounding in one instruction each). */
#ifndef XQ_CONVERT_X86_H
#define XQ_CONVERT_X86_H

#include "xq_convert_kernels.h"

#include <immintrin.h>

namespace {

#if defined(__SSE4_1__)
constexpr bool have_sse41 = true;
#else
constexpr bool have_sse41 = false;
#endif

struct x86_vectors {
    using F = __m128;
    static constexpr int lanes = 4;
    using half = no_vectors;

    template <int Bytes> static constexpr bool has() { return true; }

    static F load(const t_sample *p) { return _mm_loadu_ps(p); }
    static void store(t_sample *p, F v) { _mm_storeu_ps(p, v); }

    static void transpose(F (&r)[4])
    {
        __m128 t0 = _mm_unpacklo_ps(r[0], r[1]), t1 = _mm_unpacklo_ps(r[2], r[3]);
        __m128 t2 = _mm_unpackhi_ps(r[0], r[1]), t3 = _mm_unpackhi_ps(r[2], r[3]);
        r[0] = _mm_movelh_ps(t0, t1);
        r[1] = _mm_movehl_ps(t1, t0);
        r[2] = _mm_movelh_ps(t2, t3);
        r[3] = _mm_movehl_ps(t3, t2);
    }

    // (x0 y0 x1 y1), (x2 y2 x3 y3) -> (x0 x1 x2 x3), (y0 y1 y2 y3)
    static void deinterleave2(F a, F b, F &x, F &y)
    {
        x = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        y = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }

    static void interleave2(F x, F y, F &a, F &b)
    {
        a = _mm_unpacklo_ps(x, y);
        b = _mm_unpackhi_ps(x, y);
    }

    // Loads of exactly the bytes of four samples, never beyond.
    static __m128i load8(const unsigned char *p)
    {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    }

    static __m128i load12(const unsigned char *p)
    {
        int32_t last;
        memcpy(&last, p + 8, sizeof last);
        return _mm_unpacklo_epi64(load8(p), _mm_cvtsi32_si128(last));
    }

    static __m128i load16(const unsigned char *p)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }

    static void store8(unsigned char *p, __m128i v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    }

    static void store12(unsigned char *p, __m128i v)
    {
        store8(p, v);
        int32_t last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
        memcpy(p + 8, &last, sizeof last);
    }

    static void store16(unsigned char *p, __m128i v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }

    static __m128i swap16(__m128i v)
    {
        return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    }

    static __m128i swap32(__m128i v)
    {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(swap16(v), 0xB1), 0xB1);
    }

    static __m128i swap64(__m128i v)
    {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(swap16(v), 0x1B), 0x1B);
    }

    // Four 3-byte samples (12 bytes, in file order) as four 32-bit words
    // holding each sample's three bytes at the top, in the order given.
    template <bool BigEndian>
    static __m128i widen24(__m128i v)
    {
#if defined(__SSSE3__)
        const __m128i order = BigEndian
            ? _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
            : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
        return _mm_shuffle_epi8(v, order);
#else
        // two samples in each 64-bit half, then one in each 32-bit word
        const __m128i low6 = _mm_set_epi32(0, 0, 0xFFFF, -1);
        __m128i halves = _mm_or_si128(_mm_and_si128(v, low6),
            _mm_and_si128(_mm_slli_si128(v, 2), _mm_slli_si128(low6, 8)));
        const __m128i even = _mm_set_epi32(0, 0xFFFFFF00, 0, 0xFFFFFF00);
        __m128i words = _mm_or_si128(
            _mm_and_si128(_mm_slli_epi64(halves, 8), even),
            _mm_and_si128(_mm_slli_epi64(halves, 16), _mm_slli_epi64(even, 32)));
        if (BigEndian) {
            // b0 b1 b2 at the top as b2 b1 b0: swap the outer two bytes
            const __m128i middle = _mm_set1_epi32(0x00FF0000);
            words = _mm_or_si128(_mm_and_si128(words, middle),
                _mm_or_si128(
                    _mm_and_si128(_mm_slli_epi32(words, 16), _mm_set1_epi32(-0x1000000)),
                    _mm_and_si128(_mm_srli_epi32(words, 16), _mm_set1_epi32(0x0000FF00))));
        }
        return words;
#endif
    }

    // The inverse: the low three bytes of each 32-bit word, 12 bytes in
    // file order.
    template <bool BigEndian>
    static __m128i narrow24(__m128i v)
    {
#if defined(__SSSE3__)
        const __m128i order = BigEndian
            ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
            : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        return _mm_shuffle_epi8(v, order);
#else
        if (BigEndian) {
            const __m128i middle = _mm_set1_epi32(0x0000FF00);
            v = _mm_or_si128(_mm_and_si128(v, middle),
                _mm_or_si128(
                    _mm_and_si128(_mm_slli_epi32(v, 16), _mm_set1_epi32(0x00FF0000)),
                    _mm_and_si128(_mm_srli_epi32(v, 16), _mm_set1_epi32(0x000000FF))));
        }
        const __m128i even = _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF);
        __m128i halves = _mm_or_si128(_mm_and_si128(v, even),
            _mm_srli_epi64(_mm_and_si128(v, _mm_slli_epi64(even, 32)), 8));
        const __m128i low6 = _mm_set_epi32(0, 0, 0xFFFF, -1);
        return _mm_or_si128(_mm_and_si128(halves, low6),
            _mm_and_si128(_mm_srli_si128(halves, 2), _mm_slli_si128(low6, 6)));
#endif
    }

    template <int Bytes, bool BigEndian>
    static __m128i reorder(__m128i v)
    {
        if (!BigEndian)
            return v;
#if defined(__SSSE3__)
        const __m128i order = Bytes == 2
            ? _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)
            : Bytes == 4
            ? _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
            : _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        return _mm_shuffle_epi8(v, order);
#else
        return Bytes == 2 ? swap16(v) : Bytes == 4 ? swap32(v) : swap64(v);
#endif
    }

    // Four 2-byte samples (8 bytes, in file order) as four 32-bit words
    // holding each sample at the top.
    template <bool BigEndian>
    static __m128i widen16(__m128i v)
    {
#if defined(__SSSE3__)
        if (BigEndian)
            return _mm_shuffle_epi8(v,
                _mm_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6));
#endif
        return _mm_unpacklo_epi16(_mm_setzero_si128(), reorder<2, BigEndian>(v));
    }

    template <int Bytes, bool BigEndian>
    static F decode(const unsigned char *p)
    {
        if constexpr (Bytes == 2 || Bytes == 3) {
            __m128i words = Bytes == 2 ? widen16<BigEndian>(load8(p))
                : widen24<BigEndian>(load12(p));
            return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(0x1p-31f));
        } else if constexpr (Bytes == 4) {
            return _mm_castsi128_ps(reorder<4, BigEndian>(load16(p)));
        } else {
            __m128d a = _mm_castsi128_pd(reorder<8, BigEndian>(load16(p)));
            __m128d b = _mm_castsi128_pd(reorder<8, BigEndian>(load16(p + 16)));
            return _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
        }
    }

    // floor(x * full scale + absorbed) clamped to +-(full scale - 1), NaN
    // to the negative bound.  Adding `absorbed` moves no float across an
    // integer except the tiny negatives that the one-sample rule's
    // double-precision offset rounds up to 0.
    template <int Bytes>
    static __m128i quantise(F x)
    {
        using format = integer_format<Bytes>;
        constexpr float bound = static_cast<float>(format::full_scale - 1);
        F s = _mm_mul_ps(x, _mm_set1_ps(static_cast<float>(format::full_scale)));
        s = _mm_max_ps(s, _mm_set1_ps(-bound));  // NaN gives the second operand
        s = _mm_min_ps(s, _mm_set1_ps(bound));
        s = _mm_add_ps(s, _mm_set1_ps(format::absorbed));
        if constexpr (have_sse41)
            return _mm_cvttps_epi32(
                _mm_round_ps(s, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
        __m128i t = _mm_cvttps_epi32(s);
        // truncation rounded a negative up: one less
        return _mm_add_epi32(t,
            _mm_castps_si128(_mm_cmplt_ps(s, _mm_cvtepi32_ps(t))));
    }

    template <int Bytes, bool BigEndian>
    static void encode(unsigned char *p, F x)
    {
        if constexpr (Bytes == 2) {
            __m128i v = quantise<2>(x);
            store8(p, reorder<2, BigEndian>(_mm_packs_epi32(v, v)));
        } else if constexpr (Bytes == 3) {
            store12(p, narrow24<BigEndian>(quantise<3>(x)));
        } else if constexpr (Bytes == 4) {
            store16(p, reorder<4, BigEndian>(_mm_castps_si128(x)));
        } else {
            __m128d a = _mm_cvtps_pd(x), b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
            store16(p, reorder<8, BigEndian>(_mm_castpd_si128(a)));
            store16(p + 16, reorder<8, BigEndian>(_mm_castpd_si128(b)));
        }
    }
};

// 16-bit samples read two to a 32-bit word: the word shifted up holds the
// first at the top, the word masked the second, so that pairs of channels
// need no shuffle and tiles of four only unpacks of words.  (Written that
// way in 128-bit registers they were no faster than through the transpose
// of floats, so writing keeps to it.)
template <>
struct layouts<x86_vectors> : transposed_layouts<x86_vectors> {
    using base = transposed_layouts<x86_vectors>;
    using V = x86_vectors;

    static void split16(__m128i v, F &first, F &second)
    {
        const F scale = _mm_set1_ps(0x1p-31f);
        first = _mm_mul_ps(_mm_cvtepi32_ps(_mm_slli_epi32(v, 16)), scale);
        second = _mm_mul_ps(_mm_cvtepi32_ps(
            _mm_and_si128(v, _mm_set1_epi32(-0x10000))), scale);
    }

    template <int Bytes, bool BigEndian>
    static void decode_pair(const unsigned char *p, F &left, F &right)
    {
        if constexpr (Bytes == 2)
            split16(V::reorder<2, BigEndian>(V::load16(p)), left, right);
        else
            base::decode_pair<Bytes, BigEndian>(p, left, right);
    }

    template <int Bytes, bool BigEndian>
    static void decode_tile(const unsigned char *p, size_t stride, F (&r)[4])
    {
        if constexpr (Bytes == 2) {
            // words (0 1) and (2 3) of frames 0-1 and of frames 2-3
            __m128i a = _mm_unpacklo_epi32(V::load8(p), V::load8(p + stride));
            __m128i b = _mm_unpacklo_epi32(V::load8(p + 2 * stride),
                V::load8(p + 3 * stride));
            split16(V::reorder<2, BigEndian>(_mm_unpacklo_epi64(a, b)), r[0], r[1]);
            split16(V::reorder<2, BigEndian>(_mm_unpackhi_epi64(a, b)), r[2], r[3]);
        } else
            base::decode_tile<Bytes, BigEndian>(p, stride, r);
    }
};

}  // namespace

#endif
