/* Helpers private to the frame time code, anchor and operator files: the
   two's complement reading of 32 bits, saturating truncation, and Pd's
   generic method pointers.  Internal linkage: each file keeps its own
   copy and nothing here is exported. */
#ifndef XQ_TIME_INTERNAL_H
#define XQ_TIME_INTERNAL_H

#include "xq_soundfile.h"

#include <cmath>

namespace {

constexpr double int32_lowest = -2147483648.0;
constexpr double int32_highest = 2147483647.0;

// The two's complement reading of 32 bits, without relying on the
// implementation's narrowing.
inline int32_t as_int32(uint32_t bits)
{
    return bits <= static_cast<uint32_t>(INT32_MAX)
        ? static_cast<int32_t>(bits)
        : -static_cast<int32_t>(~bits) - 1;
}

// Truncation toward zero, saturating at the int32 limits; NaN gives 0.
inline int32_t saturating_int32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v <= int32_lowest)
        return INT32_MIN;
    if (v >= int32_highest)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Pd takes every constructor and method as a generic function pointer.
template <typename F>
t_method as_method(F f)
{
    return reinterpret_cast<t_method>(f);
}

template <typename F>
t_newmethod as_newmethod(F f)
{
    return reinterpret_cast<t_newmethod>(as_method(f));
}

}  // namespace

#endif
