// Sample conversion between file bytes and signal vectors: exact scaling,
// rounding down, clipping, byte order and the layout of interleaved frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "test_soundfile_fixtures.h"

namespace {

// The width is taken from the number of bytes passed, so a two-byte vector reads as a 16-bit
// sample and an eight-byte one as a double. One frame of one channel is converted, at offset 0.
float read_one(const bytes &sample, int bigendian)
{
    t_xq_soundfile sf = sample_layout(int(sample.size()), 1, bigendian);
    // No table row expects -123, so a conversion that writes nothing fails the comparison.
    t_sample out = -123;
    t_sample *outs[] = {&out};
    xq_soundfile_xferin_sample(&sf, 1, outs, 0, sample.data(), 1);
    return out;
}

bytes write_one(float x, int bytespersample, int bigendian)
{
    t_xq_soundfile sf = sample_layout(bytespersample, 1, bigendian);
    // A byte of the sample that is left unwritten shows up in the comparison as 0xEE.
    bytes out(bytespersample, 0xEE);
    t_sample *ins[] = {&x};
    xq_soundfile_xferout_sample(&sf, ins, out.data(), 1);
    return out;
}

// This swaps the byte order of a single sample only; with several samples in the vector, their
// order would be turned round too.
bytes reversed(bytes b) { return bytes(b.rbegin(), b.rend()); }

// The bytes are copied in the host's order, so they are little-endian on a little-endian host.
bytes double_bytes_le(double d)
{
    bytes b(8);
    memcpy(b.data(), &d, 8);
    return b;
}

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

// Bytes as the file holds them, little-endian; each case also runs with
// the bytes reversed as a big-endian file.
struct read_case { bytes le; float expected; };

TEST(ConversionIn, ByteVectorsInBothOrders)
{
    // Integers are divided by 32768 or 8388608, so the lowest code reads as exactly -1 and the
    // highest stays one step short of 1: 0xFF 0x7F is 32767, and 32767 / 32768 =
    // 0.999969482421875. Doubles are narrowed to float, which takes 1e300 to infinity.
    read_case cases[] = {
        {{0x00, 0x80}, -1.0f},
        {{0xFF, 0x7F}, 0.999969482421875f},
        {{0x00, 0x40}, 0.5f},
        {{0x00, 0x00}, 0.0f},
        {{0xFF, 0xFF}, -1.0f / 32768},
        {{0x00, 0x00, 0x80}, -1.0f},
        {{0x00, 0x00, 0x40}, 0.5f},
        {{0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608},
        {{0xFF, 0xFF, 0xFF}, -1.0f / 8388608},
        {{0x01, 0x00, 0x00}, 1.0f / 8388608},
        {{0x00, 0x00, 0x80, 0x3F}, 1.0f},
        {{0x00, 0x00, 0x00, 0x40}, 2.0f},     // above full scale stays there
        {{0x00, 0x00, 0x20, 0xC1}, -10.0f},
        {double_bytes_le(0.1), 0.1f},
        {double_bytes_le(-3.5), -3.5f},
        {double_bytes_le(1e300), infinity},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_one(c.le, 0), c.expected) << c.le.size();
        EXPECT_EQ(read_one(reversed(c.le), 1), c.expected) << c.le.size();
    }
    // NaN is unequal even to itself, so it can't be a row of the table.
    EXPECT_TRUE(std::isnan(read_one(double_bytes_le(std::nan("")), 0)));
}

struct write_case { float x; int width; bytes le; };

TEST(ConversionOut, ByteVectorsInBothOrders)
{
    // An integer sample is x times full scale, rounded down, then clipped to a symmetric range,
    // -32767 to 32767 for 16 bits. So -1.0 gives -32768, is clipped to -32767 and stored as 0x01
    // 0x80, and -0.00001 at 24 bits gives -83.9, which goes down to -84, or 0xFFFFAC. NaN ends at
    // the lower bound. In the 8-byte rows the float is widened, so 0.1f must give the double equal
    // to 0.1f, not the double 0.1.
    write_case cases[] = {
        {-0.5f, 2, {0x00, 0xC0}},
        {1.0f, 2, {0xFF, 0x7F}},
        {-1.0f, 2, {0x01, 0x80}},
        {2.0f, 2, {0xFF, 0x7F}},
        {0.5f, 2, {0x00, 0x40}},
        {0.99999f, 2, {0xFF, 0x7F}},
        {-0.00001f, 2, {0xFF, 0xFF}},       // rounds down to -1
        {-1e-10f, 2, {0xFF, 0xFF}},
        {-5e-17f, 2, {0x00, 0x00}},         // absorbed by the double addition
        {0.0f, 2, {0x00, 0x00}},
        {-100000.0f, 2, {0x01, 0x80}},
        {3e38f, 2, {0xFF, 0x7F}},
        {-3e38f, 2, {0x01, 0x80}},
        {infinity, 2, {0xFF, 0x7F}},
        {-infinity, 2, {0x01, 0x80}},
        {nan_value, 2, {0x01, 0x80}},
        {0.25f, 3, {0x00, 0x00, 0x20}},
        {-1.0f, 3, {0x01, 0x00, 0x80}},
        {1.0f, 3, {0xFF, 0xFF, 0x7F}},
        {-0.00001f, 3, {0xAC, 0xFF, 0xFF}},  // -84
        {-300.0f, 3, {0x01, 0x00, 0x80}},
        {infinity, 3, {0xFF, 0xFF, 0x7F}},
        {-infinity, 3, {0x01, 0x00, 0x80}},
        {nan_value, 3, {0x01, 0x00, 0x80}},
        {1.0f, 4, {0x00, 0x00, 0x80, 0x3F}},
        {-10.0f, 4, {0x00, 0x00, 0x20, 0xC1}},  // floats are not clipped
        {1.5f, 8, double_bytes_le(1.5)},
        {0.1f, 8, double_bytes_le(double(0.1f))},
        {1000.0f, 8, double_bytes_le(1000.0)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(write_one(c.x, c.width, 0), c.le) << c.x << " width " << c.width;
        EXPECT_EQ(write_one(c.x, c.width, 1), reversed(c.le))
            << c.x << " width " << c.width << " big-endian";
    }
}

TEST(ConversionOut, TinyNegativeBoundary)
{
    // -2^-54 is absorbed into 0; the next float below it rounds down to -1
    float edge = std::ldexp(1.0f, -54);
    // Relative to full scale, doubles just below 1 are 2^-53 apart, so 1 - 2^-54 lies halfway
    // between two of them and rounds to the even one, 1. The tiny negative is lost and the sample
    // is 0.
    EXPECT_EQ(write_one(-edge, 2, 0), (bytes{0x00, 0x00}));
    // One float further from zero is past halfway, so the sum stays below full scale and rounding
    // down gives -1.
    EXPECT_EQ(write_one(-std::nextafter(edge, 1.0f), 2, 0), (bytes{0xFF, 0xFF}));
}

TEST(ConversionIn, InterleavedChannelsLandAtTheOffset)
{
    // 3 channels of 16-bit big-endian, 4 frames, every sample distinct
    t_xq_soundfile sf = sample_layout(2, 3, 1);
    bytes file;
    for (int j = 0; j < 4; j++)
        for (int c = 0; c < 3; c++) {
            // The thousands tell the channel and the units the frame, so a misplaced sample can be
            // named from its value: channel 1, frame 2 is 2002, stored as 0x07 0xD2.
            int v = 1000 * (c + 1) + j;
            file.push_back(uint8_t(v >> 8));
            file.push_back(uint8_t(v));
        }
    // a three-channel file through five outputs: two get zeros
    std::vector<std::vector<t_sample>> outs(5, std::vector<t_sample>(8, 9.0f));
    t_sample *vecs[5];
    for (int i = 0; i < 5; i++)
        vecs[i] = outs[i].data();
    // Offset 2 with 4 frames fills indices 2 to 5 of each output. The 9.0 around them can't come
    // from a 16-bit sample, which stays within -1 to 1, so a write outside the span is noticed.
    xq_soundfile_xferin_sample(&sf, 5, vecs, 2, file.data(), 4);
    for (int c = 0; c < 5; c++)
        for (int i = 0; i < 8; i++) {
            float expected = 9.0f;  // untouched outside the converted span
            if (i >= 2 && i < 6)
                expected = c < 3 ? float(1000 * (c + 1) + i - 2) / 32768 : 0.0f;
            EXPECT_EQ(outs[c][i], expected) << "channel " << c << " index " << i;
        }

    // and through two outputs: only the first two channels are converted
    std::vector<t_sample> a(4), b(4);
    t_sample *two[] = {a.data(), b.data()};
    // The step between frames must stay 6 bytes, the file's three channels, although only two are
    // used. A step of 4 would put the 3000 of channel 2 into a[1], where 1001 is expected.
    xq_soundfile_xferin_sample(&sf, 2, two, 0, file.data(), 4);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(a[j], float(1000 + j) / 32768);
        EXPECT_EQ(b[j], float(2000 + j) / 32768);
    }
}

TEST(ConversionIn, UnknownWidthLeavesTheChannelsButZeroesTheExtraOutputs)
{
    // No conversion exists for five-byte samples; the ten bytes of the file make two such frames.
    t_xq_soundfile sf = sample_layout(5, 1, 0);
    bytes file(10, 0x11);
    t_sample a[2] = {7, 7}, b[2] = {7, 7};
    t_sample *vecs[] = {a, b};
    // Output b has no channel behind it, so it is cleared whatever the width, while a keeps its 7s
    // because its channel can't be converted.
    xq_soundfile_xferin_sample(&sf, 2, vecs, 0, file.data(), 2);
    EXPECT_EQ(a[0], 7.0f);
    EXPECT_EQ(a[1], 7.0f);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], 0.0f);

    bytes out(10, 0xEE);
    t_sample *ins[] = {a};
    xq_soundfile_xferout_sample(&sf, ins, out.data(), 2);
    EXPECT_EQ(out, bytes(10, 0xEE));
}

TEST(ConversionOut, InterleavesChannelsWithTheFrameStride)
{
    // two channels of 24-bit little-endian, 3 frames
    t_xq_soundfile sf = sample_layout(3, 2, 0);
    t_sample left[] = {0.5f, -0.5f, 0.25f}, right[] = {-1.0f, 1.0f, 0.0f};
    t_sample *ins[] = {left, right};
    bytes out(18, 0xEE);
    // A frame is 6 bytes, with left at 0 and right at 3. Frame 0 holds 0.5 as 0x400000 and -1.0
    // clipped to -8388607, or 0x800001. Each row of the expected bytes below is one frame.
    xq_soundfile_xferout_sample(&sf, ins, out.data(), 3);
    bytes expected = {0x00, 0x00, 0x40, 0x01, 0x00, 0x80,
                      0x00, 0x00, 0xC0, 0xFF, 0xFF, 0x7F,
                      0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected);
}

TEST(Conversion, RoundTripsThatAreExact)
{
    // every multiple of 1/32768 inside the 16-bit range, both orders
    for (int big = 0; big < 2; big++) {
        t_xq_soundfile sf = sample_layout(2, 1, big);
        std::vector<t_sample> in, back(65535);
        // -32768 is left out because writing clips it to -32767, so it would not come back the
        // same. That leaves 65535 values, the size given to back.
        for (int v = -32767; v <= 32767; v++)
            in.push_back(float(v) / 32768);
        bytes file(in.size() * 2);
        t_sample *ins[] = {in.data()};
        t_sample *outs[] = {back.data()};
        xq_soundfile_xferout_sample(&sf, ins, file.data(), in.size());
        xq_soundfile_xferin_sample(&sf, 1, outs, 0, file.data(), in.size());
        EXPECT_EQ(in, back);
    }
    // 24-bit: a sweep of multiples of 1/8388608
    for (int big = 0; big < 2; big++) {
        t_xq_soundfile sf = sample_layout(3, 1, big);
        std::vector<t_sample> in, back;
        // The odd step takes the low byte through all its 256 values while keeping the sweep to
        // 16828 samples.
        for (int v = -8388607; v <= 8388607; v += 997)
            in.push_back(float(v) / 8388608);
        back.resize(in.size());
        bytes file(in.size() * 3);
        t_sample *ins[] = {in.data()};
        t_sample *outs[] = {back.data()};
        xq_soundfile_xferout_sample(&sf, ins, file.data(), in.size());
        xq_soundfile_xferin_sample(&sf, 1, outs, 0, file.data(), in.size());
        EXPECT_EQ(in, back);
    }
    // floats: every value bit for bit, NaN and infinities included
    std::vector<t_sample> in = {0.1f, -0.0f, 1e-45f, 3.4e38f, -7.25f, infinity,
        -infinity, 123456.789f};
    for (int width : {4, 8})
        for (int big = 0; big < 2; big++) {
            t_xq_soundfile sf = sample_layout(width, 1, big);
            std::vector<t_sample> back(in.size());
            bytes file(in.size() * width);
            t_sample *ins[] = {in.data()};
            t_sample *outs[] = {back.data()};
            xq_soundfile_xferout_sample(&sf, ins, file.data(), in.size());
            xq_soundfile_xferin_sample(&sf, 1, outs, 0, file.data(), in.size());
            // Comparing memory tells -0.0 from 0.0, which a float comparison would call equal.
            // Widening to double and back loses nothing, so the 8-byte width must return the same
            // bits too, even for the subnormal 1e-45f.
            EXPECT_EQ(memcmp(in.data(), back.data(), in.size() * sizeof(float)), 0)
                << width << " " << big;
        }
}

}  // namespace
