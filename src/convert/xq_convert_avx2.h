/* Vector primitives of the conversion kernels in AVX2's 256-bit
   registers, eight lanes, on top of the 128-bit ones of xq_convert_x86.h.
   Only the file built for AVX2 includes it. */
#ifndef XQ_CONVERT_AVX2_H
#define XQ_CONVERT_AVX2_H

#include "xq_convert_x86.h"

#if defined(__AVX2__)
namespace {

// Eight lanes in 256-bit registers; what is left of a block below eight
// frames, and 3, 5, 6 or 7 channels, go to the 128-bit code.
struct avx2_vectors {
    using F = __m256;
    static constexpr int lanes = 8;
    using half = x86_vectors;

    template <int Bytes> static constexpr bool has() { return true; }

    static F load(const t_sample *p) { return _mm256_loadu_ps(p); }
    static void store(t_sample *p, F v) { _mm256_storeu_ps(p, v); }

    // A 4 x 4 transpose in each 128-bit half of four registers.
    static void transpose_halves(F *r)
    {
        __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        r[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        r[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        r[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        r[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }

    static void transpose(F (&r)[8])
    {
        transpose_halves(r);
        transpose_halves(r + 4);
        for (int i = 0; i < 4; i++) {
            F low = r[i];
            r[i] = _mm256_permute2f128_ps(low, r[i + 4], 0x20);
            r[i + 4] = _mm256_permute2f128_ps(low, r[i + 4], 0x31);
        }
    }

    // Four channels of eight frames: registers of two frames each, after
    // the transpose in halves, hold even frames in the low half and odd
    // ones in the high half.
    static void transpose_quads(F (&r)[4])
    {
        transpose_halves(r);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (F &v : r)
            v = _mm256_permutevar8x32_ps(v, order);
    }

    static void untranspose_quads(F (&r)[4])
    {
        const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        for (F &v : r)
            v = _mm256_permutevar8x32_ps(v, order);
        transpose_halves(r);
    }

    // In-lane shuffles leave pairs of samples in the wrong halves: the
    // 64-bit reordering puts them back.
    static void deinterleave2(F a, F b, F &x, F &y)
    {
        constexpr int halves = _MM_SHUFFLE(3, 1, 2, 0);
        x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(
            _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), halves));
        y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(
            _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), halves));
    }

    static void interleave2(F x, F y, F &a, F &b)
    {
        __m256 lo = _mm256_unpacklo_ps(x, y), hi = _mm256_unpackhi_ps(x, y);
        a = _mm256_permute2f128_ps(lo, hi, 0x20);
        b = _mm256_permute2f128_ps(lo, hi, 0x31);
    }

    // The same byte order in both 128-bit halves.
    static __m256i shuffle(__m256i v, __m128i order)
    {
        return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(order));
    }

    template <int Bytes, bool BigEndian>
    static __m256i reorder(__m256i v)
    {
        if (!BigEndian)
            return v;
        return shuffle(v, Bytes == 4
                ? _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                : _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
    }

    static __m256i load32(const unsigned char *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }

    static void store32(unsigned char *p, __m256i v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }

    // 16 bytes from a and 16 from b.
    static __m256i pair16(const unsigned char *a, const unsigned char *b)
    {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(x86_vectors::load16(a)), x86_vectors::load16(b), 1);
    }

    // The low three bytes of each word, 12 bytes in file order at the
    // start of each half, zeros after them.
    template <bool BigEndian>
    static __m256i narrow24(__m256i v)
    {
        return shuffle(v, BigEndian
                ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    }

    // 24-bit samples at the top of 32-bit words as floats.
    static F words24(__m256i v)
    {
        return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(0x1p-31f));
    }

    // Eight 2-byte and 3-byte samples are exact in a float, and so is
    // their quotient by a power of two.
    template <int Bytes, bool BigEndian>
    static F decode(const unsigned char *p)
    {
        if constexpr (Bytes == 2) {
            __m128i v = x86_vectors::reorder<2, BigEndian>(x86_vectors::load16(p));
            return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)),
                _mm256_set1_ps(0x1p-15f));
        } else if constexpr (Bytes == 3) {
            // bytes 0-15 and 8-23: samples 0-3 and 4-7 each in one half
            const __m256i order = BigEndian
                ? _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9,
                      -1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13)
                : _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                      -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
            return words24(_mm256_shuffle_epi8(pair16(p, p + 8), order));
        } else if constexpr (Bytes == 4) {
            return _mm256_castsi256_ps(reorder<4, BigEndian>(load32(p)));
        } else {
            __m256d a = _mm256_castsi256_pd(reorder<8, BigEndian>(load32(p)));
            __m256d b = _mm256_castsi256_pd(reorder<8, BigEndian>(load32(p + 32)));
            return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(a)),
                _mm256_cvtpd_ps(b), 1);
        }
    }

    // As x86_vectors::quantise, in eight lanes.
    template <int Bytes>
    static __m256i quantise(F x)
    {
        using format = integer_format<Bytes>;
        constexpr float bound = static_cast<float>(format::full_scale - 1);
        F s = _mm256_mul_ps(x, _mm256_set1_ps(static_cast<float>(format::full_scale)));
        s = _mm256_max_ps(s, _mm256_set1_ps(-bound));  // NaN gives the second operand
        s = _mm256_min_ps(s, _mm256_set1_ps(bound));
        s = _mm256_add_ps(s, _mm256_set1_ps(format::absorbed));
        return _mm256_cvttps_epi32(
            _mm256_round_ps(s, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    }

    template <int Bytes, bool BigEndian>
    static void encode(unsigned char *p, F x)
    {
        if constexpr (Bytes == 2) {
            __m256i v = quantise<2>(x);
            x86_vectors::store16(p, x86_vectors::reorder<2, BigEndian>(_mm_packs_epi32(
                _mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1))));
        } else if constexpr (Bytes == 3) {
            // 12 bytes at the start of each half, then the halves joined
            __m256i v = _mm256_permutevar8x32_epi32(narrow24<BigEndian>(quantise<3>(x)),
                _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
            x86_vectors::store16(p, _mm256_castsi256_si128(v));
            x86_vectors::store8(p + 16, _mm256_extracti128_si256(v, 1));
        } else if constexpr (Bytes == 4) {
            store32(p, reorder<4, BigEndian>(_mm256_castps_si256(x)));
        } else {
            __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
            __m256d b = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
            store32(p, reorder<8, BigEndian>(_mm256_castpd_si256(a)));
            store32(p + 32, reorder<8, BigEndian>(_mm256_castpd_si256(b)));
        }
    }
};

// 16-bit samples two to a 32-bit word: the word shifted up holds the first
// at the top, the word masked the second, so that pairs of channels need no
// shuffle and tiles only a 4 x 4 transpose of words in each 128-bit half
// (frames k and k + 4 of a tile share a register).
template <>
struct layouts<avx2_vectors> : transposed_layouts<avx2_vectors> {
    using base = transposed_layouts<avx2_vectors>;
    using V = avx2_vectors;

    template <bool BigEndian>
    static __m256i little16(__m256i v)
    {
        return BigEndian ? V::shuffle(v, _mm_setr_epi8(
            1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14)) : v;
    }

    // The words' first and second samples as floats.
    static void split16(__m256i v, F &first, F &second)
    {
        const F scale = _mm256_set1_ps(0x1p-31f);
        first = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(v, 16)), scale);
        second = _mm256_mul_ps(_mm256_cvtepi32_ps(
            _mm256_and_si256(v, _mm256_set1_epi32(-0x10000))), scale);
    }

    static __m256i join16(F first, F second)
    {
        return _mm256_or_si256(
            _mm256_and_si256(V::quantise<2>(first), _mm256_set1_epi32(0xFFFF)),
            _mm256_slli_epi32(V::quantise<2>(second), 16));
    }

    // Rows k and k + 4 of a 4 x 4 matrix of words in each half.
    static void transpose_words(__m256i (&w)[4])
    {
        __m256i t0 = _mm256_unpacklo_epi32(w[0], w[1]);
        __m256i t1 = _mm256_unpackhi_epi32(w[0], w[1]);
        __m256i t2 = _mm256_unpacklo_epi32(w[2], w[3]);
        __m256i t3 = _mm256_unpackhi_epi32(w[2], w[3]);
        w[0] = _mm256_unpacklo_epi64(t0, t2);
        w[1] = _mm256_unpackhi_epi64(t0, t2);
        w[2] = _mm256_unpacklo_epi64(t1, t3);
        w[3] = _mm256_unpackhi_epi64(t1, t3);
    }

    template <int Bytes, bool BigEndian>
    static void decode_pair(const unsigned char *p, F &left, F &right)
    {
        if constexpr (Bytes == 2)
            split16(little16<BigEndian>(V::load32(p)), left, right);
        else
            base::decode_pair<Bytes, BigEndian>(p, left, right);
    }

    // Runs of 12 bytes, each at the start of a 128-bit part, one after
    // another: 16-byte stores whose last 4 bytes the next one overwrites,
    // and the last run stored exactly.
    template <int N>
    static void store_runs(unsigned char *p, const __m128i (&runs)[N])
    {
        for (int i = 0; i < N - 1; i++)
            x86_vectors::store16(p + 12 * i, runs[i]);
        x86_vectors::store12(p + 12 * (N - 1), runs[N - 1]);
    }

    template <int Bytes, bool BigEndian>
    static void encode_pair(unsigned char *p, F left, F right)
    {
        if constexpr (Bytes == 2)
            V::store32(p, little16<BigEndian>(join16(left, right)));
        else if constexpr (Bytes == 3) {
            // frames 0-1 and 4-5, 2-3 and 6-7 in the halves of a and b
            __m256i l = V::quantise<3>(left), r = V::quantise<3>(right);
            __m256i a = V::narrow24<BigEndian>(_mm256_unpacklo_epi32(l, r));
            __m256i b = V::narrow24<BigEndian>(_mm256_unpackhi_epi32(l, r));
            const __m128i runs[4] = {_mm256_castsi256_si128(a), _mm256_castsi256_si128(b),
                _mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1)};
            store_runs(p, runs);
        } else
            base::encode_pair<Bytes, BigEndian>(p, left, right);
    }

    // Four channels, eight frames: two frames to a register, or for
    // 16-bit samples a pair of channels to a word.
    template <int Bytes, bool BigEndian>
    static void decode_quad(const unsigned char *p, F (&r)[4])
    {
        if constexpr (Bytes == 2) {
            // words (0 1) and (2 3) of frames 0-3 and 4-7, split as pairs
            F low, high;
            V::deinterleave2(_mm256_castsi256_ps(little16<BigEndian>(V::load32(p))),
                _mm256_castsi256_ps(little16<BigEndian>(V::load32(p + 32))), low, high);
            split16(_mm256_castps_si256(low), r[0], r[1]);
            split16(_mm256_castps_si256(high), r[2], r[3]);
        } else {
            for (int k = 0; k < 4; k++)
                r[k] = V::decode<Bytes, BigEndian>(p + k * 8 * Bytes);
            V::transpose_quads(r);
        }
    }

    template <int Bytes, bool BigEndian>
    static void encode_quad(unsigned char *p, F (&r)[4])
    {
        if constexpr (Bytes == 2) {
            __m256i low = join16(r[0], r[1]), high = join16(r[2], r[3]);
            __m256i a = _mm256_unpacklo_epi32(low, high);
            __m256i b = _mm256_unpackhi_epi32(low, high);
            V::store32(p, little16<BigEndian>(_mm256_permute2x128_si256(a, b, 0x20)));
            V::store32(p + 32, little16<BigEndian>(_mm256_permute2x128_si256(a, b, 0x31)));
        } else if constexpr (Bytes == 3) {
            // after the transpose in halves, frames k and k + 4 in register k
            for (F &v : r)
                v = _mm256_castsi256_ps(V::quantise<3>(v));
            V::transpose_halves(r);
            __m256i w[4];
            for (int k = 0; k < 4; k++)
                w[k] = V::narrow24<BigEndian>(_mm256_castps_si256(r[k]));
            const __m128i runs[8] = {_mm256_castsi256_si128(w[0]),
                _mm256_castsi256_si128(w[1]), _mm256_castsi256_si128(w[2]),
                _mm256_castsi256_si128(w[3]), _mm256_extracti128_si256(w[0], 1),
                _mm256_extracti128_si256(w[1], 1), _mm256_extracti128_si256(w[2], 1),
                _mm256_extracti128_si256(w[3], 1)};
            store_runs(p, runs);
        } else {
            V::untranspose_quads(r);
            for (int k = 0; k < 4; k++)
                V::encode<Bytes, BigEndian>(p + k * 8 * Bytes, r[k]);
        }
    }

    template <int Bytes, bool BigEndian>
    static void decode_tile(const unsigned char *p, size_t stride, F (&r)[8])
    {
        if constexpr (Bytes == 2) {
            __m256i w[4];
            for (int k = 0; k < 4; k++)
                w[k] = little16<BigEndian>(V::pair16(p + k * stride,
                    p + (k + 4) * stride));
            transpose_words(w);
            for (int k = 0; k < 4; k++)
                split16(w[k], r[2 * k], r[2 * k + 1]);
        } else if constexpr (Bytes == 3) {
            // channels 0-3 (bytes 0-11) and 4-7 (bytes 12-23, loaded from
            // byte 8) of frames k and k + 4 in the halves of a register
            const __m128i first = BigEndian
                ? _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
                : _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
            const __m128i second = BigEndian
                ? _mm_setr_epi8(-1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13)
                : _mm_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
            for (int k = 0; k < 4; k++) {
                const unsigned char *a = p + k * stride, *b = a + 4 * stride;
                r[k] = V::words24(V::shuffle(V::pair16(a, b), first));
                r[k + 4] = V::words24(V::shuffle(V::pair16(a + 8, b + 8), second));
            }
            V::transpose_halves(r);
            V::transpose_halves(r + 4);
        } else
            base::decode_tile<Bytes, BigEndian>(p, stride, r);
    }

    template <int Bytes, bool BigEndian>
    static void encode_tile(unsigned char *p, size_t stride, F (&r)[8])
    {
        if constexpr (Bytes == 2) {
            __m256i w[4];
            for (int k = 0; k < 4; k++)
                w[k] = join16(r[2 * k], r[2 * k + 1]);
            transpose_words(w);
            for (int k = 0; k < 4; k++) {
                __m256i v = little16<BigEndian>(w[k]);
                x86_vectors::store16(p + k * stride, _mm256_castsi256_si128(v));
                x86_vectors::store16(p + (k + 4) * stride,
                    _mm256_extracti128_si256(v, 1));
            }
        } else if constexpr (Bytes == 3) {
            // The inverse of decode_tile: in each half (frames k and k + 4)
            // `low` holds bytes 0-11 of a frame, channels 0-3, and `rest`
            // its bytes 8-23; stored as 8 and 16 bytes.
            const __m128i second = BigEndian
                ? _mm_setr_epi8(-1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12)
                : _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
            for (F &v : r)
                v = _mm256_castsi256_ps(V::quantise<3>(v));
            V::transpose_halves(r);
            V::transpose_halves(r + 4);
            for (int k = 0; k < 4; k++) {
                __m256i low = V::narrow24<BigEndian>(_mm256_castps_si256(r[k]));
                __m256i rest = _mm256_or_si256(_mm256_bsrli_epi128(low, 8),
                    V::shuffle(_mm256_castps_si256(r[k + 4]), second));
                unsigned char *a = p + k * stride, *b = a + 4 * stride;
                x86_vectors::store8(a, _mm256_castsi256_si128(low));
                x86_vectors::store16(a + 8, _mm256_castsi256_si128(rest));
                x86_vectors::store8(b, _mm256_extracti128_si256(low, 1));
                x86_vectors::store16(b + 8, _mm256_extracti128_si256(rest, 1));
            }
        } else
            base::encode_tile<Bytes, BigEndian>(p, stride, r);
    }
};

}  // namespace
#endif

#endif
