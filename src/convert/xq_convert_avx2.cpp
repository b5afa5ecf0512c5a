// Sample conversion in AVX2's 256-bit vectors, eight lanes, chosen at run
// time where the processor has them.
// The build gives this file its instruction set; built without it, the
// path is absent.
#include "xq_soundfile.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include "xq_convert_avx2.h"
#endif

const t_xq_conversion_path *xq_conversion_path_avx2(void)
{
#if defined(__x86_64__) && defined(__AVX2__)
    static const t_xq_conversion_path path = {
        "avx2", xferin<avx2_vectors>, xferout<avx2_vectors>};
    return &path;
#else
    return nullptr;
#endif
}
