// Sample conversion in NEON vectors: on 32-bit ARM chosen at run time
// where the processor has them, on 64-bit ARM always.  The build gives this
// file its instruction set; built without it, the path is absent.  64-bit
// samples keep to the one-sample rule: 32-bit NEON has no doubles.
#include "xq_soundfile.h"

#if defined(__ARM_NEON)
#include "xq_convert_kernels.h"

#include <arm_neon.h>

namespace {

struct neon_vectors {
    using F = float32x4_t;
    static constexpr int lanes = 4;
    using half = no_vectors;

    template <int Bytes> static constexpr bool has() { return Bytes != 8; }

    static F load(const t_sample *p) { return vld1q_f32(p); }
    static void store(t_sample *p, F v) { vst1q_f32(p, v); }

    static void transpose(F (&r)[4])
    {
        float32x4x2_t ab = vtrnq_f32(r[0], r[1]), cd = vtrnq_f32(r[2], r[3]);
        r[0] = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
        r[1] = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
        r[2] = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
        r[3] = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
    }

    static void deinterleave2(F a, F b, F &x, F &y)
    {
        float32x4x2_t t = vuzpq_f32(a, b);
        x = t.val[0];
        y = t.val[1];
    }

    static void interleave2(F x, F y, F &a, F &b)
    {
        float32x4x2_t t = vzipq_f32(x, y);
        a = t.val[0];
        b = t.val[1];
    }

    // Byte loads and stores: no alignment assumed, never beyond the bytes
    // of the four samples.
    static uint8x16_t load12(const unsigned char *p)
    {
        uint32_t last;
        memcpy(&last, p + 8, sizeof last);
        return vcombine_u8(vld1_u8(p), vreinterpret_u8_u32(vdup_n_u32(last)));
    }

    static uint8x16_t pick(uint8x16_t v, const uint8_t (&order)[16])
    {
        uint8x8x2_t table = {{vget_low_u8(v), vget_high_u8(v)}};
        return vcombine_u8(vtbl2_u8(table, vld1_u8(order)),
            vtbl2_u8(table, vld1_u8(order + 8)));
    }

    template <int Bytes, bool BigEndian>
    static F decode(const unsigned char *p)
    {
        if constexpr (Bytes == 2) {
            uint8x8_t b = vld1_u8(p);
            if (BigEndian)
                b = vrev16_u8(b);
            int32x4_t words = vshll_n_s16(vreinterpret_s16_u8(b), 16);
            return vmulq_n_f32(vcvtq_f32_s32(words), 0x1p-31f);
        } else if constexpr (Bytes == 3) {
            static const uint8_t little[16] = {
                255, 0, 1, 2, 255, 3, 4, 5, 255, 6, 7, 8, 255, 9, 10, 11};
            static const uint8_t big[16] = {
                255, 2, 1, 0, 255, 5, 4, 3, 255, 8, 7, 6, 255, 11, 10, 9};
            uint8x16_t b = pick(load12(p), BigEndian ? big : little);
            int32x4_t words = vreinterpretq_s32_u8(b);
            return vmulq_n_f32(vcvtq_f32_s32(words), 0x1p-31f);
        } else {
            uint8x16_t b = vld1q_u8(p);
            if (BigEndian)
                b = vrev32q_u8(b);
            return vreinterpretq_f32_u8(b);
        }
    }

    // floor(x * full scale + absorbed) clamped to +-(full scale - 1), NaN
    // to the negative bound (vmaxq would keep it).  Adding `absorbed`
    // moves no float across an integer except the tiny negatives that the
    // one-sample rule's double-precision offset rounds up to 0.  NEON
    // flushes subnormal floats to zero, which changes nothing here: they
    // all give 0 in the one-sample rule too.
    template <int Bytes>
    static int32x4_t quantise(F x)
    {
        using format = integer_format<Bytes>;
        constexpr float bound = static_cast<float>(format::full_scale - 1);
        const F low = vdupq_n_f32(-bound), high = vdupq_n_f32(bound);
        F s = vmulq_n_f32(x, static_cast<float>(format::full_scale));
        s = vbslq_f32(vcgtq_f32(s, low), s, low);
        s = vbslq_f32(vcltq_f32(s, high), s, high);
        s = vaddq_f32(s, vdupq_n_f32(format::absorbed));
        int32x4_t t = vcvtq_s32_f32(s);
        // truncation rounded a negative up: one less
        return vaddq_s32(t, vreinterpretq_s32_u32(vcltq_f32(s, vcvtq_f32_s32(t))));
    }

    template <int Bytes, bool BigEndian>
    static void encode(unsigned char *p, F x)
    {
        if constexpr (Bytes == 2) {
            uint8x8_t b = vreinterpret_u8_s16(vmovn_s32(quantise<2>(x)));
            if (BigEndian)
                b = vrev16_u8(b);
            vst1_u8(p, b);
        } else if constexpr (Bytes == 3) {
            static const uint8_t little[16] = {
                0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 255, 255, 255, 255};
            static const uint8_t big[16] = {
                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 255, 255, 255, 255};
            uint8x16_t b = pick(vreinterpretq_u8_s32(quantise<3>(x)),
                BigEndian ? big : little);
            vst1_u8(p, vget_low_u8(b));
            uint32_t last = vget_lane_u32(vreinterpret_u32_u8(vget_high_u8(b)), 0);
            memcpy(p + 8, &last, sizeof last);
        } else {
            uint8x16_t b = vreinterpretq_u8_f32(x);
            if (BigEndian)
                b = vrev32q_u8(b);
            vst1q_u8(p, b);
        }
    }
};

}  // namespace
#endif

const t_xq_conversion_path *xq_conversion_path_neon(void)
{
#if defined(__ARM_NEON)
    static const t_xq_conversion_path path = {
        "neon", xferin<neon_vectors>, xferout<neon_vectors>};
    return &path;
#else
    return nullptr;
#endif
}
