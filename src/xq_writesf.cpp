// xq_writesf~: the sample-exact disk-streaming recorder.
#include "xq_soundfile.h"

extern "C" {
void xq_writesf_tilde_setup(void) {}
}
