#!/usr/bin/env bash
# The test over a corpus: compare_with_qpdf.sh, then the verdicts this corpus must have.
# Usage: compare_corpus.sh DIR          the generated corpus: every file agrees, except that the
#                                       `bad-` ones are refused (we-fail or both-fail) and those
#                                       generated_pdf_exceptions.txt lists have the verdict it gives
#        compare_corpus.sh --real DIR   collects the documentation packages' PDFs into DIR first; every
#                                       file agrees except those real_pdf_exceptions.txt lists, which
#                                       have the verdict it gives
#        compare_corpus.sh --real --collected DIR   the same with DIR already collected
# --share N[:BYTES] and --shard K/N before DIR compare part of the files (see corpus_share.py).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
expected=()
exceptions=$here/generated_pdf_exceptions.txt
if [ "${1:-}" = "--real" ]; then
  shift
  exceptions=$here/real_pdf_exceptions.txt
  if [ "${1:-}" = "--collected" ]; then
    shift
  else
    dir=${*: -1}
    rm -rf "$dir" && "$here/collect_real_pdfs.sh" "$dir" || exit 1
  fi
fi
while read -r name verdict _; do
  case $name in ''|'#'*) continue ;; esac
  expected+=("$name: $verdict")
done <"$exceptions"
out=$("$here/compare_with_qpdf.sh" "$@")
printf '%s\n' "$out"
failed=$(printf '%s\n' "$out" | grep -E '^[^ ]+\.pdf: ' | grep -vE '^[^ ]+\.pdf: agree$' |
         grep -vE '^bad-[^ ]+\.pdf: (we-fail|both-fail)' |
         while IFS= read -r verdict; do
           listed=0
           for e in "${expected[@]}"; do
             case $verdict in "$e"|"$e:"*) listed=1 ;; esac
           done
           [ $listed -eq 1 ] || printf '%s\n' "$verdict"
         done)
if [ -n "$failed" ]; then
  printf '%s\n' "$failed" | sed 's/^/unexpected: /'
  exit 1
fi
