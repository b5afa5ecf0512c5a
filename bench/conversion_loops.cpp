// Built with AVX2 (bench/CMakeLists.txt); main() runs it only where the
// library itself chose the avx2 path.
#include "conversion_loops.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include "convert/xq_convert_avx2.h"

namespace {

// Fills the xferin slot of a path, so the description and channel count are taken but ignored.
// Only outvecs[0] is written, from sample `offset` on.
template <int Bytes, bool BigEndian>
void loop_in(const t_xq_soundfile *, int, t_sample **outvecs, size_t offset,
    const unsigned char *buf, size_t nframes)
{
    decode_mono<avx2_vectors, Bytes, BigEndian>(buf, outvecs[0] + offset, nframes);
}

template <int Bytes, bool BigEndian>
void loop_out(const t_xq_soundfile *, t_sample **invecs, unsigned char *buf,
    size_t nframes)
{
    encode_mono<avx2_vectors, Bytes, BigEndian>(invecs[0], buf, nframes);
}

// One constant object per width and byte order, so a pointer to it stays good for the whole run.
template <int Bytes, bool BigEndian>
constexpr t_xq_conversion_path loop = {
    "loop", loop_in<Bytes, BigEndian>, loop_out<Bytes, BigEndian>};

// The row order 2, 3, 4, 8 has to match the numbers width_row gives, as the table itself names no
// width; column 1 is big-endian.
constexpr const t_xq_conversion_path *loops[4][2] = {
    {&loop<2, false>, &loop<2, true>}, {&loop<3, false>, &loop<3, true>},
    {&loop<4, false>, &loop<4, true>}, {&loop<8, false>, &loop<8, true>}};

}  // namespace

const t_xq_conversion_path *bench_mono_loop(int width, int bigendian)
{
    const int row = width_row(width);
    // A negative row, for a width without kernels, gives null.
    return row >= 0 ? loops[row][bigendian != 0] : nullptr;
}
#else
const t_xq_conversion_path *bench_mono_loop(int, int)
{
    return nullptr;
}
#endif
