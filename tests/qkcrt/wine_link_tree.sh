#!/bin/sh
# Wine has no Windows links of its own, but shows a Unix symbolic link to a folder as a reparse point.
# Builds a tree holding such a link, lets the Windows test delete the tree, then checks from this side
# that the folder the link points to was not entered.
set -eu
test_exe=$1
wine_run=$2
work=$(mktemp -d /tmp/qk_rt_link.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/outside" "$work/tree/sub"
echo keep > "$work/outside/precious.txt"
echo x > "$work/tree/sub/a.txt"
ln -s ../outside "$work/tree/link"
win_path=$(printf 'Z:%s' "$work" | tr '/' '\\')
QK_LINK_TREE="$win_path\\tree" QK_LINK_OUTSIDE="$win_path\\outside" \
  "$wine_run" "$test_exe" --gtest_filter='WineLink.*' --gtest_also_run_disabled_tests
test -f "$work/outside/precious.txt" || { echo "the link was followed"; exit 1; }
test ! -e "$work/tree/sub" || { echo "the tree was not deleted"; exit 1; }
echo "tree deleted, the folder behind the link intact"
