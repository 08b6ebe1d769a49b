# Shared by scripts/run and scripts/test. Sourced, not run.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="$REPO/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

# Debian package names this project needs to build and test.
QT_PACKAGES=(cmake ninja-build g++ clang python3 git
  g++-mingw-w64-x86-64-posix wine wine64
  libboost1.81-dev googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  v2ray microsocks socat curl)

qt_ensure_packages() {
  local missing=()
  for p in "${QT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Our own prefix under build/, never the user's default one.
qt_prepare_prefix() {
  if [ ! -f "$WINEPREFIX/.qt-ready" ]; then
    echo "preparing Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    winecfg -v win10 >/dev/null 2>&1 || true
    # The first service start right after wineboot can fail; a clean restart avoids it.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.qt-ready"
  fi
}

qt_build() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
