#!/usr/bin/env bash
# A newcomer's first steps on a stock Debian 12, as the README gives them: in a fresh
# `debootstrap --variant=minbase bookworm` root (no sudo, no compiler, no python3, no curl, no
# iproute2), the source tree copied in, and then as root, through chroot: scripts/demo, and
# scripts/run --version, each passing on its first try. Each runs in a mount and PID namespace
# of its own, with /proc and /dev mounted inside, so that nothing stays mounted when it ends.
# The minbase root is made once from the machine's apt sources (debian_mirror, as the image's test
# makes its base) and kept in <cache folder>, with the packages apt-get downloads; every run
# starts from a new copy of it, so that each installs and builds from nothing. The root has its
# apt sources in /etc/apt/sources.list only, and debian_mirror must find them there. It needs the
# network to that archive; without debootstrap, unshare, chroot or flock, or without root, it
# fails.
# ZEL_DEBIAN_MIRROR names the Debian archive for debootstrap; by default the one the machine's apt
# sources name for bookworm.
# Usage: newcomer_test.sh <source folder> <version> <cache folder>
SRC=$1 VERSION=$2 CACHE=$3
source "$(dirname "$0")/../support/process_lib.sh"
for tool in debootstrap unshare chroot flock mount; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps test)"
done
[ "$(id -u)" = 0 ] || fail "debootstrap, mount and chroot need root"

mkdir -p "$CACHE/archives/partial"
base=$CACHE/bookworm-minbase
root=$CACHE/root.$$
# Mounts are made in namespaces of their own only; should one be seen here all the same, the root
# is not removed, for rm must never reach into the machine's /dev.
cleanup_root() {
  if grep -qF " $root/" /proc/self/mountinfo; then
    echo "FAIL: $root still has mounts; left in place" >&2
    return
  fi
  rm -rf "$root"
}
trap 'cleanup_root; cleanup' EXIT

# The base, once: made beside its final name and renamed when whole, one test at a time.
exec 9>"$CACHE/lock"
flock 9
if [ ! -d "$base" ]; then
  mirror=${ZEL_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ]; then
    # debian_mirror (process_lib.sh) says which sources it read.
    mirror=$(debian_mirror) || fail "no bookworm archive in the apt sources; set ZEL_DEBIAN_MIRROR"
  fi
  started=$SECONDS
  rm -rf "$base.new"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    fail "debootstrap from $mirror failed"
  echo "$mirror" >"$base.new/.zelkova-mirror"
  mv "$base.new" "$base"
  echo "made the minbase root from $mirror in $((SECONDS - started)) s"
fi
flock -u 9
mirror=$(cat "$base/.zelkova-mirror")

started=$SECONDS
cp -a "$base" "$root"
rm "$root/.zelkova-mirror"
# The machine's name service, as a newcomer's machine has its own.
for f in /etc/resolv.conf /etc/hosts; do
  [ -f "$f" ] && cp -L "$f" "$root$f"
done

# The root names its archive in /etc/apt/sources.list alone, as debootstrap writes it.
compgen -G "$root/etc/apt/sources.list.d/*" >/dev/null &&
  fail "the minbase root has sources in sources.list.d: $(ls "$root/etc/apt/sources.list.d")"
got=$(debian_mirror "$root" 2>"$tmp/mirror.log") ||
  fail "debian_mirror found no archive in the root's sources.list: $(cat "$tmp/mirror.log")"
[ "$got" = "$mirror" ] || fail "debian_mirror read '$got' in the root's sources.list, not '$mirror'"

# What a newcomer has at first: none of what the scripts install.
for cmd in sudo g++ cmake python3 curl ss; do
  if chroot "$root" /bin/sh -c "command -v $cmd" >/dev/null; then
    fail "the minbase root has $cmd"
  fi
done

# The source tree as a clone has it: the files git knows or would add, and the repository, no
# build folders.
mkdir -p "$root/root/zelkova"
if [ "$(git -C "$SRC" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$SRC" && pwd -P)" ]; then
  git -C "$SRC" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$SRC/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$SRC" --null -T - -c | tar -C "$root/root/zelkova" -x
  tar -C "$SRC" -c .git | tar -C "$root/root/zelkova" -x
  commit=$(git -C "$root/root/zelkova" rev-parse HEAD)
else
  tar -C "$SRC" --exclude='./build*' --exclude=./.cache -c . | tar -C "$root/root/zelkova" -x
  commit=""
fi
echo "a fresh minbase root with the source tree in $((SECONDS - started)) s"

in_root() {  # <name> <command>: run by bash in /root/zelkova as root's login would; <name>.out/.log
  local name=$1
  shift
  # The namespaces end with the command, and so do its mounts and every process it left.
  unshare --mount --pid --fork --kill-child -- bash -c '
    set -e
    root=$1 archives=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
      TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd /root/zelkova && $*"' \
    _ "$root" "$CACHE/archives" "$@" </dev/null >"$tmp/$name.out" 2>"$tmp/$name.log"
}

started=$SECONDS
in_root demo scripts/demo || fail "scripts/demo failed on its first try"
demo_s=$((SECONDS - started))
out=$tmp/demo.out
for route in standard unified unified; do
  grep -qFx "  POST /api/v1/$route?roomId=%21ops%3Afake.test -> 200" "$out" ||
    fail "the demo's $route webhook was not answered 200"
done
[ "$(grep -c '^  POST ' "$out")" = 3 ] || fail "the demo did not post three webhooks"
grep -qx '== Matrix events the homeserver received' "$out" || fail "the demo shows no events"
grep -q '^-- event 3 of 3 ' "$out" || fail "the homeserver did not receive three events"
grep -qF 'reply to $ev2 (event 2 above) [m.reference]' "$out" ||
  fail "the resolution is not a reply to the unified alert's event"
grep -qx "== zelkova's log" "$out" || fail "the demo shows no log"
# Only the demo's share was installed: not the tests' packages.
for pkg in libgtest-dev clang-14 prometheus podman; do
  if chroot "$root" dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' installed$'; then
    fail "the demo installed $pkg, of the tests' share"
  fi
done

started=$SECONDS
in_root version scripts/run --version || fail "scripts/run --version failed on its first try"
version_s=$((SECONDS - started))
[ "$(sed -n 1p "$tmp/version.out")" = "$VERSION" ] ||
  fail "scripts/run --version printed: $(cat "$tmp/version.out")"
if [ -n "$commit" ]; then
  # The block's lines after the first end in CR LF.
  tr -d '\r' <"$tmp/version.out" | grep -qx "    commit hash: ${commit:0:12}" ||
    fail "the version block names another commit than ${commit:0:12}: $(cat "$tmp/version.out")"
fi

echo "on a fresh Debian 12 minbase: scripts/demo in $demo_s s, then scripts/run --version in" \
  "$version_s s, each on its first try"
