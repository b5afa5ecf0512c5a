// The limits and FIFO geometry that the player and the recorder share.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "xq_soundfile.h"

TEST(StreamCreation, ChannelCountIsTruncatedAndKeptWithinOneTo64)
{
    // Converting 1e20 or NaN to int is undefined in C, so the range has to be settled on the float
    // itself; NaN ends at the lower limit.
    const struct { float arg; int channels; } cases[] = {
        {0, 1}, {-3, 1}, {1, 1}, {2.9f, 2}, {8, 8}, {64, 64}, {100, 64},
        {1e20f, 64}, {-1e20f, 1}, {NAN, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xq_sfstream_channels_arg(c.arg), c.channels) << c.arg;
}

TEST(StreamCreation, BufferSizeDefaultsPerChannelAndIsClamped)
{
    // Zero or less asks for 262144 bytes per channel, which reaches the 16777216 limit at 64
    // channels. An explicit size ignores the channel count.
    const struct { float arg; int channels; int bytes; } cases[] = {
        {0, 1, 262144}, {0, 8, 8 * 262144}, {-5, 2, 2 * 262144}, {0, 64, 16777216},
        {1000, 1, 262144}, {262144, 4, 262144}, {500000.7f, 1, 500000},
        {16777216, 1, 16777216}, {16777218.0f, 1, 16777216}, {1e30f, 1, 16777216},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xq_sfstream_bufsize_arg(c.arg, c.channels), c.bytes) << c.arg;
}

TEST(StreamFifo, SizeIsWholeBlocksOf128FramesAndWakeupsSixteenPerLength)
{
    EXPECT_EQ(xq_sfstream_fifosize(262144, 2), 262144);
    EXPECT_EQ(xq_sfstream_fifosize(262144, 3), 261888);   // 682 blocks of 384 bytes
    EXPECT_EQ(xq_sfstream_fifosize(262144, 24), 261120);  // 85 blocks: odd
    EXPECT_EQ(xq_sfstream_fifosize(262144, 128), 262144); // 16 blocks of 16384 bytes
    // frames of many channels: whole frames, not whole 128-frame blocks
    EXPECT_EQ(xq_sfstream_fifosize(262144, 192), 262080);     // 1365 frames
    EXPECT_EQ(xq_sfstream_fifosize(524288, 4098), 520446);    // 2049 x 16 bit: 127 frames
    EXPECT_EQ(xq_sfstream_fifosize(262144, 2400), 261600);    // 300 x 64 bit: 109 frames
    EXPECT_EQ(xq_sfstream_fifosize(262144, 524280), 0);       // a frame beyond the buffer
    EXPECT_EQ(xq_sfstream_fifosize(16777216, 524280), 16776960);
    // sixteen wake-ups per FIFO length, also in a small FIFO
    EXPECT_EQ(xq_sfstream_wakeperiod(1048576, 64, 4), 256);
    EXPECT_EQ(xq_sfstream_wakeperiod(16777216, 64, 4), 4096);
    EXPECT_EQ(xq_sfstream_wakeperiod(523776, 64, 6), 85);     // 2 x 24 bit in 524288 bytes
    EXPECT_EQ(xq_sfstream_wakeperiod(262144, 64, 3), 85);     // 16384 bytes
    EXPECT_EQ(xq_sfstream_wakeperiod(131072, 64, 8), 16);
    EXPECT_EQ(xq_sfstream_wakeperiod(262144, 64, 512), 0);    // blocks over a sixteenth: every block
    EXPECT_EQ(xq_sfstream_wakeperiod(261120, 1024, 24), 0);
}

TEST(StreamTime, FrameTimesSaturateToUnsigned32Bits)
{
    EXPECT_EQ(xq_sfstream_frames_u32(-1.0), 0u);
    EXPECT_EQ(xq_sfstream_frames_u32(4837.0), 4837u);
    EXPECT_EQ(xq_sfstream_frames_u32(4294967295.0), 4294967295u);
    EXPECT_EQ(xq_sfstream_frames_u32(DBL_MAX), 4294967295u);
}

TEST(StreamTime, SignedFrameTimesKeepTheMarkersBeyondEveryReading)
{
    EXPECT_EQ(xq_sfstream_frames_i64(-960.0), -960);
    EXPECT_EQ(xq_sfstream_frames_i64(4837.0), 4837);
    EXPECT_EQ(xq_sfstream_frames_i64(XQ_TIME_NEVER), int64_t{1} << 62);
    // "at once" ends every block, "not set" is below it
    EXPECT_LT(xq_sfstream_frames_i64(XQ_TIME_AT_ONCE), -(int64_t{1} << 33));
    EXPECT_EQ(xq_sfstream_frames_i64(XQ_TIME_UNSET), -(int64_t{1} << 62));
    EXPECT_EQ(xq_sfstream_frames_i64(NAN), 0);
}
