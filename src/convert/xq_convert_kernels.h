/* Sample conversion kernels.  Included by each conversion source file,
   which compiles them for its own instruction set with its own vector
   primitives; everything here has internal linkage, so each file keeps its
   own copy and no code built for a richer instruction set can leak into a
   path that must run on the baseline processor.  Only builtins and the
   host's C header are used here, for the same reason. */
#ifndef XQ_CONVERT_KERNELS_H
#define XQ_CONVERT_KERNELS_H

#include "xq_convert_samples.h"

#include <string.h>
#include <type_traits>

namespace {

/* ------------------------------------------------------------------ */
/* Whole blocks in vectors                                              */
/* ------------------------------------------------------------------ */

/* A vector instruction set V gives, for `lanes` floats in one register F:
   load/store of a register of floats, a lanes x lanes transpose of an
   array of registers, the split of two registers of interleaved pairs and
   its inverse, and for each width it handles (has<Bytes>()) decode/encode
   of `lanes` consecutive samples.  The kernels below take frames `lanes`
   at a time and hand the rest to V::half, a narrower set (or none, the
   one-sample rule), so every byte and float is the one that rule gives.
   The layout is chosen once per block from the channel count. */

struct no_vectors {
    template <int Bytes> static constexpr bool has() { return false; }
};

template <class V> constexpr bool is_vector_set = !std::is_same_v<V, no_vectors>;

inline int smaller(int a, int b) { return a < b ? a : b; }

// Pairs of interleaved channels and tiles of `lanes` channels of `lanes`
// frames, to and from registers of one channel each, by V's loads, stores
// and shuffles of floats.  An instruction set may specialise `layouts`
// where integer operations on the packed samples save shuffles.
template <class V>
struct transposed_layouts {
    using F = typename V::F;
    static constexpr int n = V::lanes;

    template <int Bytes, bool BigEndian>
    static void decode_pair(const unsigned char *p, F &left, F &right)
    {
        V::deinterleave2(V::template decode<Bytes, BigEndian>(p),
            V::template decode<Bytes, BigEndian>(p + n * Bytes), left, right);
    }

    template <int Bytes, bool BigEndian>
    static void encode_pair(unsigned char *p, F left, F right)
    {
        F a, b;
        V::interleave2(left, right, a, b);
        V::template encode<Bytes, BigEndian>(p, a);
        V::template encode<Bytes, BigEndian>(p + n * Bytes, b);
    }

    // One load per frame, a transpose, and the inverse.
    template <int Bytes, bool BigEndian>
    static void decode_tile(const unsigned char *p, size_t stride, F (&r)[n])
    {
        for (int i = 0; i < n; i++)
            r[i] = V::template decode<Bytes, BigEndian>(p + i * stride);
        V::transpose(r);
    }

    template <int Bytes, bool BigEndian>
    static void encode_tile(unsigned char *p, size_t stride, F (&r)[n])
    {
        V::transpose(r);
        for (int i = 0; i < n; i++)
            V::template encode<Bytes, BigEndian>(p + i * stride, r[i]);
    }
};

template <class V> struct layouts : transposed_layouts<V> {};

template <class V, int Bytes, bool BigEndian>
void decode_mono(const unsigned char *src, t_sample *out, size_t nframes)
{
    for (size_t j = 0; j < nframes; j += V::lanes)
        V::store(out + j, V::template decode<Bytes, BigEndian>(src + j * Bytes));
}

template <class V, int Bytes, bool BigEndian, bool Both>
void decode_stereo(const unsigned char *src, t_sample *left, t_sample *right,
    size_t nframes)
{
    for (size_t j = 0; j < nframes; j += V::lanes) {
        const unsigned char *p = src + j * (2 * Bytes);
        typename V::F l, r;
        layouts<V>::template decode_pair<Bytes, BigEndian>(p, l, r);
        V::store(left + j, l);
        if (Both)
            V::store(right + j, r);
    }
}

// A tile of `lanes` channels of `lanes` frames at a time, in registers of
// one channel each, one store per channel.  Frames are the outer loop, so
// the bytes are read once, in order, as the disk thread wrote them.  The
// last group of channels is moved back so that it ends at the last one
// converted; fewer converted channels than lanes take the first channels
// of each group.  Nch is the channel count when fixed at compile time, 0
// when it is not.
template <class V, int Bytes, bool BigEndian, int Nch>
void decode_tiles(const unsigned char *src, int nchannels, int nconv,
    t_sample **out, size_t offset, size_t nframes)
{
    constexpr int n = V::lanes;
    const size_t stride = static_cast<size_t>(Bytes) * (Nch ? Nch : nchannels);
    if (Nch)
        nconv = Nch;
    const int nstore = smaller(nconv, n);
    for (size_t j = 0; j < nframes; j += n) {
        const unsigned char *row = src + j * stride;
        for (int c = 0; c < nconv; c += n) {
            const int first = c + n <= nconv ? c : (nconv >= n ? nconv - n : 0);
            const unsigned char *p = row + static_cast<size_t>(first) * Bytes;
            typename V::F r[n];
            layouts<V>::template decode_tile<Bytes, BigEndian>(p, stride, r);
            t_sample *const *o = out + first;
            if (nstore == n)
                for (int i = 0; i < n; i++)
                    V::store(o[i] + offset + j, r[i]);
            else
                for (int i = 0; i < nstore; i++)
                    V::store(o[i] + offset + j, r[i]);
        }
    }
}

// Four channels in registers of eight lanes (layouts<V> gives them):
// eight frames at a time.
template <class V, int Bytes, bool BigEndian>
void decode_quads(const unsigned char *src, int nconv, t_sample **out,
    size_t offset, size_t nframes)
{
    for (size_t j = 0; j < nframes; j += 8) {
        typename V::F r[4];
        layouts<V>::template decode_quad<Bytes, BigEndian>(src + j * 4 * Bytes, r);
        for (int c = 0; c < nconv; c++)
            V::store(out[c] + offset + j, r[c]);
    }
}

template <class V, int Bytes, bool BigEndian>
void encode_quads(t_sample **in, size_t offset, unsigned char *dst,
    size_t nframes)
{
    for (size_t j = 0; j < nframes; j += 8) {
        typename V::F r[4];
        for (int c = 0; c < 4; c++)
            r[c] = V::load(in[c] + offset + j);
        layouts<V>::template encode_quad<Bytes, BigEndian>(dst + j * 4 * Bytes, r);
    }
}

// Whole registers of frames, in the kernel of the channel count; the
// caller has checked that V takes it.
template <class V, int Bytes, bool BigEndian>
void decode_lanes(const unsigned char *src, int nchannels, int nconv,
    t_sample **out, size_t offset, size_t nframes)
{
    constexpr int n = V::lanes;
    if (nchannels == 1)
        decode_mono<V, Bytes, BigEndian>(src, out[0] + offset, nframes);
    else if (nchannels == 2 && nconv == 2)
        decode_stereo<V, Bytes, BigEndian, true>(src, out[0] + offset,
            out[1] + offset, nframes);
    else if (nchannels == 2)
        decode_stereo<V, Bytes, BigEndian, false>(src, out[0] + offset,
            nullptr, nframes);
    else if (n == 8 && nchannels == 4) {
        if constexpr (n == 8)
            decode_quads<V, Bytes, BigEndian>(src, nconv, out, offset, nframes);
    } else if (nchannels == n && nconv == n)
        decode_tiles<V, Bytes, BigEndian, n>(src, n, n, out, offset, nframes);
    else if (nchannels == 2 * n && nconv == 2 * n)
        decode_tiles<V, Bytes, BigEndian, 2 * n>(src, 2 * n, 2 * n, out,
            offset, nframes);
    else
        decode_tiles<V, Bytes, BigEndian, 0>(src, nchannels, nconv, out,
            offset, nframes);
}

// Which channel counts a set of `lanes` lanes converts: one, a pair, four
// in eight lanes, or at least one register's worth (its tiles).
template <class V>
size_t whole_lanes(int nchannels, size_t nframes)
{
    constexpr int n = V::lanes;
    const bool takes = nchannels <= 2 || nchannels >= n ||
        (n == 8 && nchannels == 4);
    return takes ? nframes & ~size_t{n - 1} : 0;
}

// Out of line, as is encode_block: the tail of a block is a call to the
// narrower set, not its code inlined here (a larger frame to set up for
// every block).
template <class V, int Bytes, bool BigEndian>
[[gnu::noinline]] void decode_block(const unsigned char *src, int nchannels,
    int nconv, t_sample **out, size_t offset, size_t nframes)
{
    const size_t stride = static_cast<size_t>(Bytes) * nchannels;
    if constexpr (V::template has<Bytes>()) {
        const size_t done = whole_lanes<V>(nchannels, nframes);
        if (done > 0)
            decode_lanes<V, Bytes, BigEndian>(src, nchannels, nconv, out,
                offset, done);
        if (done < nframes)
            decode_block<typename V::half, Bytes, BigEndian>(src + done * stride,
                nchannels, nconv, out, offset + done, nframes - done);
    } else
        for (int c = 0; c < nconv; c++)
            decode_channel<Bytes, BigEndian>(
                src + static_cast<size_t>(c) * Bytes, stride, out[c] + offset,
                nframes);
}

template <class V, int Bytes, bool BigEndian>
void encode_mono(const t_sample *in, unsigned char *dst, size_t nframes)
{
    for (size_t j = 0; j < nframes; j += V::lanes)
        V::template encode<Bytes, BigEndian>(dst + j * Bytes, V::load(in + j));
}

template <class V, int Bytes, bool BigEndian>
void encode_stereo(const t_sample *left, const t_sample *right,
    unsigned char *dst, size_t nframes)
{
    for (size_t j = 0; j < nframes; j += V::lanes) {
        layouts<V>::template encode_pair<Bytes, BigEndian>(dst + j * (2 * Bytes),
            V::load(left + j), V::load(right + j));
    }
}

// The inverse of decode_tiles, for `lanes` channels or more, writing whole
// frames in order; a group moved back writes some bytes twice, with the
// same values.
template <class V, int Bytes, bool BigEndian, int Nch>
void encode_tiles(t_sample **in, int nchannels, size_t offset,
    unsigned char *dst, size_t nframes)
{
    constexpr int n = V::lanes;
    if (Nch)
        nchannels = Nch;
    const size_t stride = static_cast<size_t>(Bytes) * nchannels;
    for (size_t j = 0; j < nframes; j += n) {
        unsigned char *row = dst + j * stride;
        for (int c = 0; c < nchannels; c += n) {
            const int first = c + n <= nchannels ? c : nchannels - n;
            unsigned char *p = row + static_cast<size_t>(first) * Bytes;
            t_sample *const *i = in + first;
            typename V::F r[n];
            for (int k = 0; k < n; k++)
                r[k] = V::load(i[k] + offset + j);
            layouts<V>::template encode_tile<Bytes, BigEndian>(p, stride, r);
        }
    }
}

template <class V, int Bytes, bool BigEndian>
void encode_lanes(t_sample **in, int nchannels, size_t offset,
    unsigned char *dst, size_t nframes)
{
    constexpr int n = V::lanes;
    if (nchannels == 1)
        encode_mono<V, Bytes, BigEndian>(in[0] + offset, dst, nframes);
    else if (nchannels == 2)
        encode_stereo<V, Bytes, BigEndian>(in[0] + offset, in[1] + offset,
            dst, nframes);
    else if (n == 8 && nchannels == 4) {
        if constexpr (n == 8)
            encode_quads<V, Bytes, BigEndian>(in, offset, dst, nframes);
    } else if (nchannels == n)
        encode_tiles<V, Bytes, BigEndian, n>(in, n, offset, dst, nframes);
    else if (nchannels == 2 * n)
        encode_tiles<V, Bytes, BigEndian, 2 * n>(in, 2 * n, offset, dst, nframes);
    else
        encode_tiles<V, Bytes, BigEndian, 0>(in, nchannels, offset, dst, nframes);
}

template <class V, int Bytes, bool BigEndian>
[[gnu::noinline]] void encode_block(t_sample **in, int nchannels,
    size_t offset, unsigned char *dst, size_t nframes)
{
    const size_t stride = static_cast<size_t>(Bytes) * nchannels;
    if constexpr (V::template has<Bytes>()) {
        const size_t done = whole_lanes<V>(nchannels, nframes);
        if (done > 0)
            encode_lanes<V, Bytes, BigEndian>(in, nchannels, offset, dst, done);
        if (done < nframes)
            encode_block<typename V::half, Bytes, BigEndian>(in, nchannels,
                offset + done, dst + done * stride, nframes - done);
    } else
        for (int c = 0; c < nchannels; c++)
            encode_channel<Bytes, BigEndian>(in[c] + offset,
                dst + static_cast<size_t>(c) * Bytes, stride, nframes);
}

// One channel, the stream of many small players and recorders: a leaf of
// its own, so that its block sets up no frame for the tiles.  A tail
// below a register goes on in the narrower set.  The plain path keeps its
// one-sample loops for every channel count, as the ARMv6 boards run them.
template <class V, int Bytes, bool BigEndian>
[[gnu::noinline]] void decode_mono_block(const unsigned char *src,
    t_sample *out, size_t nframes)
{
    if constexpr (V::template has<Bytes>()) {
        const size_t done = nframes & ~size_t{V::lanes - 1};
        decode_mono<V, Bytes, BigEndian>(src, out, done);
        if (done < nframes)
            decode_mono_block<typename V::half, Bytes, BigEndian>(
                src + done * Bytes, out + done, nframes - done);
    } else
        decode_channel<Bytes, BigEndian>(src, Bytes, out, nframes);
}

template <class V, int Bytes, bool BigEndian>
[[gnu::noinline]] void encode_mono_block(const t_sample *in,
    unsigned char *dst, size_t nframes)
{
    if constexpr (V::template has<Bytes>()) {
        const size_t done = nframes & ~size_t{V::lanes - 1};
        encode_mono<V, Bytes, BigEndian>(in, dst, done);
        if (done < nframes)
            encode_mono_block<typename V::half, Bytes, BigEndian>(
                in + done, dst + done * Bytes, nframes - done);
    } else
        encode_channel<Bytes, BigEndian>(in, dst, Bytes, nframes);
}

/* ------------------------------------------------------------------ */
/* The two entries of a conversion path                                 */
/* ------------------------------------------------------------------ */

// The kernels assume frames of exactly nchannels samples; any other
// description keeps to the one-sample rule channel by channel, in the
// order that rule has always written them.
inline bool packed_frames(const t_xq_soundfile *sf)
{
    return sf->nchannels > 0 &&
        sf->bytesperframe == sf->nchannels * sf->bytespersample;
}

// Frames of other sizes, channel by channel.
template <int Bytes, bool BigEndian>
void decode_unpacked(const unsigned char *src, size_t stride, int nconv,
    t_sample **out, size_t offset, size_t nframes)
{
    for (int c = 0; c < nconv; c++)
        decode_channel<Bytes, BigEndian>(src + static_cast<size_t>(c) * Bytes,
            stride, out[c] + offset, nframes);
}

template <int Bytes, bool BigEndian>
void encode_unpacked(t_sample **in, int nchannels, unsigned char *dst,
    size_t stride, size_t nframes)
{
    for (int c = 0; c < nchannels; c++)
        encode_channel<Bytes, BigEndian>(in[c],
            dst + static_cast<size_t>(c) * Bytes, stride, nframes);
}

// The kernels of every width and byte order in tables, so that a block
// costs one indirect call and no test of the widths it does not have.
using block_decoder = void (*)(const unsigned char *, int, int, t_sample **,
    size_t, size_t);
using block_encoder = void (*)(t_sample **, int, size_t, unsigned char *,
    size_t);
using mono_decoder = void (*)(const unsigned char *, t_sample *, size_t);
using mono_encoder = void (*)(const t_sample *, unsigned char *, size_t);
using unpacked_decoder = void (*)(const unsigned char *, size_t, int,
    t_sample **, size_t, size_t);
using unpacked_encoder = void (*)(t_sample **, int, unsigned char *, size_t,
    size_t);

template <class V>
constexpr block_decoder block_decoders[4][2] = {
    {decode_block<V, 2, false>, decode_block<V, 2, true>},
    {decode_block<V, 3, false>, decode_block<V, 3, true>},
    {decode_block<V, 4, false>, decode_block<V, 4, true>},
    {decode_block<V, 8, false>, decode_block<V, 8, true>}};

template <class V>
constexpr block_encoder block_encoders[4][2] = {
    {encode_block<V, 2, false>, encode_block<V, 2, true>},
    {encode_block<V, 3, false>, encode_block<V, 3, true>},
    {encode_block<V, 4, false>, encode_block<V, 4, true>},
    {encode_block<V, 8, false>, encode_block<V, 8, true>}};

// Indexed by the sample width itself, so that one channel's block needs
// no row lookup; widths that are not converted have none.
template <class V>
constexpr mono_decoder mono_decoders[9][2] = {{}, {},
    {decode_mono_block<V, 2, false>, decode_mono_block<V, 2, true>},
    {decode_mono_block<V, 3, false>, decode_mono_block<V, 3, true>},
    {decode_mono_block<V, 4, false>, decode_mono_block<V, 4, true>},
    {}, {}, {},
    {decode_mono_block<V, 8, false>, decode_mono_block<V, 8, true>}};

template <class V>
constexpr mono_encoder mono_encoders[9][2] = {{}, {},
    {encode_mono_block<V, 2, false>, encode_mono_block<V, 2, true>},
    {encode_mono_block<V, 3, false>, encode_mono_block<V, 3, true>},
    {encode_mono_block<V, 4, false>, encode_mono_block<V, 4, true>},
    {}, {}, {},
    {encode_mono_block<V, 8, false>, encode_mono_block<V, 8, true>}};

constexpr unpacked_decoder unpacked_decoders[4][2] = {
    {decode_unpacked<2, false>, decode_unpacked<2, true>},
    {decode_unpacked<3, false>, decode_unpacked<3, true>},
    {decode_unpacked<4, false>, decode_unpacked<4, true>},
    {decode_unpacked<8, false>, decode_unpacked<8, true>}};

constexpr unpacked_encoder unpacked_encoders[4][2] = {
    {encode_unpacked<2, false>, encode_unpacked<2, true>},
    {encode_unpacked<3, false>, encode_unpacked<3, true>},
    {encode_unpacked<4, false>, encode_unpacked<4, true>},
    {encode_unpacked<8, false>, encode_unpacked<8, true>}};

// A width's row in the tables; -1 for widths that are not converted.
inline int width_row(int bytespersample)
{
    switch (bytespersample) {
    case 2: return 0;
    case 3: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return -1;
    }
}

// Everything but a non-empty block of packed frames of a known width into
// at most as many outputs as channels; out of line, so that the usual
// block sets up no frame for it.
[[gnu::noinline]] inline void xferin_other(const t_xq_soundfile *sf,
    int noutputs, t_sample **outvecs, size_t vecoffset,
    const unsigned char *buf, size_t nframes,
    block_decoder const (*decoders)[2])
{
    if (nframes == 0)
        return;
    const int nconv = smaller(sf->nchannels, noutputs);
    const int row = width_row(sf->bytespersample);
    if (nconv > 0 && row >= 0) {
        const int big = sf->bigendian != 0;
        if (packed_frames(sf))
            decoders[row][big](buf, sf->nchannels, nconv, outvecs, vecoffset,
                nframes);
        else
            unpacked_decoders[row][big](buf,
                static_cast<size_t>(sf->bytesperframe), nconv, outvecs,
                vecoffset, nframes);
    }
    for (int c = sf->nchannels > 0 ? sf->nchannels : 0; c < noutputs; c++)
        memset(outvecs[c] + vecoffset, 0, nframes * sizeof(t_sample));
}

// The usual block in one test and a jump to its kernel.
template <class V>
void xferin(const t_xq_soundfile *sf, int noutputs, t_sample **outvecs,
    size_t vecoffset, const unsigned char *buf, size_t nframes)
{
    const auto width = static_cast<unsigned>(sf->bytespersample);
    if (is_vector_set<V> && noutputs == 1 && sf->nchannels == 1 && width <= 8 &&
        sf->bytesperframe == sf->bytespersample && nframes > 0) {
        if (mono_decoder mono = mono_decoders<V>[width][sf->bigendian != 0]) {
            mono(buf, outvecs[0] + vecoffset, nframes);
            return;
        }
    }
    const int row = width_row(sf->bytespersample);
    if (__builtin_expect(nframes > 0 && row >= 0 && noutputs > 0 &&
            noutputs <= sf->nchannels && packed_frames(sf), 1))
        block_decoders<V>[row][sf->bigendian != 0](buf, sf->nchannels,
            noutputs, outvecs, vecoffset, nframes);
    else
        xferin_other(sf, noutputs, outvecs, vecoffset, buf, nframes,
            block_decoders<V>);
}

template <class V>
void xferout(const t_xq_soundfile *sf, t_sample **invecs, unsigned char *buf,
    size_t nframes)
{
    const auto width = static_cast<unsigned>(sf->bytespersample);
    if (is_vector_set<V> && sf->nchannels == 1 && width <= 8 &&
        sf->bytesperframe == sf->bytespersample && nframes > 0) {
        if (mono_encoder mono = mono_encoders<V>[width][sf->bigendian != 0]) {
            mono(invecs[0], buf, nframes);
            return;
        }
    }
    const int row = width_row(sf->bytespersample);
    if (nframes == 0 || row < 0)
        return;
    const int big = sf->bigendian != 0;
    if (packed_frames(sf))
        block_encoders<V>[row][big](invecs, sf->nchannels, 0, buf, nframes);
    else
        unpacked_encoders[row][big](invecs, sf->nchannels, buf,
            static_cast<size_t>(sf->bytesperframe), nframes);
}

}  // namespace

#endif
