#!/usr/bin/env bash
# debian_mirror (tests/support/process_lib.sh), which names the Debian archive that the image's and
# the newcomer's tests debootstrap from, against roots that hold only some of the apt source
# files: one-line sources.list alone (debootstrap, a classic install), deb822 *.sources alone
# (Debian 12's images), both, neither; and what it says when no bookworm archive is named.
# Usage: debian_mirror_test.sh
source "$(dirname "$0")/../support/process_lib.sh"
failures=0
bad() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}
check() {  # <expected mirror, or "-" for none> <expected line on stderr>, for the root $name
  local got status=0
  got=$(debian_mirror "$tmp/$name" 2>"$tmp/$name.err") || status=$?
  if [ "$1" = - ]; then
    [ "$status" != 0 ] || bad "found '$got', want none"
  else
    [ "$status" = 0 ] && [ "$got" = "$1" ] || bad "got '$got' (status $status), want '$1'"
  fi
  [ "$(cat "$tmp/$name.err")" = "$2" ] || bad "stderr '$(cat "$tmp/$name.err")', want '$2'"
}
src() {  # <name> <file under etc/apt/> <text>
  mkdir -p "$(dirname "$tmp/$1/etc/apt/$2")"
  printf '%s\n' "$3" >"$tmp/$1/etc/apt/$2"
}

src list-only sources.list 'deb http://mirror.test/debian bookworm main'
src list-options sources.list '# deb http://commented.test/debian bookworm main
deb-src http://src.test/debian bookworm main
deb http://old.test/debian bullseye main
deb [arch=amd64 signed-by=/k.gpg] http://opts.test/debian bookworm main contrib'
src list-d sources.list.d/extra.list 'deb http://extra.test/debian bookworm main'
# A paragraph ends at the end of its file, so the next file's first one is not part of it.
src deb822-only sources.list.d/a.sources 'Types: deb
URIs: http://old.test/debian
Suites: bullseye'
src deb822-only sources.list.d/debian.sources 'Types: deb deb-src
URIs: http://deb822.test/debian http://second.test/debian
Suites: bookworm bookworm-updates
Components: main'
src deb822-disabled sources.list.d/debian.sources 'Types: deb
URIs: http://off.test/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://src.test/debian
Suites: bookworm'
src both sources.list 'deb http://list.test/debian bookworm main'
src both sources.list.d/debian.sources 'Types: deb
URIs: http://deb822.test/debian
Suites: bookworm'
mkdir -p "$tmp/none/etc/apt/sources.list.d"

d=$tmp/deb822-disabled/etc/apt
n=$tmp/none/etc/apt
while read -r name want; do
  err=""
  case $name in
    deb822-disabled)
      err="no enabled \"deb\" source for the suite bookworm in $d/sources.list.d/debian.sources" ;;
    none)
      err="no apt sources: none of $n/sources.list, $n/sources.list.d/*.list or"
      err+=" $n/sources.list.d/*.sources is there" ;;
  esac
  check "$want" "$err"
done <<'TABLE'
list-only        http://mirror.test/debian
list-options     http://opts.test/debian
list-d           http://extra.test/debian
deb822-only      http://deb822.test/debian
both             http://list.test/debian
deb822-disabled  -
none             -
TABLE

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "debian_mirror: the bookworm archive from whichever apt sources are there"
