// Where a device operation was called from: every intrinsic and inline-instruction stand-in takes one as a
// defaulted last argument, so the caller's file and line reach fault reports without any change to kernel code.
#pragma once

namespace kestrune_emu {

struct CallSite {
  const char* file;
  unsigned line;

  static constexpr CallSite here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return CallSite{file, line};
  }
};

}  // namespace kestrune_emu
