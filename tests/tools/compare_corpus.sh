#!/usr/bin/env bash
# The test over a corpus: compare_with_qpdf.sh, then the verdicts this corpus must have.
# Usage: compare_corpus.sh DIR          the generated corpus: every file agrees, except that the
#                                       `bad-` ones are refused (we-fail or both-fail)
#        compare_corpus.sh --real DIR   collects the documentation packages' PDFs into DIR first; every
#                                       file agrees
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${1:-}" = "--real" ]; then
  rm -rf "$2" && "$here/collect_real_pdfs.sh" "$2" || exit 1
  shift
fi
out=$("$here/compare_with_qpdf.sh" "$1")
printf '%s\n' "$out"
failed=$(printf '%s\n' "$out" | grep -E '^[^ ]+\.pdf: ' | grep -vE '^[^ ]+\.pdf: agree$' |
         grep -vE '^bad-[^ ]+\.pdf: (we-fail|both-fail)')
if [ -n "$failed" ]; then
  printf 'unexpected: %s\n' "$failed"
  exit 1
fi
