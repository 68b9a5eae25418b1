#!/usr/bin/env bash
# scripts/install-deps against a stand-in Debian: dpkg-query, dpkg, apt-get, id, sudo, systemctl,
# deb-systemd-helper and update-rc.d come first on PATH and keep their state in a folder of this
# test. Checks which packages each purpose asks for, that no service can start while apt-get runs,
# that a policy-rc.d found in place is left as it was and one made for the install is gone after
# it, that only the services of the packages newly installed are disabled (without systemd, their
# System V start links too), and that without root or sudo it names what is missing and stops.
# Usage: install_deps_test.sh <scripts/install-deps>
set -euo pipefail
SCRIPT=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}

run_pkgs="build-essential ca-certificates cmake g++ git libboost-json1.81-dev libboost-url1.81-dev
  libboost1.81-dev libfmt-dev libkainjow-mustache-dev libsqlite3-0 libsqlite3-dev libssl-dev
  ninja-build pkg-config prometheus-cpp-dev zlib1g-dev"
test_pkgs="clang-14 clang-format-14 curl googletest iproute2 libbenchmark-dev libclang-rt-14-dev
  libgmock-dev libgtest-dev llvm-14 prometheus prometheus-alertmanager python3 systemd tinyproxy
  redis-server dpkg-dev lintian podman debootstrap"
bench_pkgs="curl iproute2 libbenchmark-dev linux-perf nginx-light redis-server wrk"
demo_pkgs="curl python3"
docs_pkgs="chromium fonts-noto-color-emoji"
sorted() { tr ' ' '\n' | grep . | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

# The stand-ins. $FAKE is the state: installed (one package a line), config-files (removed
# packages whose configuration stayed), files/<pkg> (what dpkg -L lists), deps/<pkg> (what
# installing <pkg> pulls in), calls (one line per call of a stand-in), and uids (the user that
# apt-get, systemctl and deb-systemd-helper ran as; sudo makes it 0).
mkdir -p "$tmp/bin"
cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/bin/bash
# Only the form install-deps uses: -W -f='${Package} ${Status}\n' over every known package.
if [ $# != 2 ] || [ "$1" != -W ] || [ "$2" != '-f=${Package} ${Status}\n' ]; then
  echo "dpkg-query $*: not stood in for" >&2
  exit 2
fi
sed 's/$/ install ok installed/' "$FAKE/installed"
sed 's/$/ deinstall ok config-files/' "$FAKE/config-files"
EOF
cat >"$tmp/bin/dpkg" <<'EOF'
#!/bin/bash
[ "$1" = -L ] && grep -qx "$2" "$FAKE/installed" || { echo "dpkg $*: not installed" >&2; exit 1; }
printf '/.\n/usr/share/doc/%s\n' "$2"
[ -f "$FAKE/files/$2" ] && cat "$FAKE/files/$2"
exit 0
EOF
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$FAKE/calls"
echo "apt-get ${FAKE_UID:-0}" >>"$FAKE/uids"
[ "$1" = install ] || exit 0
# What a service start would be told: invoke-rc.d asks policy-rc.d <service> <action>.
if [ -x "$ZEL_POLICY_RC_D" ]; then
  rc=0
  "$ZEL_POLICY_RC_D" prometheus start || rc=$?
  echo "policy-rc.d exits $rc" >>"$FAKE/calls"
else
  echo "policy-rc.d absent" >>"$FAKE/calls"
fi
n=0
for p in "$@"; do
  case $p in -*|install) continue ;; esac
  if [ -n "${FAKE_APT_FAIL_AFTER:-}" ] && [ "$n" -ge "$FAKE_APT_FAIL_AFTER" ]; then
    echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
    exit 100
  fi
  echo "$p" >>"$FAKE/installed"
  [ -f "$FAKE/deps/$p" ] && cat "$FAKE/deps/$p" >>"$FAKE/installed"
  sed -i '/^'"$p"'$/d' "$FAKE/config-files"
  n=$((n + 1))
done
exit 0
EOF
cat >"$tmp/bin/id" <<'EOF'
#!/bin/bash
[ "$1" = -u ] && echo "${FAKE_UID:-0}"
EOF
cat >"$tmp/bin/sudo" <<'EOF'
#!/bin/bash
echo "sudo $1" >>"$FAKE/calls"
FAKE_UID=0 exec "$@"
EOF
for c in systemctl deb-systemd-helper update-rc.d; do
  printf '#!/bin/bash\necho "%s $*" >>"$FAKE/calls"\necho "%s ${FAKE_UID:-0}" >>"$FAKE/uids"\n' \
    "$c" "$c" >"$tmp/bin/$c"
done
# Like the real one, deb-systemd-helper does nothing when no maintainer script of a package
# called it.
sed -i '2i [ -n "${DPKG_MAINTSCRIPT_PACKAGE:-}" ] || { echo "not called from dpkg" >&2; exit 0; }' \
  "$tmp/bin/deb-systemd-helper"
chmod +x "$tmp/bin"/*

# A fresh stand-in machine: FAKE, a fake root holding usr/sbin (for policy-rc.d) and, with
# "systemd", run/systemd/system. Units of the packages the cases install.
world() {  # [systemd]
  FAKE=$tmp/world.$name
  mkdir -p "$FAKE/files" "$FAKE/deps" "$FAKE/root/usr/sbin"
  printf '%s\n' bash coreutils >"$FAKE/installed"  # installed, and asked for by no purpose
  : >"$FAKE/config-files"
  : >"$FAKE/calls"
  [ "${1:-}" = systemd ] && mkdir -p "$FAKE/root/run/systemd/system"
  printf '%s\n' /lib/systemd/system/prometheus.service /etc/init.d/prometheus \
    >"$FAKE/files/prometheus"
  printf '%s\n' /etc/init.d /lib/systemd/system \
    /lib/systemd/system/prometheus-alertmanager.service /etc/init.d/prometheus-alertmanager \
    /usr/share/doc/prometheus-alertmanager/README.md >"$FAKE/files/prometheus-alertmanager"
  # nginx-light's service is in nginx-common, a dependency it pulls in.
  printf '%s\n' nginx nginx-common libnginx-mod-http-echo >"$FAKE/deps/nginx-light"
  printf '%s\n' /lib/systemd/system/nginx.service /etc/init.d/nginx >"$FAKE/files/nginx-common"
  # redis-server's service, and the template of its instances, which stays as it is.
  printf '%s\n' /lib/systemd/system/redis-server.service /lib/systemd/system/redis-server@.service \
    /etc/init.d/redis-server >"$FAKE/files/redis-server"
  # The init scripts' headers: the services start in the multi-user runlevels; procps, which
  # python3 pulls in, sets the machine up at boot (S), and its script stays enabled.
  mkdir -p "$FAKE/root/etc/init.d"
  for s in prometheus:'2 3 4 5' prometheus-alertmanager:'2 3 4 5' nginx:'2 3 4 5' \
    redis-server:'2 3 4 5' procps:S; do
    printf '#!/bin/sh\n### BEGIN INIT INFO\n# Default-Start:     %s\n' "${s#*:}" \
      >"$FAKE/root/etc/init.d/${s%%:*}"
  done
  echo procps >"$FAKE/deps/python3"
  echo /etc/init.d/procps >"$FAKE/files/procps"
  # systemd's own units stay as its package set them.
  printf '%s\n' /lib/systemd/system/systemd-networkd.service /etc/init.d/systemd-fake \
    >"$FAKE/files/systemd"
  # Only whole units directly in the unit folder count, services and the sockets and timers that
  # start them: no template, nothing in a subfolder, no other kind of unit.
  printf '%s\n' /lib/systemd/system/wrk@.service /lib/systemd/system/wrk.service.d/x.service \
    /usr/lib/systemd/system/wrk-idle.service /etc/systemd/system/wrk-local.service \
    /lib/systemd/system/wrk.socket /lib/systemd/system/wrk-idle.timer \
    /lib/systemd/system/wrk@.socket /lib/systemd/system/wrk.target /etc/init.d/wrk.d/x \
    >"$FAKE/files/wrk"
  POLICY=$FAKE/root/usr/sbin/policy-rc.d
}

install_deps() {  # [purposes...]; sets status. $bin_path replaces the PATH.
  status=0
  env PATH="${bin_path:-$tmp/bin:/usr/bin:/bin}" FAKE="$FAKE" ZEL_POLICY_RC_D="$POLICY" \
    ZEL_SYSTEMD_RUNTIME_DIR="$FAKE/root/run/systemd/system" ZEL_INIT_D="$FAKE/root/etc/init.d" \
    "$@" \
    >"$FAKE/out" 2>"$FAKE/err" || status=$?
}
asked_for() {  # the packages of the apt-get install call, sorted
  sed -n 's/^apt-get install -y -qq --no-install-recommends \(.*\) DEBIAN_FRONTEND=.*/\1/p' \
    "$FAKE/calls" | sorted
}
disabled() {  # the units and init scripts disabled, sorted, as "<tool> <unit or script>"
  { sed -n 's/^systemctl disable --quiet //p' "$FAKE/calls" | tr ' ' '\n' | sed 's/^/systemctl /'
    sed -n 's/^deb-systemd-helper disable /deb-systemd-helper /p' "$FAKE/calls"
    sed -n 's/^update-rc.d \(.*\) disable$/update-rc.d \1/p' "$FAKE/calls"; } |
    grep . | LC_ALL=C sort | tr '\n' ',' | sed 's/,$//'
}
listed() {  # [<tool> <name,...>]...: "<tool> <name>" for each name, comma-separated, sorted
  while [ $# -gt 1 ]; do
    tr ',' '\n' <<<"$2" | grep . | sed "s/^/$1 /" || true
    shift 2
  done | LC_ALL=C sort | tr '\n' ',' | sed 's/,$//'
}
expect_eq() {  # <what> <got> <want>
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
}
expect_held() {  # apt-get install ran once with service starts refused, and was told not to ask
  expect_eq "policy-rc.d during the install" "$(grep '^policy-rc.d' "$FAKE/calls")" \
    "policy-rc.d exits 101"
  grep -q '^apt-get install .* DEBIAN_FRONTEND=noninteractive$' "$FAKE/calls" ||
    fail "apt-get install ran without DEBIAN_FRONTEND=noninteractive"
  grep -q '^apt-get update -qq ' "$FAKE/calls" || fail "no apt-get update before the install"
}

# Which packages each purpose asks for, on a machine with none of them, and the services then
# disabled: without systemd running, the units through deb-systemd-helper and the System V start
# links of the init scripts through update-rc.d. Purposes: "-" for none, "+" between two. systemd,
# new with test, keeps its own units.
am=prometheus-alertmanager.service ng=nginx.service pr=prometheus.service rs=redis-server.service
wi=wrk-idle.service,wrk-idle.timer,wrk.socket
ps=prometheus,prometheus-alertmanager,redis-server
while read -r name purposes units scripts want; do
  world
  [ "$purposes" = - ] && purposes=""
  [ "$units" = - ] && units=""
  [ "$scripts" = - ] && scripts=""
  install_deps bash "$SCRIPT" ${purposes//+/ }
  expect_eq "exit status" "$status" 0
  expect_eq "packages" "$(asked_for)" "$(echo "$want" | sorted)"
  expect_held
  [ -e "$POLICY" ] && fail "the policy-rc.d made for the install is still there"
  expect_eq "disabled" "$(disabled)" "$(listed deb-systemd-helper "$units" update-rc.d "$scripts")"
done <<TABLE
default     -           -                -         $(echo $run_pkgs)
run         run         -                -         $(echo $run_pkgs)
demo        demo        -                -         $(echo $run_pkgs $demo_pkgs)
docs        docs        -                -         $(echo $run_pkgs $docs_pkgs)
test        test        $am,$pr,$rs      $ps       $(echo $run_pkgs $test_pkgs)
bench       bench       $ng,$rs,$wi      nginx,redis-server $(echo $run_pkgs $bench_pkgs)
test+bench  test+bench  $ng,$am,$pr,$rs,$wi nginx,$ps $(echo $run_pkgs $test_pkgs $bench_pkgs)
run+run     run+run     -                -         $(echo $run_pkgs)
demo+test   demo+test   $am,$pr,$rs      $ps       $(echo $run_pkgs $test_pkgs)
TABLE

name=unknown-purpose
world
install_deps bash "$SCRIPT" run tests
expect_eq "exit status" "$status" 2
[ -s "$FAKE/calls" ] && fail "an unknown purpose still called $(head -n 1 "$FAKE/calls")"

# Nothing missing: no apt-get, no policy, nothing disabled. Then a package removed with its
# configuration kept counts as missing.
name=all-present
world
echo $run_pkgs | tr ' ' '\n' >>"$FAKE/installed"
install_deps bash "$SCRIPT"
expect_eq "exit status" "$status" 0
expect_eq "calls" "$(cat "$FAKE/calls")" ""
[ -e "$POLICY" ] && fail "made a policy-rc.d with nothing to install"
name=config-files-only
sed -i '/^git$/d' "$FAKE/installed"
echo git >"$FAKE/config-files"
install_deps bash "$SCRIPT"
expect_eq "packages" "$(asked_for)" "git"

# Services: prometheus was installed before and keeps its service and its start links enabled;
# alertmanager, redis-server and the nginx-common that nginx-light pulls in are new, and theirs are
# disabled: with systemctl while systemd runs (which takes the start links along), with
# deb-systemd-helper and update-rc.d otherwise. Only whole .service units in the unit folders count, and only init
# scripts directly in /etc/init.d.
new_units=nginx.service,prometheus-alertmanager.service,redis-server.service,wrk-idle.service
new_units+=,wrk-idle.timer,wrk.socket
for init in systemd none; do
  name=services-$init
  world $init
  echo $run_pkgs prometheus | tr ' ' '\n' >>"$FAKE/installed"
  install_deps bash "$SCRIPT" test bench
  expect_eq "exit status" "$status" 0
  expect_eq "packages" "$(asked_for)" \
    "$(echo "$test_pkgs $bench_pkgs" | tr ' ' '\n' | grep -vx prometheus | sorted)"
  expect_held
  want=$(listed systemctl "$new_units")
  [ $init = none ] && want=$(listed deb-systemd-helper "$new_units" \
                                    update-rc.d nginx,prometheus-alertmanager,redis-server)
  expect_eq "disabled" "$(disabled)" "$want"
done

# A policy-rc.d that was there is the one apt-get runs under, and is left byte for byte, mode
# included, also when apt-get fails.
for apt in ok fails; do
  name=own-policy-$apt
  world
  printf '#!/bin/sh\n# the site'"'"'s own\nexit 101\n' >"$POLICY"
  chmod 0750 "$POLICY"
  cp -p "$POLICY" "$FAKE/policy.before"
  want_status=0 fail_after=""
  [ $apt = fails ] && want_status=100 fail_after=0
  install_deps env FAKE_APT_FAIL_AFTER="$fail_after" bash "$SCRIPT" test
  expect_eq "exit status" "$status" "$want_status"
  expect_held
  cmp -s "$POLICY" "$FAKE/policy.before" || fail "the policy-rc.d that was there changed"
  expect_eq "mode" "$(stat -c %a "$POLICY")" 750
done
# Even one that lets services start: that is the site's choice.
name=permissive-policy
world
printf '#!/bin/sh\nexit 0\n' >"$POLICY"
chmod +x "$POLICY"
install_deps bash "$SCRIPT" test
expect_eq "policy-rc.d during the install" "$(grep '^policy-rc.d' "$FAKE/calls")" \
  "policy-rc.d exits 0"
expect_eq "policy after" "$(cat "$POLICY")" "$(printf '#!/bin/sh\nexit 0')"

# apt-get fails part of the way: the policy made for it is gone, and the services of what it did
# install are disabled all the same.
name=apt-fails
world systemd
echo $run_pkgs $test_pkgs | tr ' ' '\n' | grep -vx -e prometheus -e prometheus-alertmanager \
  >>"$FAKE/installed"
install_deps env FAKE_APT_FAIL_AFTER=1 bash "$SCRIPT" test
expect_eq "exit status" "$status" 100
expect_eq "packages" "$(asked_for)" "prometheus prometheus-alertmanager"
expect_held
[ -e "$POLICY" ] && fail "the policy-rc.d made for the install outlived the failed apt-get"
expect_eq "disabled" "$(disabled)" "systemctl prometheus.service"

# Not root: apt-get, the policy and the disabling go through sudo, and nothing else runs as root.
while read -r init through users; do
  name=sudo-$init
  world $init
  install_deps env FAKE_UID=1000 bash "$SCRIPT" bench
  expect_eq "exit status" "$status" 0
  expect_held
  [ -e "$POLICY" ] && fail "the policy-rc.d made for the install is still there"
  expect_eq "run through sudo" "$(sed -n 's/^sudo //p' "$FAKE/calls" | sorted)" "${through//,/ }"
  expect_eq "users" "$(sort -u "$FAKE/uids" | tr '\n' ,)" "$users"
done <<TABLE
systemd  chmod,env,rm,sh,systemctl    apt-get 0,systemctl 0,
none     chmod,env,rm,sh,update-rc.d  apt-get 0,deb-systemd-helper 0,update-rc.d 0,
TABLE

# Neither root nor sudo (a fresh minimal Debian has no sudo): one line naming what is missing, and
# nothing tried. The stand-ins and the few tools it needs, without sudo, are all of its PATH.
name=no-sudo
world
mkdir -p "$tmp/no-sudo"
for t in "$tmp"/bin/*; do
  [ "${t##*/}" = sudo ] || ln -sf "$t" "$tmp/no-sudo/"
done
for t in bash sh env awk sed grep sort comm cat rm chmod; do
  ln -sf "$(command -v "$t")" "$tmp/no-sudo/"
done
echo $run_pkgs | tr ' ' '\n' | grep -vx -e git -e cmake >>"$FAKE/installed"
bin_path=$tmp/no-sudo install_deps env FAKE_UID=1000 bash "$SCRIPT" demo
expect_eq "exit status" "$status" 1
expect_eq "stderr" "$(cat "$FAKE/err")" \
  "install-deps: installing needs root or sudo; missing: cmake curl git python3"
expect_eq "calls" "$(cat "$FAKE/calls")" ""
[ -e "$POLICY" ] && fail "made a policy-rc.d without root or sudo"
# With nothing missing it needs neither.
echo cmake curl git python3 | tr ' ' '\n' >>"$FAKE/installed"
bin_path=$tmp/no-sudo install_deps env FAKE_UID=1000 bash "$SCRIPT" demo
expect_eq "exit status (nothing missing)" "$status" 0
expect_eq "stderr (nothing missing)" "$(cat "$FAKE/err")" ""

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install-deps: packages, held service starts and disabled services as expected"
