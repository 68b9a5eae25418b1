#!/usr/bin/env bash
# scripts/check-layering over small trees of its own: the project's own tree passes, and an
# include that runs back up a layer, or a package the layering does not know, fails it.
# Usage: check_layering_test.sh <check-layering> <the project's src>
set -uo pipefail
check=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

python3 "$check" "$src" || fail "the project's own tree breaks its layering"

package() {  # <tree> <package> [file with its content...]
  local tree=$1 pkg=$2
  mkdir -p "$tree/$pkg" && touch "$tree/$pkg/CMakeLists.txt"
}
tree=$tmp/up
package "$tree" base
package "$tree" formatter
package "$tree" matrix
echo '#include "base/text.h"' >"$tree/formatter/fine.cpp"
python3 "$check" "$tree" 2>"$tmp/out" || fail "an allowed include was refused: $(cat "$tmp/out")"
echo '#include "matrix/matrix.h"' >"$tree/formatter/up.cpp"
python3 "$check" "$tree" 2>"$tmp/out" && fail "an include back up a layer passed"
grep -q 'formatter/up.cpp:1: formatter may not include matrix/matrix.h' "$tmp/out" ||
  fail "the refusal does not name the file and line: $(cat "$tmp/out")"

tree=$tmp/unknown
package "$tree" base
package "$tree" gadget
python3 "$check" "$tree" 2>"$tmp/out" && fail "an unknown package passed"
grep -q 'gadget: a package the layering does not know' "$tmp/out" || fail "$(cat "$tmp/out")"
echo "the layering check passes the tree and refuses what breaks it"
