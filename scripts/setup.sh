#!/usr/bin/env bash
# Installs everything the build, tests and demo need, from nothing. Idempotent:
# a second run checks and returns in a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ pkg-config libusb-1.0-0-dev              # the library
  libgtest-dev libgmock-dev nlohmann-json3-dev  # C++ tests
  umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi   # emulated USB device
  g++-mingw-w64-x86-64                          # Windows compile check
  wine wine64                                   # the Windows build's tests
  clang libclang-rt-14-dev                      # fuzzing
  valgrind                                      # instruction counts
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

PYTHON312="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")/versions/3.12.1/bin/python3.12"
if [ ! -x "$PYTHON312" ]; then
  PYTHON312="$(command -v python3.12 || true)"
fi
if [ -z "$PYTHON312" ]; then
  echo "setup: Python 3.12 not found (expected pyenv's 3.12.1)" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
  rm -rf .venv
  "$PYTHON312" -m venv .venv
fi

stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
