#!/usr/bin/env bash
# Side by side with catdoc, xls2csv and catppt (Debian package catdoc) on the
# legacy office fixtures: what each tool's text keeps, and how long it takes.
# Usage: bench/legacy_office_compare.sh BUILD_DIR   (configured with -DNIMBREL_BUILD_BENCH=ON)
set -euo pipefail
# The comparison tools are not needed by the build or the tests.
dpkg-query -W -f='${Status}' catdoc 2>/dev/null | grep -q "install ok installed" ||
  apt-get install -y -qq --no-install-recommends catdoc >/dev/null
build=${1:?build directory}
bin="$build/bench/nimbrel_legacy_office_bench"
fix="$(cd "$(dirname "$0")/.." && pwd)/libs/file_inspector/tests/fixtures/legacy"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Mean wall time of N runs of a command, in microseconds (process start included).
mean_us() {
  local n=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(( (end - start) / n / 1000 ))
}

# What a faithful text of each fixture must hold (see make_fixtures.sh).
checks() {
  local file=$1 text=$2 ok=()
  grep -q 'AKIAIOSFODNN7EXAMPLE' "$text" && ok+=(key) || ok+=(NO-key)
  case $file in
    *.doc) grep -q 'HYPERLINK' "$text" && ok+=(FIELD-CODE-SHOWN) || ok+=(fields-clean)
           grep -q 'Ωmega' "$text" && ok+=(utf16) || ok+=(NO-utf16) ;;
    *.xls|*.xlsb) grep -q '4111111111111111' "$text" && ok+=(full-digits) || ok+=(NO-full-digits)
           grep -q 'Ωmega text number 1500' "$text" && ok+=(sst-complete) || ok+=(NO-sst-complete) ;;
    *.ppt) grep -q 'Secret speaker note' "$text" && ok+=(notes) || ok+=(NO-notes)
           awk '/Quarterly plan/{a=NR} /Third slide/{b=NR} END{exit !(a && b && a < b)}' "$text" && ok+=(order) || ok+=(NO-order) ;;
  esac
  echo "${ok[*]}"
}

printf '%-12s %-10s %10s %8s  %s\n' file tool us/file bytes "text keeps"
for f in legacy.doc legacy.xls legacy.ppt legacy.xlsb; do
  case $f in
    *.doc) tool=(catdoc -d utf-8) ;;
    *.xls) tool=(xls2csv -d utf-8) ;;
    *.ppt) tool=(catppt -d utf-8) ;;
    *) tool=() ;;
  esac
  "$bin" --print="$f" > "$out/ours.txt" || true
  printf '%-12s %-10s %10s %8s  %s\n' "$f" nimbrel "-" "$(stat -c %s "$out/ours.txt")" "$(checks "$f" "$out/ours.txt")"
  if ((${#tool[@]})); then
    "${tool[@]}" "$fix/$f" > "$out/theirs.txt" 2>/dev/null || true
    us=$(mean_us 50 "${tool[@]}" "$fix/$f")
    printf '%-12s %-10s %10s %8s  %s\n' "$f" "${tool[0]}" "$us" "$(stat -c %s "$out/theirs.txt")" "$(checks "$f" "$out/theirs.txt")"
  else
    echo "$f: catdoc has no xlsb reader"
  fi
done
echo
echo "In-process extraction (no process start), the same files:"
"$bin" --benchmark_min_time=0.5
echo
echo "The same with glibc's heap trimming off (the loop frees and re-grows the heap top every round):"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456 \
  "$bin" --benchmark_min_time=0.5
