// Every conversion path this processor runs gives the same floats and the
// same bytes as the plain one-sample loops: every 16-bit and 24-bit value,
// float and double specials, both byte orders, every channel count from 1
// to 64, partial groups of frames and unaligned buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_soundfile_fixtures.h"

namespace {

std::vector<const t_xq_conversion_path *> vector_paths()
{
    const t_xq_conversion_path *paths[XQ_CONVERSION_MAXPATHS];
    int n = xq_conversion_paths(paths);
    return std::vector<const t_xq_conversion_path *>(paths + 1, paths + n);
}

const t_xq_conversion_path *plain()
{
    const t_xq_conversion_path *paths[XQ_CONVERSION_MAXPATHS];
    xq_conversion_paths(paths);
    return paths[0];
}

std::string describe(const t_xq_conversion_path *path, const t_xq_soundfile &sf)
{
    return std::string(path->name) + ", " + std::to_string(sf.bytespersample) +
        "-byte " + (sf.bigendian ? "big" : "little") + "-endian, " +
        std::to_string(sf.nchannels) + " channel(s)";
}

// Floats compared bit for bit, so that NaN payloads and signed zeros count.
std::vector<uint32_t> bits_of(const std::vector<t_sample> &v)
{
    std::vector<uint32_t> b(v.size());
    if (!v.empty())  // an empty vector's data() may be null
        memcpy(b.data(), v.data(), v.size() * sizeof(t_sample));
    return b;
}

// Converts bytes of nframes frames into noutputs signals, each with
// `guard` sentinel samples before and after the converted span.
std::vector<t_sample> read_through(const t_xq_conversion_path *path,
    const t_xq_soundfile &sf, int noutputs, const unsigned char *src,
    size_t nframes, size_t guard)
{
    size_t span = nframes + 2 * guard;
    std::vector<t_sample> out(span * size_t(noutputs), -7.25f);
    std::vector<t_sample *> vecs;
    for (int c = 0; c < noutputs; c++)
        vecs.push_back(out.data() + size_t(c) * span);
    path->xferin(&sf, noutputs, vecs.data(), guard, src, nframes);
    return out;
}

// Converts signals into bytes placed `guard` bytes into a buffer full of
// sentinels that is `guard` bytes longer than the frames at each end.
bytes write_through(const t_xq_conversion_path *path, const t_xq_soundfile &sf,
    const std::vector<const t_sample *> &ins, size_t nframes, size_t guard)
{
    bytes out(nframes * size_t(sf.bytesperframe) + 2 * guard, 0xA5);
    std::vector<t_sample *> vecs;
    for (const t_sample *p : ins)
        vecs.push_back(const_cast<t_sample *>(p));
    path->xferout(&sf, vecs.data(), out.data() + guard, nframes);
    return out;
}

void expect_same_reading(const t_xq_soundfile &sf, int noutputs,
    const unsigned char *src, size_t nframes, size_t guard = 0)
{
    auto expected = bits_of(read_through(plain(), sf, noutputs, src,
        nframes, guard));
    for (const t_xq_conversion_path *path : vector_paths()) {
        auto got = bits_of(read_through(path, sf, noutputs, src,
            nframes, guard));
        ASSERT_EQ(got.size(), expected.size());
        size_t i = 0;
        while (i < got.size() && got[i] == expected[i])
            i++;
        ASSERT_EQ(i, got.size()) << describe(path, sf) << ", " << noutputs
            << " output(s), " << nframes << " frame(s): first difference at "
            << i << ": " << std::hex << got[i] << " instead of " << expected[i];
    }
}

void expect_same_writing(const t_xq_soundfile &sf,
    const std::vector<const t_sample *> &ins, size_t nframes, size_t guard = 0)
{
    bytes expected = write_through(plain(), sf, ins, nframes, guard);
    for (const t_xq_conversion_path *path : vector_paths()) {
        bytes got = write_through(path, sf, ins, nframes, guard);
        size_t i = 0;
        while (i < got.size() && got[i] == expected[i])
            i++;
        ASSERT_EQ(i, got.size()) << describe(path, sf) << ", " << nframes
            << " frame(s): first difference at byte " << i;
    }
}

// Long runs in pieces that stay in the cache.  One channel takes every
// piece; more channels, whose lanes convert the same way, take every
// sixteenth, which still puts each value rule through every position of
// every kernel's registers.
constexpr size_t piece = 4096;

size_t piece_step(const t_xq_soundfile &sf)
{
    return sf.nchannels == 1 ? piece : 16 * piece;
}

void expect_same_reading_all(const t_xq_soundfile &sf, const bytes &src)
{
    size_t nframes = src.size() / size_t(sf.bytesperframe);
    for (size_t j = 0; j < nframes; j += piece_step(sf))
        expect_same_reading(sf, sf.nchannels, src.data() + j * sf.bytesperframe,
            nframes - j < piece ? nframes - j : piece);
}

void expect_same_writing_all(const t_xq_soundfile &sf,
    const std::vector<t_sample> &in)
{
    size_t nframes = in.size() / size_t(sf.nchannels);
    for (size_t j = 0; j < nframes; j += piece_step(sf)) {
        std::vector<const t_sample *> ins;
        for (int c = 0; c < sf.nchannels; c++)
            ins.push_back(in.data() + size_t(c) * nframes + j);
        expect_same_writing(sf, ins, nframes - j < piece ? nframes - j : piece);
    }
}

// Every sample value of a width once, in file order of either byte order.
bytes every_value(int width, int bigendian)
{
    size_t count = size_t{1} << (8 * width);
    bytes b(count * size_t(width));
    for (size_t v = 0; v < count; v++)
        for (int i = 0; i < width; i++)
            b[v * width + (bigendian ? width - 1 - i : i)] =
                static_cast<unsigned char>(v >> (8 * i));
    return b;
}

TEST(ConversionPaths, TheProcessorRunsAVectorPath)
{
    const t_xq_conversion_path *paths[XQ_CONVERSION_MAXPATHS];
    int n = xq_conversion_paths(paths);
    EXPECT_STREQ(paths[0]->name, "plain");
    std::string names;
    for (int i = 0; i < n; i++)
        names += std::string(" ") + paths[i]->name;
#if defined(__x86_64__)
    EXPECT_GE(n, 2) << names;  // SSE2 at least
#endif
    std::printf("conversion paths:%s\n", names.c_str());
}

// Every value, read as frames of the channel counts whose kernels differ:
// one, a pair, a group of four, two groups, and groups moved back (3, 5).
TEST(ConversionPaths, EveryIntegerValueReadsTheSame)
{
    for (int width : {2, 3})
        for (int big : {0, 1}) {
            bytes all = every_value(width, big);
            for (int nchannels : {1, 2, 3, 4, 5, 8})
                expect_same_reading_all(sample_layout(width, nchannels, big), all);
        }
}

// Floats chosen to hit every rounding and clipping rule: multiples of the
// sample step of a width across (and beyond) full scale with their two
// neighbours and the midpoint (every one for 16-bit; for 24-bit every one
// near 0 and the bounds, every seventh elsewhere), the tiny negatives
// around the point where the offset absorbs them, subnormals, infinities
// and NaNs with payloads, and random patterns.
std::vector<t_sample> awkward_floats(int width)
{
    std::vector<t_sample> v;
    const int32_t full = int32_t{1} << (8 * width - 1);
    const float step = 1.0f / float(full);
    for (int32_t k = -full - 4; k <= full + 4;
         k += (width == 2 || k < 4096 - full || (k > -4096 && k < 4096) ||
                  k > full - 4096) ? 1 : 7) {
        float x = float(k) * step;
        v.push_back(x);
        v.push_back(std::nextafter(x, -INFINITY));
        v.push_back(std::nextafter(x, INFINITY));
        v.push_back(x + 0.5f * step);
    }
    for (int e = -160; e <= 128; e++)
        for (float sign : {1.0f, -1.0f}) {
            float x = sign * std::ldexp(1.0f, e);
            v.push_back(x);
            v.push_back(std::nextafter(x, 0.0f));
            v.push_back(std::nextafter(x, sign * INFINITY));
        }
    const uint32_t patterns[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,
        0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFBFFFFF,
        0x7FFFFFFF, 0xFFFFFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x80800000};
    std::mt19937 random(12);
    std::vector<uint32_t> all(std::begin(patterns), std::end(patterns));
    for (int i = 0; i < 1 << 18; i++)
        all.push_back(random());
    for (uint32_t p : all) {
        float x;
        memcpy(&x, &p, sizeof x);
        v.push_back(x);
    }
    while (v.size() % 64)  // whole frames of every channel count below
        v.push_back(0.0f);
    return v;
}

TEST(ConversionPaths, AwkwardFloatsWriteTheSame)
{
    for (int width : {2, 3, 4, 8}) {
        // floats of the 16-bit step are enough for the bit copies
        std::vector<t_sample> in = awkward_floats(width == 3 ? 3 : 2);
        for (int big : {0, 1})
            for (int nchannels : {1, 2, 3, 4, 5, 8})
                expect_same_writing_all(sample_layout(width, nchannels, big), in);
    }
}

// Float and double files: every 16-bit top half of a float with low
// halves that make NaN payloads, subnormals and neighbours; doubles around
// the float range's ends (overflow, subnormal results, ties) and NaNs.
TEST(ConversionPaths, FloatAndDoubleSpecialsReadTheSame)
{
    std::vector<uint32_t> floats;
    for (uint32_t top = 0; top < 0x10000; top++)
        for (uint32_t low : {0x0000u, 0x0001u, 0x8000u, 0xFFFFu})
            floats.push_back(top << 16 | low);
    std::vector<uint64_t> doubles;
    std::mt19937_64 random(34);
    for (int e = -1100; e <= 1030; e++)
        for (double sign : {1.0, -1.0}) {
            double x = sign * std::ldexp(1.0, e);
            uint64_t b;
            memcpy(&b, &x, sizeof b);
            for (uint64_t low : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 28,
                     (uint64_t{1} << 29) - 1, (uint64_t{1} << 29) + 1,
                     uint64_t{0xFFFFFFFFFFFFF}})
                doubles.push_back((b & ~uint64_t{0xFFFFFFFFFFFFF}) | low);
        }
    for (uint64_t p : {uint64_t{0x7FF0000000000000}, uint64_t{0x7FF0000000000001},
             uint64_t{0x7FF8000000000000}, uint64_t{0xFFF80000DEADBEEF},
             uint64_t{0x7FF7FFFFFFFFFFFF}, uint64_t{0x47EFFFFFF0000000},
             uint64_t{0x47EFFFFFEFFFFFFF}})
        doubles.push_back(p);
    for (int i = 0; i < 1 << 16; i++)
        doubles.push_back(random());
    while (doubles.size() % 64)
        doubles.push_back(0);
    for (int big : {0, 1}) {
        bytes f(floats.size() * 4), d(doubles.size() * 8);
        for (size_t i = 0; i < floats.size(); i++)
            for (int k = 0; k < 4; k++)
                f[i * 4 + (big ? 3 - k : k)] = uint8_t(floats[i] >> (8 * k));
        for (size_t i = 0; i < doubles.size(); i++)
            for (int k = 0; k < 8; k++)
                d[i * 8 + (big ? 7 - k : k)] = uint8_t(doubles[i] >> (8 * k));
        for (int nchannels : {1, 2, 3, 4, 5, 8}) {
            t_xq_soundfile sf = sample_layout(4, nchannels, big);
            expect_same_reading(sf, nchannels, f.data(),
                f.size() / sf.bytesperframe);
            sf = sample_layout(8, nchannels, big);
            expect_same_reading(sf, nchannels, d.data(),
                d.size() / sf.bytesperframe);
        }
    }
}

// Every channel count from 1 to 64, with outputs fewer than, as many as and
// more than the channels, frame counts that leave partial groups of four,
// an output offset and sentinels around it, and byte buffers and signal
// vectors that start off their natural alignment.
TEST(ConversionPaths, EveryLayoutIsTheSame)
{
    std::mt19937 random(56);
    constexpr size_t max_frames = 67, guard = 3;
    std::vector<t_sample> pool(64 * (max_frames + 2));
    for (t_sample &x : pool)
        x = std::ldexp(float(int32_t(random())), -30);  // about -2 to 2
    for (int width : {2, 3, 4, 8})
        for (int big : {0, 1})
            for (int nchannels = 1; nchannels <= 64; nchannels++) {
                t_xq_soundfile sf = sample_layout(width, nchannels, big);
                bytes src(max_frames * sf.bytesperframe + 4);
                for (unsigned char &b : src)
                    b = static_cast<unsigned char>(random());
                for (size_t nframes : {size_t{0}, size_t{1}, size_t{3}, size_t{4},
                         size_t{5}, size_t{64}, max_frames})
                    for (size_t misalign : {size_t{0}, size_t{1}, size_t{3}}) {
                        for (int noutputs : {nchannels - 1, nchannels, nchannels + 3})
                            if (noutputs >= 0)
                                expect_same_reading(sf, noutputs,
                                    src.data() + misalign, nframes, guard);
                        // signal vectors one float off every 16-byte boundary
                        std::vector<const t_sample *> ins;
                        for (int c = 0; c < nchannels; c++)
                            ins.push_back(pool.data() + 1 + misalign +
                                size_t(c) * (max_frames + 1));
                        expect_same_writing(sf, ins, nframes, misalign);
                    }
            }
}

// One channel takes a kernel of its own, found by the sample width: widths
// that have none convert nothing, on every path, in both directions.
TEST(ConversionPaths, OneChannelOfAWidthNotConvertedStaysAsItWas)
{
    std::vector<const t_xq_conversion_path *> paths = vector_paths();
    paths.push_back(plain());
    for (const t_xq_conversion_path *path : paths)
        for (int width : {0, 1, 5, 6, 7, 9, 16, -2})
            for (int big : {0, 1}) {
                t_xq_soundfile sf = sample_layout(width, 1, big);
                bytes file(64 * 16, 0x11);
                std::vector<t_sample> out(64, 7.0f);
                t_sample *vec = out.data();
                path->xferin(&sf, 1, &vec, 0, file.data(), 64);
                EXPECT_EQ(out, std::vector<t_sample>(64, 7.0f)) << describe(path, sf);
                path->xferout(&sf, &vec, file.data(), 64);
                EXPECT_EQ(file, bytes(64 * 16, 0x11)) << describe(path, sf);
            }
}

// Descriptions whose frames hold more bytes than their channels' samples
// (or fewer) keep to the one-sample rule's order.
TEST(ConversionPaths, UnpackedFramesAreTheSame)
{
    std::vector<t_sample> pool(8 * 64);
    for (size_t i = 0; i < pool.size(); i++)
        pool[i] = float(int(i * 37 % 201) - 100) / 97.0f;
    for (int width : {2, 3, 4, 8})
        for (int extra : {-1, 1, 5}) {
            t_xq_soundfile sf = sample_layout(width, 4, 0);
            sf.bytesperframe += extra;
            bytes src(64 * 8 * 8);
            for (size_t i = 0; i < src.size(); i++)
                src[i] = static_cast<unsigned char>(i * 73 + 5);
            expect_same_reading(sf, 4, src.data(), 60, 2);
            std::vector<const t_sample *> ins;
            for (int c = 0; c < 4; c++)
                ins.push_back(pool.data() + c * 64);
            expect_same_writing(sf, ins, 60, 2);
        }
}

// Not run by default (some minutes): every one of the 2^32 float bit
// patterns written as 16-bit and 24-bit samples by every path.
TEST(ConversionPaths, DISABLED_EveryFloatWritesTheSame)
{
    constexpr size_t chunk = size_t{1} << 20;
    std::vector<t_sample> in(chunk);
    for (uint64_t base = 0; base < (uint64_t{1} << 32); base += chunk) {
        for (size_t i = 0; i < chunk; i++) {
            uint32_t p = uint32_t(base + i);
            memcpy(&in[i], &p, sizeof p);
        }
        for (int width : {2, 3})
            expect_same_writing_all(sample_layout(width, 1, 0), in);
    }
}

}  // namespace
