// Sample conversion in SSE2 vectors, which every x86-64 processor has.
// The build gives this file its instruction set; built without it, the
// path is absent.
#include "xq_soundfile.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include "xq_convert_x86.h"
#endif

const t_xq_conversion_path *xq_conversion_path_sse2(void)
{
#if defined(__x86_64__) && defined(__SSE2__)
    static const t_xq_conversion_path path = {
        "sse2", xferin<x86_vectors>, xferout<x86_vectors>};
    return &path;
#else
    return nullptr;
#endif
}
