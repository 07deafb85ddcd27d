#!/usr/bin/env bash
# scripts/check-format on files of its own: it fails naming the misformatted
# ones only, and passes files laid out as .clang-format says.
#   check_format_test.sh PATH-TO-check-format
set -euo pipefail
check=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'int f() {\n    if (x) return 1;\n    return 2;\n}\n' >"$dir/good.cpp"
# Two spaces of indent and a padded call: LLVM's default, not this clone's layout.
printf 'int f() {\n  if (x) return 1;\n  return g( 2 );\n}\n' >"$dir/bad.cpp"
printf 'struct  S {int a;};\n' >"$dir/bad.h"

fail() { echo "check_format_test: $*" >&2; exit 1; }
"$check" "$dir/good.cpp" || fail "a well-formatted file was reported"
if out=$("$check" "$dir/good.cpp" "$dir/bad.cpp" "$dir/bad.h" 2>&1); then
  fail "misformatted files passed"
fi
grep -qF "$dir/bad.cpp" <<<"$out" || fail "bad.cpp not named in: $out"
grep -qF "$dir/bad.h" <<<"$out" || fail "bad.h not named in: $out"
if grep -qF "$dir/good.cpp" <<<"$out"; then fail "good.cpp named in: $out"; fi
