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

kestrune_configure_and_build() {  # platform, build directory, extra CMake arguments... (from the root)
  local platform=$1 directory=$2; shift 2
  cmake -S . -B "$directory" -G Ninja -DKESTRUNE_PLATFORM="$platform" -DPython_EXECUTABLE="$KESTRUNE_PYTHON" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DKESTRUNE_CONFIG_FILTER= \
    "$@" > "$directory.configure.log" 2>&1 || { cat "$directory.configure.log"; return 1; }
  cmake --build "$directory" -j "$KESTRUNE_JOBS"
}
