# Shared settings of the project's scripts; sourced, not run.
KESTRUNE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KESTRUNE_CACHE="${KESTRUNE_CACHE:-$HOME/.cache/kestrune}"
KESTRUNE_VENV="$KESTRUNE_CACHE/venv313"
KESTRUNE_PYTHON="$KESTRUNE_VENV/bin/python"
KESTRUNE_PYTHON_VERSION="3.13.0"
export CCACHE_DIR="${CCACHE_DIR:-$KESTRUNE_CACHE/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export PATH="$KESTRUNE_VENV/bin:/usr/local/cuda/bin:$PATH"
KESTRUNE_JOBS="${KESTRUNE_JOBS:-$(nproc)}"

kestrune_phase() {  # prints a phase banner with the seconds since the previous one
  local now; now=$(date +%s)
  if [ -n "${KESTRUNE_PHASE_NAME:-}" ]; then
    echo "== phase '$KESTRUNE_PHASE_NAME' took $((now - KESTRUNE_PHASE_START))s"
  fi
  KESTRUNE_PHASE_NAME="${1:-}"
  KESTRUNE_PHASE_START=$now
  [ -z "$KESTRUNE_PHASE_NAME" ] || echo "== phase '$KESTRUNE_PHASE_NAME'"
}

kestrune_build_for_this_machine() {  # prints cuda on a GPU the real build has kernels for, otherwise emulated
  "$KESTRUNE_PYTHON" "$KESTRUNE_ROOT/scripts/this_machine.py" || echo emulated
}

# A build's compiler output stays in DIRECTORY.build.log; the terminal gets a progress line per tenth of its steps,
# and the compiler output only when the build fails.
KESTRUNE_NINJA_STATUS="[%f/%t] "
KESTRUNE_STEP_LINE='^\[[0-9]+/[0-9]+\] '

kestrune_build_progress() {  # directory; reads the build's output
  awk -v log_file="$1.build.log" -v tree="$1" -v step_line="$KESTRUNE_STEP_LINE" '
    { print > log_file }
    $0 ~ step_line {
      split(substr($1, 2, length($1) - 2), step, "/")
      tenth = int(10 * step[1] / step[2])
      if (tenth > shown) { shown = tenth; print tree ": " step[1] "/" step[2] " steps"; fflush() }
    }'
}

kestrune_compiler_output() {  # directory: what the build's steps printed besides their status lines
  grep -Ev "$KESTRUNE_STEP_LINE" "$1.build.log" || true
}

kestrune_configure_and_build() {  # platform, build directory, extra CMake arguments... (from the root)
  local platform=$1 directory=$2; shift 2
  cmake -S . -B "$directory" -G Ninja -DKESTRUNE_PLATFORM="$platform" -DPython_EXECUTABLE="$KESTRUNE_PYTHON" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DKESTRUNE_CONFIG_FILTER= \
    "$@" > "$directory.configure.log" 2>&1 || { cat "$directory.configure.log"; return 1; }
  if ! NINJA_STATUS="$KESTRUNE_NINJA_STATUS" cmake --build "$directory" -j "$KESTRUNE_JOBS" 2>&1 \
       | kestrune_build_progress "$directory"; then
    kestrune_compiler_output "$directory"
    echo "$directory: build failed (its whole output: $directory.build.log)"
    return 1
  fi
  if [ -n "$(kestrune_compiler_output "$directory" | grep -i "warning")" ]; then
    echo "$directory: built; the compiler warned (see $directory.build.log)"
  else
    echo "$directory: built"
  fi
}
