#!/usr/bin/env bash
# The Debian package as CPack makes it from this build: its name, control fields and files, its
# Depends against the libraries the binary really loads, lintian's verdict, the binary unpacked
# with dpkg -x, and what the maintainer scripts do on install, removal and purge.
# Usage: deb_test.sh <build folder> <version>
# (No pipe here ends its reader early: with pipefail the writer's SIGPIPE would fail the test.)
set -euo pipefail
build=$1 version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps test)"
done

arch=$(dpkg --print-architecture)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$tmp/cpack.log")"
debs=$(cd "$tmp/out" && ls -- *.deb)
[ "$debs" = "zelkova_${version}_$arch.deb" ] || fail "cpack made '$debs'"
deb=$tmp/out/$debs

field() { dpkg-deb -f "$deb" "$1"; }
for pair in "Package=zelkova" "Version=$version" "Architecture=$arch" "Section=net" \
            "Priority=optional"; do
  [ "$(field "${pair%%=*}")" = "${pair#*=}" ] ||
    fail "${pair%%=*} is '$(field "${pair%%=*}")', want '${pair#*=}'"
done
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description | sed 1d)" ] || fail "the description has no extended part"

# Every file with its mode and owner; nothing else, no folder of the build machine.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort >"$tmp/files"
LC_ALL=C sort >"$tmp/files.want" <<'FILES'
-rw------- root/root ./etc/zelkova/zelkova.env
-rw-r--r-- root/root ./lib/systemd/system/zelkova.service
-rwxr-xr-x root/root ./usr/bin/zelkova
-rw-r--r-- root/root ./usr/share/doc/zelkova/README.md
-rw-r--r-- root/root ./usr/share/doc/zelkova/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zelkova/copyright
-rw-r--r-- root/root ./usr/share/doc/zelkova/examples/zelkova-rules.yml
-rw-r--r-- root/root ./usr/share/doc/zelkova/examples/zelkova.env
-rw-r--r-- root/root ./usr/share/lintian/overrides/zelkova
FILES
diff -u "$tmp/files.want" "$tmp/files" >&2 || fail "the package's files differ"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' | grep . &&
  fail "folders not root's 0755"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vx "./" | LC_ALL=C sort | tr '\n' ' ' \
  >"$tmp/control"
[ "$(cat "$tmp/control")" = "./conffiles ./control ./md5sums ./postinst ./postrm ./prerm " ] ||
  fail "control members: $(cat "$tmp/control")"
dpkg-deb -e "$deb" "$tmp/DEBIAN"
[ "$(cat "$tmp/DEBIAN/conffiles")" = /etc/zelkova/zelkova.env ] ||
  fail "conffiles: $(cat "$tmp/DEBIAN/conffiles")"

# Unpacked: the binary runs, its version block and User-Agent carry the package's version, the
# unit starts it where the package puts it, and the settings are the example's.
dpkg -x "$deb" "$tmp/root"
out=$("$tmp/root/usr/bin/zelkova" --version) || fail "the unpacked zelkova --version failed"
[ "$(head -n 1 <<<"$out")" = "$version" ] || fail "the version block says $(head -n 1 <<<"$out")"
grep -qaF "zelkova/$version" "$tmp/root/usr/bin/zelkova" ||
  fail "the binary's User-Agent is not zelkova/$version"
unit=$tmp/root/lib/systemd/system/zelkova.service
for want in '^ExecStart=/usr/bin/zelkova$' '^KillSignal=SIGINT$' '^DynamicUser=yes$' \
            '^EnvironmentFile=/etc/zelkova/zelkova.env$' '^ProtectSystem=strict$'; do
  grep -qE "$want" "$unit" || fail "the packaged unit lacks $want"
done
[ "$(grep -c . "$unit")" = "$(grep -c . "$build/dist/zelkova.service")" ] ||
  fail "the packaged unit is not the hardened unit of dist/"
cmp -s "$tmp/root/etc/zelkova/zelkova.env" "$tmp/root/usr/share/doc/zelkova/examples/zelkova.env" ||
  fail "/etc/zelkova/zelkova.env is not the example"
entry=$(zcat "$tmp/root/usr/share/doc/zelkova/changelog.gz" | sed -n 1p)
[[ $entry == "zelkova ($version) "* ]] || fail "the changelog's entry is $entry"

# Depends names the package of every library the binary needs, as this machine has them.
depends=$(field Depends)
for lib in $(objdump -p "$tmp/root/usr/bin/zelkova" | awk '$1 == "NEEDED" { print $2 }'); do
  path=$(ldconfig -p | awk -v lib="$lib" '$1 == lib && !n++ { print $NF }')
  [ -n "$path" ] || fail "no $lib on this machine"
  pkg=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null) ||
    fail "no package holds $path"
  pkg=${pkg%%:*}
  [[ ", $depends," == *", $pkg "* ]] || fail "Depends lacks $pkg (for $lib): $depends"
done

# lintian: no error, warning or info left; what the package overrides is explained beside the
# overrides (dist/deb/lintian-overrides).
lintian --fail-on error,warning,info --display-info "$deb" >"$tmp/lintian.out" 2>&1 ||
  fail "lintian: $(cat "$tmp/lintian.out")"
grep -v '^running with root privileges' "$tmp/lintian.out" | grep . &&
  fail "lintian has tags left"

# Maintainer scripts, with stand-ins for the tools that enable, start and stop services.
mkdir -p "$tmp/bin"
for c in systemctl deb-systemd-helper deb-systemd-invoke invoke-rc.d; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$c" "$tmp/calls" >"$tmp/bin/$c"
done
chmod +x "$tmp/bin"/*
script() {  # <name> <args...>: runs a maintainer script as dpkg would, with the stand-ins first
  local name=$1
  shift
  : >"$tmp/calls"
  env PATH="$tmp/bin:$PATH" DPKG_MAINTSCRIPT_PACKAGE=zelkova sh -e "$tmp/DEBIAN/$name" "$@" \
    >"$tmp/script.out" 2>&1 || fail "$name $* failed: $(cat "$tmp/script.out")"
}
# Installed: nothing enabled or started, and the administrator told what to do; an upgrade is
# quiet.
script postinst configure ""
[ ! -s "$tmp/calls" ] || fail "postinst configure called $(cat "$tmp/calls")"
grep -qF /etc/zelkova/zelkova.env "$tmp/script.out" || fail "postinst names no settings file"
grep -qF 'systemctl enable --now zelkova' "$tmp/script.out" ||
  fail "postinst: $(cat "$tmp/script.out")"
script postinst configure 0.0.1
[ ! -s "$tmp/calls" ] && [ ! -s "$tmp/script.out" ] || fail "the upgrade's postinst did something"
# Removed while systemd runs (a /run of its own in a mount namespace): stopped; upgraded: not.
if unshare --mount true 2>/dev/null; then
  for action in remove upgrade; do
    : >"$tmp/calls"
    unshare --mount sh -ec 'mount -t tmpfs zelkova-test /run; mkdir -p /run/systemd/system
      exec env PATH="$1:$PATH" sh -e "$2" "$3" 0.1.0' sh "$tmp/bin" "$tmp/DEBIAN/prerm" "$action" ||
      fail "prerm $action failed"
    want=""
    [ "$action" = remove ] && want="deb-systemd-invoke stop zelkova.service"
    [ "$(cat "$tmp/calls")" = "$want" ] || fail "prerm $action called '$(cat "$tmp/calls")'"
  done
else
  fail "unshare --mount cannot run here, so prerm's stop is not checked"
fi
# Removed, the settings stay; purged, they go, and so does the link of systemctl enable.
mkdir -p "$tmp/root/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/zelkova.service "$tmp/root/etc/systemd/system/multi-user.target.wants/"
DPKG_ROOT=$tmp/root script postrm remove
[ -f "$tmp/root/etc/zelkova/zelkova.env" ] || fail "postrm remove dropped the settings"
DPKG_ROOT=$tmp/root script postrm purge
[ ! -e "$tmp/root/etc/zelkova" ] || fail "postrm purge left /etc/zelkova"
[ ! -L "$tmp/root/etc/systemd/system/multi-user.target.wants/zelkova.service" ] ||
  fail "postrm purge left the unit's link"
[ ! -s "$tmp/calls" ] || fail "postrm called $(cat "$tmp/calls")"

echo "$debs: $(stat -c %s "$deb") bytes, lintian clean, Depends: $depends"
