#!/usr/bin/env bash
# The on-device OCR engine beside tesseract on the same pictures of known text:
# ms per image and per rendered scan page, peak memory, character error rate
# (Levenshtein distance over the text without white space, per character).
# Usage: bench/ocr_compare.sh BUILD_DIR   (configured with -DNIMBREL_BUILD_BENCH=ON,
# tests on, after scripts/setup.sh)
set -euo pipefail
# The comparison tool is not needed by the build or the tests.
for p in tesseract-ocr tesseract-ocr-eng; do
  dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "install ok installed" || apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
build=$(realpath "${1:?build directory}")
bin="$build/bench/nimbrel_ocr_bench"
runtime=$(dirname "$0")/../build/runtime
export ORT_DYLIB_PATH=${ORT_DYLIB_PATH:-$(realpath "$runtime/libonnxruntime.so.1")}
export PDFIUM_DYLIB_PATH=${PDFIUM_DYLIB_PATH:-$(realpath "$runtime/libpdfium.so")}
export NIMBREL_OCR_MODEL_DIR=${NIMBREL_OCR_MODEL_DIR:-$(realpath "$runtime/models")}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" --write-samples="$dir"
"$bin" --measure="$dir"

# tesseract, one process per file as it is used; timings and peak memory of the children.
# OpenMP threads spin on a busy machine; one thread is tesseract's usual setting for batch work.
export OMP_THREAD_LIMIT=${OMP_THREAD_LIMIT:-1}
python3 - "$dir" <<'PY'
import glob, os, resource, subprocess, sys, time
d = sys.argv[1]
def strip(s): return ''.join(s.split())
def cer(truth, got):
    a, b = strip(truth), strip(got)
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[-1] / max(1, len(a))
threads = os.environ.get('OMP_THREAD_LIMIT', 'default')
for prefix, label in (('image', 'image'), ('page', 'page')):
    files = sorted(glob.glob(os.path.join(d, prefix + '[0-9]*.png')))
    total_ms, total_cer = 0.0, 0.0
    for f in files:
        truth = open(f[:-4] + '.txt').read()
        subprocess.run(['tesseract', f, '-'], capture_output=True)  # warm
        t = time.monotonic()
        rounds = 3
        for _ in range(rounds):
            out = subprocess.run(['tesseract', f, '-'], capture_output=True, text=True).stdout
        total_ms += (time.monotonic() - t) * 1000 / rounds
        total_cer += cer(truth, out)
    n = len(files)
    print(f"{'tesseract (' + label + 's)':<28} {n:>3} files  {total_ms / n:8.1f} ms per {label}  CER {100 * total_cer / n:.2f} %")
print(f"tesseract peak memory: {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024} MiB (threads {threads})")
PY
