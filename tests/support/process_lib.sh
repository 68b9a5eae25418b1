# Shared by the shell-level process tests: starts the fake homeserver and zelkova on free loopback
# ports, and cleans up after itself. Sourced, with $ZELKOVA and $FAKE_HS set.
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

# A port below the range the kernel hands out to outgoing connections, so that the other tests'
# connections never take it; nothing listens on it at the moment of the check.
free_port() {
  local low p
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  while :; do
    p=$(shuf -i 10000-$((low - 1)) -n 1)
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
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
