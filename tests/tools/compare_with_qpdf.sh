#!/usr/bin/env bash
# Compares our reading of every PDF under a folder with qpdf's, in the canonical object form.
#
# Usage: compare_with_qpdf.sh [--graph] [--share N[:BYTES]] [--shard K/N] DIR
# --share and --shard take part of the files, as corpus_share.py chooses them.
# A file X.pdf that needs a password has it in X.password beside it; both readers get it.
# Prints per file `agree`, `differ` (with the first differing line of each side), `we-fail`,
# `qpdf-fails` or `both-fail`, then `agree A / files F (we-fail W, differ D)`. Exit 0 when every file
# agrees or both readers refuse it, 1 otherwise.
# Environment: PDFCANON names our tool (default: pdfcanon on PATH); PYTHON the interpreter for
# qpdf_canon.py; QK_CANON_TIMEOUT bounds each run in seconds; QK_CANON_JOBS files compared at once.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
graph=()
select=()
while [ $# -gt 1 ]; do
  case $1 in
    --graph) graph=(--graph); shift ;;
    --share|--shard) select+=("$1" "$2"); shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: compare_with_qpdf.sh [--graph] [--share N[:BYTES]] [--shard K/N] DIR" >&2
  exit 2
fi
dir=$1
pdfcanon=${PDFCANON:-$(command -v pdfcanon || true)}
if [ -z "$pdfcanon" ] || [ ! -x "$pdfcanon" ]; then
  echo "compare_with_qpdf.sh: pdfcanon not found (set PDFCANON)" >&2
  exit 2
fi
python=${PYTHON:-python3}
limit=${QK_CANON_TIMEOUT:-300}
jobs=${QK_CANON_JOBS:-4}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Writes the verdict on one file to result: a first line `<kind>` then the lines to print.
compare_one() {
  local file=$1 work=$2 name=$3 ours theirs where line password=()
  # An encrypted file's password, when it needs one, stands in <name>.password beside it.
  [ -f "${file%.*}.password" ] && password=(--password "$(cat "${file%.*}.password")")
  timeout "$limit" "$pdfcanon" "$file" "${password[@]}" "${graph[@]}" >"$work.ours" 2>"$work.ours.err"
  ours=$?
  timeout "$limit" "$python" "$here/qpdf_canon.py" "$file" "${password[@]}" "${graph[@]}" >"$work.qpdf" 2>"$work.qpdf.err"
  theirs=$?
  [ $ours -eq 124 ] && echo "timed out" >>"$work.ours.err"
  [ $theirs -eq 124 ] && echo "timed out" >>"$work.qpdf.err"
  {
    if [ $ours -ne 0 ] && [ $theirs -ne 0 ]; then
      echo both-fail
      echo "$name: both-fail"
    elif [ $ours -ne 0 ]; then
      echo we-fail
      echo "$name: we-fail: $(tail -n 1 "$work.ours.err" | cut -c1-300)"
    elif [ $theirs -ne 0 ]; then
      echo qpdf-fails
      echo "$name: qpdf-fails: $(tail -n 1 "$work.qpdf.err" | cut -c1-300)"
    elif cmp -s "$work.ours" "$work.qpdf"; then
      echo agree
      echo "$name: agree"
    else
      where=$(cmp "$work.ours" "$work.qpdf" 2>&1)
      line=$(printf '%s' "$where" | sed -n 's/.* line \([0-9]*\).*/\1/p')
      # At the end of the shorter side the first difference is the line after its last.
      case $where in *EOF*) line=$((line + 1)) ;; esac
      echo differ
      echo "$name: differ"
      echo "  ours: $(sed -n "${line}p" "$work.ours" | cut -c1-300)"
      echo "  qpdf: $(sed -n "${line}p" "$work.qpdf" | cut -c1-300)"
    fi
  } >"$work.result"
  rm -f "$work.ours" "$work.qpdf"
}

# The results print in the order of the names; the largest files start first, so that a large file does
# not end the run alone.
files=()
while IFS= read -r -d '' file; do files+=("$file"); done < <("$python" "$here/corpus_share.py" "${select[@]}" "$dir" | sort -z)
count=${#files[@]}
while IFS= read -r -d '' entry; do
  index=${entry#* }
  file=${files[$index]}
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  compare_one "$file" "$scratch/$(printf '%06d' $((index + 1)))" "${file#"$dir"/}" &
done < <(for i in "${!files[@]}"; do printf '%s %s\0' "$(stat -c %s "${files[$i]}")" "$i"; done | sort -z -k1,1nr -k2,2n)
wait

agree=0 wefail=0 differ=0 bad=0
for result in "$scratch"/*.result; do
  [ -e "$result" ] || continue
  kind=$(head -n 1 "$result")
  tail -n +2 "$result"
  case $kind in
    agree) agree=$((agree + 1)) ;;
    we-fail) wefail=$((wefail + 1)); bad=$((bad + 1)) ;;
    differ) differ=$((differ + 1)); bad=$((bad + 1)) ;;
    qpdf-fails) bad=$((bad + 1)) ;;
  esac
done
echo "agree $agree / files $count (we-fail $wefail, differ $differ)"
[ $bad -eq 0 ]
