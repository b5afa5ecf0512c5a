// xq_readsf~: the sample-exact disk-streaming player.
#include "xq_soundfile.h"

extern "C" {
void xq_readsf_tilde_setup(void) {}
}
