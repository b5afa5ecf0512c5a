// Sample conversion in SSE4.1 vectors (byte shuffles, rounding down in one
// instruction), chosen at run time where the processor has them.
// The build gives this file its instruction set; built without it, the
// path is absent.
#include "xq_soundfile.h"

#if defined(__x86_64__) && defined(__SSE4_1__)
#include "xq_convert_x86.h"
#endif

const t_xq_conversion_path *xq_conversion_path_sse41(void)
{
#if defined(__x86_64__) && defined(__SSE4_1__)
    static const t_xq_conversion_path path = {
        "sse4.1", xferin<x86_vectors>, xferout<x86_vectors>};
    return &path;
#else
    return nullptr;
#endif
}
