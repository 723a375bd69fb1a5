// The emulated build's definitions of the seams of tesselon/common/platform.cuh.
#pragma once

#include <kestrune_emu/platform.h>
#include <kestrune_emu/shared_seams.h>
#include <kestrune_emu/launch_seams.h>  // TS_REGISTER_KERNEL, TS_TRIPLE_CHEVRON_LAUNCH (runtime part)

// A single-instruction wrapper takes its caller's file and line, so that reports name the line that called it.
#define TS_CALL_SITE ts_call_site
#define TS_CALL_SITE_SOLE_PARAMETER ::kestrune_emu::CallSite TS_CALL_SITE = ::kestrune_emu::CallSite::here()
#define TS_CALL_SITE_PARAMETER , TS_CALL_SITE_SOLE_PARAMETER
#define TS_CALL_SITE_ARGUMENT , TS_CALL_SITE
