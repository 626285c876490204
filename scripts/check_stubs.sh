#!/usr/bin/env bash
# Checks the committed type stubs of `vorn` against the installed module:
# regenerates them with pybind11-stubgen and diffs, runs mypy's stubtest, and
# type-checks a snippet that uses the API and one whose calls it must refuse.
# `--update` rewrites the stubs instead.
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

# Fix-ups that the generator cannot know:
# - parameters without names (arg0, arg1, ...) are positional only;
# - a byte-string parameter (echo's data, the port name) also takes bytes;
# - a List[int] parameter (and a data field's setter) takes what the module's
#   byte-list conversion takes: any sequence of ints but bytes and str. Fields
#   and results stay real lists.
# bytes is a Sequence[int] to a type checker, so the parameter type is a
# protocol that bytes and str do not satisfy: their __contains__ takes only
# bytes-like values or str, where a sequence's takes any object. bytearray
# shares that narrow __contains__ and memoryview lacks index() and count()
# before 3.14, so both are named beside the protocol.
byte_data=$(cat <<'PYI'
@typing.type_check_only
class _IntSequence(typing.Protocol):
    """A sequence of ints 0-255: list, tuple, range, array.array, a Sequence[int] of your own."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def __contains__(self, value: object, /) -> bool: ...
    def index(self, value: typing.Any, /) -> int: ...
    def count(self, value: typing.Any, /) -> int: ...
_ByteData: typing.TypeAlias = _IntSequence | bytearray | memoryview
PYI
)
sed -E \
    -e 's/(arg[0-9]+: [^,()]+)\) ->/\1, \/) ->/' \
    -e '/^ *def /s/(arg[0-9]+): str([,)])/\1: str | bytes | bytearray\2/' \
    -e '/^ *def /{ :a; s/(\(.*: )list\[int\](.*\) ->)/\1_ByteData\2/; ta; }' \
    "$tmp/out/vorn.pyi" |
    awk -v block="$byte_data" '{ print } /^__all__/ { print block }' >"$tmp/generated.pyi"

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

# The calls the module refuses must fail type checking, each on its own line.
refused=scripts/stubs_refused.py
expected=$(grep -n '# refused$' "$refused" | cut -d: -f1)
reported=$( (cd "$tmp/run" && "$PY" -m mypy --strict --no-incremental --cache-dir=/dev/null \
    "$root/$refused" || true) | sed -nE 's/^[^:]+:([0-9]+): error:.*/\1/p' | sort -nu)
if [ "$expected" != "$reported" ]; then
    echo "check_stubs: mypy must report exactly the lines marked '# refused' in $refused" >&2
    echo "  marked:   $(echo $expected)" >&2
    echo "  reported: $(echo $reported)" >&2
    exit 1
fi
echo "check_stubs: OK ($(echo "$expected" | wc -l) refused calls rejected by mypy)"
