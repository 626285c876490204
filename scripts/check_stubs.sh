#!/usr/bin/env bash
# Checks the committed type stubs of `vorn` against the installed module:
# regenerates them with pybind11-stubgen and diffs, runs mypy's stubtest, and
# type-checks a snippet that uses the API. `--update` rewrites the stubs instead.
#
# Run after `make build`, which installs the module and the stubs into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PY=${PY:-$root/.venv/bin/python}
committed=python/vorn-stubs/__init__.pyi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Outside the source tree, so that the installed module is the one inspected.
# Enumeration defaults are described as "Enum.MEMBER", valid inside the stub.
mkdir "$tmp/run"
(cd "$tmp/run" && "$PY" -m pybind11_stubgen vorn -o "$tmp/out" --exit-code \
    --print-safe-value-reprs '^[A-Z][A-Za-z0-9]*\.[A-Z][A-Z0-9_]*$' >/dev/null)

# Two fix-ups that the generator cannot know:
# - parameters without names (arg0, arg1, ...) are positional only;
# - a List[int] parameter accepts any sequence (a tuple, a bytearray, a range),
#   while fields and results are real lists;
# - a byte-string parameter (echo's data, the port name) also takes bytes.
sed -E \
    -e 's/(arg[0-9]+: [^,()]+)\) ->/\1, \/) ->/' \
    -e '/^ *def /s/(arg[0-9]+): str([,)])/\1: str | bytes | bytearray\2/' \
    -e '/^ *def /{ :a; s/(\(.*: )list\[int\](.*\) ->)/\1typing.Sequence[int]\2/; ta; }' \
    "$tmp/out/vorn.pyi" >"$tmp/generated.pyi"

if [ "${1:-}" = "--update" ]; then
    cp "$tmp/generated.pyi" "$committed"
    echo "check_stubs: wrote $committed"
    exit 0
fi

if ! diff -u "$committed" "$tmp/generated.pyi"; then
    echo "check_stubs: $committed is out of date; run scripts/check_stubs.sh --update" >&2
    exit 1
fi

# The installed stubs must be the committed ones (PEP 561 stub-only package).
installed=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/vorn-stubs/__init__.pyi
cmp "$committed" "$installed"

# From an empty directory, so that mypy finds the installed stubs only.
(cd "$tmp/run" && "$PY" -m mypy.stubtest vorn --allowlist "$root/scripts/stubtest_allowlist.txt")
(cd "$tmp/run" && "$PY" -m mypy --strict --warn-unused-ignores --no-incremental \
    --cache-dir=/dev/null "$root/scripts/stubs_usage.py")
echo "check_stubs: OK"
