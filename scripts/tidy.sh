#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the tree's own sources:
# libs/*, apps/* (sources, headers and tests). Exits non-zero on any finding.
#
#   scripts/tidy.sh [build-dir] [file-regex]
#
# The build dir must hold compile_commands.json (the top-level CMakeLists
# exports it; configure with -DNIMBREL_BUILD_TESTS=ON to cover the tests).
# TIDY_JOBS sets the parallelism (default 3). A full run takes about half an
# hour on three cores, so it is not a CI stage; pass a regex such as
# 'libs/pii/' to check one module.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
filter="${2:-^$root/(libs|apps)/}"
jobs="${TIDY_JOBS:-3}"

if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "no $build/compile_commands.json: configure with cmake -DCMAKE_EXPORT_COMPILE_COMMANDS=ON first" >&2
    exit 2
fi
runner="$(command -v run-clang-tidy-16 || true)"
tidy="$(command -v clang-tidy-16 || true)"
if [[ -z "$tidy" ]]; then
    echo "clang-tidy-16 not found (scripts/setup.sh installs it)" >&2
    exit 2
fi

# The compile commands are GCC's; clang needs these to parse C++23 against
# libstdc++ 12 (its <concepts>-gated parts test __cpp_concepts).
extra=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -Wno-unknown-warning-option)

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if [[ -n "$runner" ]]; then
    args=(-p "$build" -j "$jobs" -quiet -clang-tidy-binary "$tidy")
    for a in "${extra[@]}"; do args+=(-extra-arg="$a"); done
    "$runner" "${args[@]}" "$filter" >"$log" 2>&1 || true
else
    args=(-p "$build" --quiet)
    for a in "${extra[@]}"; do args+=(--extra-arg="$a"); done
    python3 -c 'import json,re,sys
for e in json.load(open(sys.argv[1])):
    if re.search(sys.argv[2], e["file"]): print(e["file"])' "$build/compile_commands.json" "$filter" |
        sort -u | xargs -r -P "$jobs" -n 1 "$tidy" "${args[@]}" >"$log" 2>&1 || true
fi

# A header's findings repeat once per file that includes it: show each once.
findings="$(grep -E '(warning|error): .*\[[a-z0-9.,-]+\]$' "$log" | sort -u || true)"
if [[ -n "$findings" ]]; then
    echo "$findings"
    echo "clang-tidy: $(wc -l <<<"$findings") finding(s)" >&2
    exit 1
fi
if grep -qE 'error:|Error while processing' "$log"; then
    grep -E 'error:|Error while processing' "$log" | sort -u >&2
    echo "clang-tidy: some files did not parse" >&2
    exit 1
fi
echo "clang-tidy: clean"
