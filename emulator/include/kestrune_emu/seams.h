// The emulated build's definitions of the seams of tesselon/common/platform.cuh.
#pragma once

#include <kestrune_emu/platform.h>
#include <kestrune_emu/shared_seams.h>
#include <kestrune_emu/launch_seams.h>  // TS_REGISTER_KERNEL, TS_TRIPLE_CHEVRON_LAUNCH (runtime part)
