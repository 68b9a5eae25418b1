# Shared by the shell-level process tests: starts the fake homeserver and zelkova on free loopback
# ports, and cleans up after itself; also names the Debian archive that the tests which make a
# Debian 12 root take it from. Sourced, with $ZELKOVA and $FAKE_HS set.
set -euo pipefail
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log "$tmp"/*.out; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# Whether a TCP socket listens on the port: by ss, or where iproute2 is not installed (a minimal
# Debian, as scripts/demo meets it) by the kernel's tables in /proc.
listening() {  # <port>
  if command -v ss >/dev/null; then
    ss -Htln "sport = :$1" | grep -q .
  else
    # Each line: slot, local address:port (hex), remote address:port, state (0A: listening), ...
    local tables=() t
    for t in /proc/net/tcp /proc/net/tcp6; do
      [ -r "$t" ] && tables+=("$t")
    done
    awk -v port="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == port {
      found = 1 } END { exit !found }' "${tables[@]}"
  fi
}

# A port below the range the kernel hands out to outgoing connections, so that the other tests'
# connections never take it; nothing listens on it at the moment of the check.
free_port() {
  local low p
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  while :; do
    p=$(shuf -i 10000-$((low - 1)) -n 1)
    listening "$p" || { echo "$p"; return; }
  done
}

wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on port $1"
}

# Waits until the file holds a line matching the pattern (grep -E); up to $3 seconds.
wait_for_line() {
  local file=$1 pattern=$2 secs=${3:-30}
  for _ in $(seq 1 $((secs * 10))); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$pattern' in $file"
}

start_fake_homeserver() {  # sets hs_url
  "$FAKE_HS" >"$tmp/homeserver.out" 2>"$tmp/homeserver.log" &
  pids+=($!)
  wait_for_line "$tmp/homeserver.out" '^listening on 127\.0\.0\.1:[0-9]+$' 10
  hs_url="http://$(sed -n 's/^listening on //p' "$tmp/homeserver.out" | head -n 1)"
}

# [extra flags...]; sets zel_port and zel_pid. Retries when the port was taken meanwhile. Standard
# output goes to $zel_stdout when it is set, to $tmp/zelkova.out otherwise.
start_zelkova() {
  local try
  for try in 1 2 3 4 5; do
    zel_port=$(free_port)
    "$ZELKOVA" --user=@zelkova:fake.test --token=fake-access-token --homeserver="$hs_url" \
      --host=127.0.0.1 --port="$zel_port" "$@" >"${zel_stdout:-$tmp/zelkova.out}" \
      2>"$tmp/zelkova.log" &
    zel_pid=$!
    pids+=("$zel_pid")
    wait_for_line "$tmp/zelkova.log" ' ready$' 10
    for _ in $(seq 1 300); do
      (exec 3<>"/dev/tcp/127.0.0.1/$zel_port") 2>/dev/null && return 0
      grep -q 'address already in use' "$tmp/zelkova.log" && break
      sleep 0.1
    done
    wait "$zel_pid" 2>/dev/null || true
  done
  fail "zelkova did not come up"
}

# The first URI of an enabled "deb" source for the suite bookworm in the apt sources of the root
# (/ by default), one-line style (sources.list, sources.list.d/*.list) or deb822 style
# (sources.list.d/*.sources); either may be all there is. Without one it says on standard error
# what it read, and fails.
debian_mirror() {  # [root]
  local dir=${1:-}/etc/apt f found
  local one=() deb822=()
  for f in "$dir/sources.list" "$dir"/sources.list.d/*.list; do
    [ -f "$f" ] && one+=("$f")
  done
  for f in "$dir"/sources.list.d/*.sources; do
    [ -f "$f" ] && deb822+=("$f")
  done
  found=$(
    if [ ${#one[@]} -gt 0 ]; then
      awk '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == "bookworm") print $2 }' "${one[@]}"
    fi
    if [ ${#deb822[@]} -gt 0 ]; then
      awk 'BEGIN { RS = ""; FS = "\n" }
           { t = u = s = ""; on = 1
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^Types:/) t = " " substr($i, 7) " "
               if ($i ~ /^URIs:/) { split(substr($i, 6), w, " "); u = w[1] }
               if ($i ~ /^Suites:/) s = " " substr($i, 8) " "
               if ($i ~ /^Enabled: *no/) on = 0
             }
             gsub(/\t/, " ", t); gsub(/\t/, " ", s)
             if (on && t ~ / deb / && s ~ / bookworm / && u != "") print u }' "${deb822[@]}"
    fi
  )
  if [ -z "$found" ]; then
    if [ ${#one[@]} -eq 0 ] && [ ${#deb822[@]} -eq 0 ]; then
      echo "no apt sources: none of $dir/sources.list, $dir/sources.list.d/*.list or" \
        "$dir/sources.list.d/*.sources is there" >&2
    else
      local read=("${one[@]}" "${deb822[@]}")
      echo "no enabled \"deb\" source for the suite bookworm in ${read[*]}" >&2
    fi
    return 1
  fi
  sed -n 1p <<<"$found"
}
