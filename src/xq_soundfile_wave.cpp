// The WAVE sound file type.
#include "xq_soundfile.h"
