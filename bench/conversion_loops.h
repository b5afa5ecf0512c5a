// The yardstick of one channel for the conversion benchmark.
#pragma once

#include "xq_soundfile.h"

// A path for one channel of one width and byte order: the avx2 kernels'
// own steps in a bare loop, with no description to read and no kernel to
// choose, for blocks of whole registers; null where the build has no AVX2.
const t_xq_conversion_path *bench_mono_loop(int width, int bigendian);
