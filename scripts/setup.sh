#!/usr/bin/env bash
# Installs what the build and the demo need (`setup.sh build`) or, in addition,
# what the tests need (`setup.sh test`; no argument: both), from nothing.
# Idempotent: a second run checks and returns in a second or two.
#
#   build: a C++ compiler, pkg-config, libusb's development files, and .venv
#          (Python 3.12) with requirements.txt
#   test:  GoogleTest, umockdev, MinGW, clang, valgrind, Wine, nlohmann-json,
#          chromium, and requirements-dev.txt in .venv
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
((${#parts[@]})) || parts=(build test)

APT_BUILD=(g++ pkg-config libusb-1.0-0-dev)
APT_TEST=(
  libgtest-dev libgmock-dev                                 # C++ tests
  umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi   # emulated USB device
  g++-mingw-w64-x86-64 wine wine64                          # Windows build and its tests
  clang libclang-rt-14-dev                                  # fuzzing
  valgrind                                                  # instruction counts
  nlohmann-json3-dev                                        # JSON in the C++ tests
  chromium                                                  # the docs site and `vorn ui` in a browser
)

apt_wanted=()
pip_requirements=()
for part in "${parts[@]}"; do
  case "$part" in
    build) apt_wanted+=("${APT_BUILD[@]}"); pip_requirements+=(requirements.txt) ;;
    test)  apt_wanted+=("${APT_BUILD[@]}" "${APT_TEST[@]}"); pip_requirements+=(requirements-dev.txt) ;;
    *) echo "setup: unknown part '$part' (build or test)" >&2; exit 2 ;;
  esac
done

# One dpkg-query for all: the check must stay fast, make runs it before every target.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${apt_wanted[@]}" 2>/dev/null \
            | awk '/install ok installed$/ {print $1}' || true)
missing=()
for p in "${apt_wanted[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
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
  echo "setup: Python 3.12 not found (expected pyenv's 3.12.1 or python3.12 on the PATH)" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
  rm -rf .venv
  "$PYTHON312" -m venv .venv
fi

# A stamp per requirements file holds what was installed from it (with the
# files it includes), so an edit reinstalls and nothing else does.
for req in $(printf '%s\n' "${pip_requirements[@]}" | sort -u); do
  stamp=.venv/.installed-$req
  if [ "$req" = requirements-dev.txt ]; then wanted=$(cat requirements.txt "$req"); else wanted=$(cat "$req"); fi
  if [ ! -f "$stamp" ] || [ "$wanted" != "$(cat "$stamp")" ]; then
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r "$req"
    printf '%s\n' "$wanted" >"$stamp"
  fi
done
