// The library entry, the sound file description and type registry, opening
// and creating files, and sample conversion.
#include "xq_soundfile.h"

extern "C" {

void xq_soundfile_type_setup(void) {}

// Called once by Pd after loading the library: sound file types first,
// then every class, in a fixed order.
void xq_soundfile_setup(void)
{
    xq_soundfile_type_setup();
    xq_readsf_tilde_setup();
    xq_writesf_tilde_setup();
    xq_time_anchor_setup();
    xq_ftc_add_setup();
    xq_ftc_mult_setup();
    xq_ftc_cycles_setup();
    xq_ftc_compare_setup();
}

}  // extern "C"
