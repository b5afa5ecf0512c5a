// The frame time code functions over their edge values: truncation,
// saturation and 32-bit wrapping, and the loop calculations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The fields are stored just as given, so the tables can hold codes that aren't canonical, such as
// a fractional epoch or a sign of 2. For whole fields in range, the count a code stands for is
// sign * (epoch * 16777216 + frames).
t_xq_frame_time_code ftc(float sign, float epoch, float frames)
{
    return t_xq_frame_time_code{sign, epoch, frames};
}

::testing::AssertionResult same_code(const t_xq_frame_time_code &got,
    const t_xq_frame_time_code &want)
{
    // exact field equality (no NaN is ever expected in an output)
    if (got.sign == want.sign && got.epoch == want.epoch && got.frames == want.frames)
        return ::testing::AssertionSuccess();
    // The fields print with the stream's default six digits, so 16777215 and 16777216 both appear
    // as 1.67772e+07 in a failure message.
    return ::testing::AssertionFailure()
        << "got " << got.sign << " " << got.epoch << " " << got.frames
        << ", want " << want.sign << " " << want.epoch << " " << want.frames;
}

t_atom float_atom(float f)
{
    t_atom a;
    SETFLOAT(&a, f);
    return a;
}

t_atom symbol_atom(const char *s)
{
    t_atom a;
    SETSYMBOL(&a, gensym(s));
    return a;
}

// A canonical code has a sign of 1 or -1, so an output still holding these 7s was not written by
// the call.
const t_xq_frame_time_code untouched = {7, 7, 7};

}  // namespace

TEST(FrameTimeCode, InitIsZeroFrames)
{
    // Starting from 7s shows that init sets all three fields and doesn't rely on zeroed memory.
    t_xq_frame_time_code c = untouched;
    xq_frame_time_code_init(&c);
    EXPECT_TRUE(same_code(c, ftc(1, 0, 0)));
}

TEST(FrameTimeCode, FromFrames)
{
    struct Case { int32_t frames; t_xq_frame_time_code want; };
    // 16777216 is 2^24, the first count that carries into the epoch; up to there a float holds
    // each whole number exactly. The top value splits as 127 * 16777216 + 16777215 = 2147483647.
    // INT32_MIN has no positive counterpart in 32 bits, so it is stored with sign -1 and epoch
    // -128, whose product wraps back to INT32_MIN.
    const Case cases[] = {
        {0, ftc(1, 0, 0)},
        {1, ftc(1, 0, 1)},
        {-1, ftc(-1, 0, 1)},
        {16777215, ftc(1, 0, 16777215)},
        {16777216, ftc(1, 1, 0)},
        {-16777217, ftc(-1, 1, 1)},
        {48000, ftc(1, 0, 48000)},
        {2147483647, ftc(1, 127, 16777215)},
        {-2147483647, ftc(-1, 127, 16777215)},
        {INT32_MIN, ftc(-1, -128, 0)},
    };
    for (const Case &c : cases) {
        t_xq_frame_time_code out = untouched;
        xq_frame_time_code_from_frames(c.frames, &out);
        EXPECT_TRUE(same_code(out, c.want)) << "frames " << c.frames;
        EXPECT_EQ(xq_frames_from_time_code(&out), c.frames) << "round trip " << c.frames;
    }
}

TEST(FrameTimeCode, ToFrames)
{
    struct Case { t_xq_frame_time_code code; int32_t want; };
    // Each field is first cut to a 32-bit integer on its own: toward zero, saturating, with NaN as
    // 0. Only then is the epoch shifted left by 24, the frames added and the sum multiplied by the
    // sign, with wrapping. So a sign of 0.5 becomes 0 and clears the result, and an epoch of 256
    // is shifted out entirely, which leaves just the 3 frames.
    const Case cases[] = {
        {ftc(1, 0, 48000), 48000},
        {ftc(-1, 1, 5), -16777221},
        {ftc(1, 0.9f, 2.7f), 2},            // fields truncate toward zero
        {ftc(-1, 0, 0), 0},
        {ftc(2, 0, 5), 10},                 // the sign is a factor
        {ftc(-3, 0, 5), -15},
        {ftc(0.5f, 0, 100), 0},
        {ftc(-0.5f, 0, 100), 0},
        {ftc(0, 0, 100), 0},
        {ftc(1, 1, -5), 16777211},
        {ftc(1, 0, 16777216), 16777216},    // over-range frames are taken as they are
        {ftc(1, 127, 16777215), 2147483647},
        {ftc(1, 127, 16777216), INT32_MIN},  // wraps
        {ftc(1, 128, 0), INT32_MIN},        // an epoch beyond 127 wraps in the shift
        {ftc(1, 129, 7), INT32_MIN + 16777216 + 7},
        {ftc(1, 256, 3), 3},
        {ftc(-1, -128, 0), INT32_MIN},
        {ftc(1, -1, 0), -16777216},
        {ftc(1, 0, 3e9f), INT32_MAX},       // saturates before the arithmetic
        {ftc(1, 0, -3e9f), INT32_MIN},
        {ftc(-1, 0, -3e9f), INT32_MIN},     // -1 * INT32_MIN wraps to itself
        {ftc(1e10f, 0, 1), INT32_MAX},
        {ftc(-1e10f, 0, 1), INT32_MIN},
        {ftc(1, 0, inf_f), INT32_MAX},
        {ftc(1, 0, -inf_f), INT32_MIN},
        {ftc(nan_f, 0, 5), 0},              // NaN is 0
        {ftc(1, nan_f, 5), 5},
        {ftc(1, 0, nan_f), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xq_frames_from_time_code(&c.code), c.want)
            << c.code.sign << " " << c.code.epoch << " " << c.code.frames;
}

TEST(FrameTimeCode, NonCanonicalZeroBecomesCanonical)
{
    t_xq_frame_time_code c = ftc(-1, 0, 0);
    // The argument is evaluated before the call, so c can be read and overwritten in one
    // statement. Minus zero frames becomes the integer 0, which is split with a sign of 1.
    xq_frame_time_code_from_frames(xq_frames_from_time_code(&c), &c);
    EXPECT_TRUE(same_code(c, ftc(1, 0, 0)));
}

TEST(FrameTimeCode, AddMultiplyCompare)
{
    struct Add { t_xq_frame_time_code a, b, want; };
    // The codes are added as 32-bit frame counts and the sum is split again, so the result is
    // canonical even when the inputs aren't: (2, 0, 5) is 10, (0.5, 0, 9) is 0, and the sum is (1,
    // 0, 10).
    const Add adds[] = {
        {ftc(1, 0, 16777215), ftc(1, 0, 1), ftc(1, 1, 0)},
        {ftc(1, 0, 5), ftc(-1, 0, 7), ftc(-1, 0, 2)},
        {ftc(1, 0, 48000), ftc(-1, 0, 50000), ftc(-1, 0, 2000)},
        {ftc(1, 127, 16777215), ftc(1, 0, 1), ftc(-1, -128, 0)},  // wraps
        {ftc(-1, -128, 0), ftc(-1, 0, 1), ftc(1, 127, 16777215)},
        {ftc(2, 0, 5), ftc(0.5f, 0, 9), ftc(1, 0, 10)},
    };
    for (const Add &c : adds) {
        t_xq_frame_time_code out = untouched;
        xq_frame_time_code_add(&c.a, &c.b, &out);
        EXPECT_TRUE(same_code(out, c.want));
    }

    struct Mult { t_xq_frame_time_code code; float factor; t_xq_frame_time_code want; };
    // Unlike addition, multiplication saturates, and it rounds down where the fields of a code are
    // cut toward zero: -5 * 0.5 = -2.5 becomes -3. INT32_MIN times -1 would be 2147483648, so it
    // stops at 2147483647.
    const Mult mults[] = {
        {ftc(1, 0, 5), 0.5f, ftc(1, 0, 2)},
        {ftc(-1, 0, 5), 0.5f, ftc(-1, 0, 3)},       // floored
        {ftc(-1, 3, 5), 0, ftc(1, 0, 0)},
        {ftc(1, 0, 5), -0.0f, ftc(1, 0, 0)},
        {ftc(1, 0, 5), 2, ftc(1, 0, 10)},
        {ftc(1, 0, 3), 1.0f / 3.0f, ftc(1, 0, 1)},  // 3 * (float)1/3 is above 1
        {ftc(1, 127, 0), 4, ftc(1, 127, 16777215)},  // saturates
        {ftc(-1, 127, 0), 4, ftc(-1, -128, 0)},
        {ftc(-1, -128, 0), -1, ftc(1, 127, 16777215)},
        {ftc(1, 0, 1), inf_f, ftc(1, 127, 16777215)},
        {ftc(1, 0, 1), -inf_f, ftc(-1, -128, 0)},
        {ftc(1, 0, 1), nan_f, ftc(1, 0, 0)},
        {ftc(1, 0, 0), inf_f, ftc(1, 0, 0)},       // 0 * inf is NaN: 0
    };
    for (const Mult &c : mults) {
        t_xq_frame_time_code out = untouched;
        xq_frame_time_code_multiply_scalar(&c.code, &out, c.factor);
        EXPECT_TRUE(same_code(out, c.want)) << "factor " << c.factor;
    }

    struct Compare { t_xq_frame_time_code a, b; int want; };
    // Codes compare by their frame counts, so (1, 1, 0) equals (1, 0, 16777216). The row with the
    // two extremes guards against comparing by 32-bit subtraction, where -2147483648 - 2147483647
    // wraps to 1 and gives the wrong order.
    const Compare compares[] = {
        {ftc(1, 1, 0), ftc(1, 0, 16777216), 0},
        {ftc(1, 0, 5), ftc(-1, 0, 7), 1},
        {ftc(-1, 0, 7), ftc(1, 0, 5), -1},
        {ftc(-1, 0, 0), ftc(1, 0, 0), 0},
        {ftc(-1, -128, 0), ftc(1, 127, 16777215), -1},
        {ftc(1, 128, 0), ftc(-1, 0, 1), -1},  // wrapped: -2147483648
    };
    for (const Compare &c : compares)
        EXPECT_EQ(xq_frame_time_code_compare(&c.a, &c.b), c.want);
}

TEST(FrameTimeCode, OutputMayBeAnInput)
{
    t_xq_frame_time_code a = ftc(1, 0, 16777215), b = ftc(1, 0, 1);
    // The output is also the first input, so both operands must be read before a field is written.
    xq_frame_time_code_add(&a, &b, &a);
    EXPECT_TRUE(same_code(a, ftc(1, 1, 0)));
    xq_frame_time_code_multiply_scalar(&a, &a, 0.5f);
    EXPECT_TRUE(same_code(a, ftc(1, 0, 8388608)));
}

TEST(FrameTimeCode, FromAtoms)
{
    struct Case { std::vector<t_atom> atoms; bool accepted; t_xq_frame_time_code want; };
    // Exactly three floats are accepted, and they are stored unchanged, even a sign of 7 or an
    // epoch of 0.5. A wrong count, or a symbol in any of the three places, is refused and the
    // output keeps its 7s.
    const Case cases[] = {
        {{float_atom(1), float_atom(0), float_atom(48000)}, true, ftc(1, 0, 48000)},
        {{float_atom(7), float_atom(0.5f), float_atom(-2)}, true, ftc(7, 0.5f, -2)},
        {{}, false, untouched},
        {{float_atom(1), float_atom(0)}, false, untouched},
        {{float_atom(1), float_atom(0), float_atom(5), float_atom(6)}, false, untouched},
        {{symbol_atom("a"), float_atom(0), float_atom(5)}, false, untouched},
        {{float_atom(1), symbol_atom("a"), float_atom(5)}, false, untouched},
        {{float_atom(1), float_atom(0), symbol_atom("a")}, false, untouched},
    };
    for (const Case &c : cases) {
        t_xq_frame_time_code out = untouched;
        // The row is const, so the call gets a copy of its own. For the empty row data() may be
        // null, and the count of 0 must be enough to refuse it.
        std::vector<t_atom> atoms = c.atoms;
        int rc = xq_frame_time_code_from_atoms(static_cast<int>(atoms.size()),
            atoms.data(), &out);
        EXPECT_EQ(rc, c.accepted ? 0 : 1) << atoms.size() << " atoms";
        EXPECT_TRUE(same_code(out, c.want));
    }
}

// Both outputs send the three fields as they are stored, canonical or not.
TEST(FrameTimeCode, OutputSendsTheFieldsAsStored)
{
    int marker = 0;  // the stub only records which outlet was used
    t_outlet *outlet = reinterpret_cast<t_outlet *>(&marker);
    // Converting this code to frames and back would turn it into (-1, 1, 0), so any normalising on
    // the way out would be seen.
    const t_xq_frame_time_code code = ftc(-1, 0.5f, 16777216);
    // The event list outlives a single test, so events left by others are dropped first, and this
    // test drops its own at the end.
    xq_stub_events().clear();
    xq_frame_time_code_out(&code, outlet);
    xq_frame_time_code_out_prepend_symbol(gensym("start"), &code, outlet);
    // Stopping here keeps the loop below from indexing events that don't exist.
    ASSERT_EQ(xq_stub_events().size(), 2u);
    // gensym gives the same pointer for the same name, so selectors can be compared by address.
    // The second call sends its symbol as the selector, not as a first atom, which is why both
    // events have three atoms.
    const t_symbol *selectors[] = {&s_list, gensym("start")};
    for (size_t i = 0; i < 2; i++) {
        const xq_stub_event &e = xq_stub_events()[i];
        EXPECT_EQ(e.outlet, outlet);
        EXPECT_EQ(e.selector, selectors[i]);
        ASSERT_EQ(e.atoms.size(), 3u);
        // a_w is a union, and w_float is the member that counts only when the type is A_FLOAT.
        for (const t_atom &a : e.atoms)
            EXPECT_EQ(a.a_type, A_FLOAT);
        EXPECT_EQ(e.atoms[0].a_w.w_float, -1.0f);
        EXPECT_EQ(e.atoms[1].a_w.w_float, 0.5f);
        EXPECT_EQ(e.atoms[2].a_w.w_float, 16777216.0f);
    }
    xq_stub_events().clear();
}

TEST(FrameTimeCode, LoopPosition)
{
    struct Case { t_xq_frame_time_code length; double clock; int rc; t_xq_frame_time_code want; };
    // The clock is cut to a 32-bit integer and the remainder by the length keeps the clock's sign:
    // 99.9 becomes 99, and 99 rem 30 is 9, while -5 stays -5. At the saturated top, 2147483647 rem
    // 30 is 7. A length of zero or less returns 1 and leaves the output alone.
    const Case cases[] = {
        {ftc(1, 0, 30), 100.0, 0, ftc(1, 0, 10)},
        {ftc(1, 0, 30), 99.9, 0, ftc(1, 0, 9)},
        {ftc(1, 0, 30), -5.0, 0, ftc(-1, 0, 5)},
        {ftc(1, 0, 30), 90.0, 0, ftc(1, 0, 0)},
        {ftc(1, 0, 30), 1e12, 0, ftc(1, 0, 2147483647 % 30)},     // saturated clock
        {ftc(1, 0, 30), -1e12, 0, ftc(-1, 0, 8)},                 // -2147483648 rem 30
        {ftc(1, 0, 30), std::nan(""), 0, ftc(1, 0, 0)},
        {ftc(1, 0, 0), 100.0, 1, untouched},
        {ftc(-1, 0, 30), 100.0, 1, untouched},
    };
    for (const Case &c : cases) {
        t_xq_frame_time_code out = untouched;
        EXPECT_EQ(xq_loop_position_from_clock_time(&c.length, &out, c.clock), c.rc)
            << "clock " << c.clock;
        EXPECT_TRUE(same_code(out, c.want)) << "clock " << c.clock;
    }
}

TEST(FrameTimeCode, LoopStart)
{
    struct Case {
        int32_t offset, length;
        int loops, extra;
        double clock;
        int rc;
        int32_t want;
    };
    // The rows follow offset + (q + loops) * length + extra in wrapping 32-bit arithmetic, where q
    // is (clock - offset) / length cut toward zero, plus 1 if there is a remainder. For offset
    // 100, length 1000 and clock 1101, 1001 / 1000 is 1 with a remainder, so q is 2 and the result
    // 2100. For clock 2147483500, q is 2147484, and 2147484000 wraps to -2147483296. With length 0
    // the result is the clock plus extra; a negative length is refused.
    const Case cases[] = {
        {0, 1000, 0, 0, 1500, 0, 2000},
        {0, 1000, 0, 0, 2000, 0, 2000},
        {0, 1000, 2, 0, 1500, 0, 4000},
        {0, 1000, 0, 10, 1500, 0, 2010},
        {0, 1000, 0, 0, 1500.9, 0, 2000},
        {0, 1000, -1, 0, 1500, 0, 1000},
        {0, 0, 0, 0, 1500, 0, 1500},
        {0, 0, 5, 7, 1500, 0, 1507},      // no looping: loops count for nothing
        {100, 1000, 0, 0, 1099, 0, 1100},
        {100, 1000, 0, 0, 1101, 0, 2100},
        {100, 1000, 0, 0, 50, 0, 1100},   // before the offset: one loop later
        // on a grid point or without looping, a non-zero offset keeps the
        // result on the clock's own scale
        {100, 1000, 0, 0, 1100, 0, 1100},
        {100, 1000, 2, 3, 1100, 0, 3103},
        {100, 1000, 0, 0, 100, 0, 100},
        {100, 0, 0, 0, 1500, 0, 1500},
        {100, 0, 0, 10, 1500, 0, 1510},
        {0, 1000, 0, 0, -500, 0, 1000},
        {0, 1000, 0, 0, 2147483500.0, 0, -2147483296},  // wraps past the top
        {0, 1000, 0, 0, 1e12, 0, -2147483296},          // saturated clock
        {0, 2147483647, 1, 0, 1, 0, -2},                // wrapping products
        {INT32_MIN, 1000, 0, 0, 2147483647, 0, -2147482648},  // t - offset wraps to -1
        {0, 1000, 0, 0, std::nan(""), 0, 0},
        {0, -1000, 0, 0, 1500, 1, 0},
        {0, -1, 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        t_xq_frame_time_code offset, length;
        xq_frame_time_code_from_frames(c.offset, &offset);
        xq_frame_time_code_from_frames(c.length, &length);
        t_xq_frame_time_code out = untouched;
        int rc = xq_loop_start_from_clock_time(&offset, &length, c.loops, c.extra,
            c.clock, &out);
        EXPECT_EQ(rc, c.rc) << "offset " << c.offset << " length " << c.length
                            << " clock " << c.clock;
        // In the refused rows want is not looked at; the output must still hold its 7s.
        if (c.rc == 0) {
            EXPECT_EQ(xq_frames_from_time_code(&out), c.want)
                << "offset " << c.offset << " length " << c.length << " clock " << c.clock;
            // Several codes stand for the same count, so equal counts don't prove that the output
            // is canonical; its fields are compared as well.
            t_xq_frame_time_code canonical;
            xq_frame_time_code_from_frames(c.want, &canonical);
            EXPECT_TRUE(same_code(out, canonical));
        } else {
            EXPECT_TRUE(same_code(out, untouched));
        }
    }
}

TEST(FrameTimeCode, LoopsContainingDuration)
{
    struct Case { t_xq_frame_time_code duration, length; int rc; double want; };
    // The quotient is a double and isn't rounded, so 1500 frames in loops of 1000 give 1.5. A
    // duration of zero is accepted, but a negative duration, or a length of zero or less, returns
    // 1.
    const Case cases[] = {
        {ftc(1, 0, 0), ftc(1, 0, 1000), 0, 0.0},
        {ftc(1, 0, 1500), ftc(1, 0, 1000), 0, 1.5},
        {ftc(1, 0, 2500), ftc(1, 0, 1000), 0, 2.5},
        {ftc(1, 127, 16777215), ftc(1, 0, 1), 0, 2147483647.0},
        {ftc(1, 0, 1), ftc(1, 0, 3), 0, 1.0 / 3.0},
        {ftc(-1, 0, 5), ftc(1, 0, 1000), 1, -7},
        {ftc(1, 0, 5), ftc(1, 0, 0), 1, -7},
        {ftc(1, 0, 5), ftc(-1, 0, 10), 1, -7},
    };
    for (const Case &c : cases) {
        // The refused rows also want -7, so a refusal must leave loops as it was.
        double loops = -7;
        EXPECT_EQ(xq_loops_containing_duration(&c.duration, &c.length, &loops), c.rc);
        EXPECT_EQ(loops, c.want);
    }
}

TEST(FrameTimeCode, FramesSinceStart)
{
    struct Samples { double samples; uint32_t want; };
    // Samples are rounded up and then held between 0 and 4294967295, so 4294967294.5 gives
    // 4294967295, while -0.5 and NaN give 0.
    const Samples samples[] = {
        {0.0, 0},
        {63.2, 64},          // a fraction of a sample counts as one
        {64.0, 64},
        {1e-9, 1},
        {-0.5, 0},
        {-1e9, 0},
        {4294967294.5, 4294967295u},
        {4294967295.0, 4294967295u},
        {1e20, 4294967295u},
        {std::numeric_limits<double>::infinity(), 4294967295u},
        {std::nan(""), 0},
    };
    for (const Samples &c : samples)
        EXPECT_EQ(xq_frames_since_from_samples(c.samples), c.want) << c.samples;

    // the anchor's bang: past 2147483647 frames it stays at the largest time
    struct Count { uint32_t since; int32_t want; };
    // The unsigned count reaches twice as far as the signed result, so a plain cast would turn
    // 2147483648 into INT32_MIN and make time jump back.
    const Count counts[] = {
        {0, 0},
        {48000, 48000},
        {2147483647u, 2147483647},
        {2147483648u, 2147483647},
        {4294967295u, 2147483647},
    };
    for (const Count &c : counts)
        EXPECT_EQ(xq_frame_count_from_frames_since(c.since), c.want) << c.since;
}
