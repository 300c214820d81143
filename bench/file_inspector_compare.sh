#!/usr/bin/env bash
# Times pdftotext (poppler-utils) and docx2txt on the files that
# nimbrel_file_inspector_bench extracts, for a side-by-side with its figures.
# Usage: bench/file_inspector_compare.sh BUILD_DIR   (configured with -DNIMBREL_BUILD_BENCH=ON)
set -euo pipefail
# The comparison tools are not needed by the build or the tests.
for p in poppler-utils docx2txt; do
  dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "install ok installed" || apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
build=${1:?build directory}
bin="$build/bench/nimbrel_file_inspector_bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" --write-samples="$dir"

# Mean wall time of N runs of a command, in milliseconds.
mean_ms() {
  local n=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / n / 1000000 ))
}

if command -v pdftotext >/dev/null; then
  ms=$(mean_ms 10 pdftotext "$dir/report.pdf" -)
  echo "pdftotext  report.pdf (50 pages): ${ms} ms/file, $(( ms > 0 ? 50000 / ms : 0 )) pages/s"
else
  echo "pdftotext not installed (apt-get install poppler-utils)"
fi
if command -v docx2txt >/dev/null; then
  size=$(stat -c %s "$dir/memo.docx")
  ms=$(mean_ms 5 sh -c "docx2txt < '$dir/memo.docx'")
  echo "docx2txt   memo.docx (${size} bytes): ${ms} ms/file, $(awk -v s="$size" -v m="$ms" 'BEGIN { printf "%.2f", (m > 0 ? s / 1048576 / (m / 1000) : 0) }') MB/s"
else
  echo "docx2txt not installed (apt-get install docx2txt)"
fi
"$bin" --benchmark_min_time=0.5
