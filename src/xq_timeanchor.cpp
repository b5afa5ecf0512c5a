// Frame time codes, the time anchor and the frame time code operators.
#include "xq_soundfile.h"

extern "C" {
void xq_time_anchor_setup(void) {}
void xq_ftc_add_setup(void) {}
void xq_ftc_mult_setup(void) {}
void xq_ftc_cycles_setup(void) {}
void xq_ftc_compare_setup(void) {}
}
