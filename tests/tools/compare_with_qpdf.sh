#!/usr/bin/env bash
# Compares our reading of every PDF under a folder with qpdf's, in the canonical object form.
#
# Usage: compare_with_qpdf.sh [--graph] DIR
# Prints per file `agree`, `differ` (with the first differing line of each), `we-fail`, `qpdf-fails` or
# `both-fail`, then `agree A / files F (we-fail W, differ D)`. Exit 0 when every file agrees or both
# readers refuse it, 1 otherwise.
# PDFCANON names our tool (default: pdfcanon on PATH); QK_CANON_TIMEOUT bounds each run in seconds.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
graph=()
if [ "${1:-}" = "--graph" ]; then
  graph=(--graph)
  shift
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: compare_with_qpdf.sh [--graph] DIR" >&2
  exit 2
fi
dir=$1
pdfcanon=${PDFCANON:-$(command -v pdfcanon || true)}
if [ -z "$pdfcanon" ] || [ ! -x "$pdfcanon" ]; then
  echo "compare_with_qpdf.sh: pdfcanon not found (set PDFCANON)" >&2
  exit 2
fi
limit=${QK_CANON_TIMEOUT:-300}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

files=0 agree=0 wefail=0 differ=0 other=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  timeout "$limit" "$pdfcanon" "$file" "${graph[@]}" >"$scratch/ours" 2>"$scratch/ours.err"
  ours=$?
  timeout "$limit" python3 "$here/qpdf_canon.py" "$file" "${graph[@]}" >"$scratch/qpdf" 2>"$scratch/qpdf.err"
  theirs=$?
  name=${file#"$dir"/}
  if [ $ours -ne 0 ] && [ $theirs -ne 0 ]; then
    echo "$name: both-fail"
  elif [ $ours -ne 0 ]; then
    wefail=$((wefail + 1))
    [ $ours -eq 124 ] && echo "timed out" >>"$scratch/ours.err"
    echo "$name: we-fail: $(tail -n 1 "$scratch/ours.err" | cut -c1-300)"
  elif [ $theirs -ne 0 ]; then
    other=$((other + 1))
    echo "$name: qpdf-fails: $(tail -n 1 "$scratch/qpdf.err" | cut -c1-300)"
  elif cmp -s "$scratch/ours" "$scratch/qpdf"; then
    agree=$((agree + 1))
    echo "$name: agree"
  else
    differ=$((differ + 1))
    # The first line where the two differ, from each side (an empty side ran out of lines).
    where=$(cmp "$scratch/ours" "$scratch/qpdf" 2>&1)
    line=$(printf '%s' "$where" | sed -n 's/.*line \([0-9]*\).*/\1/p')
    # At the end of the shorter side the first difference is the line after its last.
    case $where in *EOF*) line=$((line + 1)) ;; esac
    echo "$name: differ"
    echo "  ours: $(sed -n "${line}p" "$scratch/ours" | cut -c1-300)"
    echo "  qpdf: $(sed -n "${line}p" "$scratch/qpdf" | cut -c1-300)"
  fi
done < <(find "$dir" -type f -iname '*.pdf' -print0 | sort -z)

echo "agree $agree / files $files (we-fail $wefail, differ $differ)"
[ $((wefail + differ + other)) -eq 0 ]
