#!/usr/bin/env bash
# A real Alertmanager posts its webhook to zelkova's unified route; the fake homeserver must
# receive the alert message and then the resolution. The receiver is the one in
# dist/alertmanager/alertmanager.yml, pointed at this test's ports.
# Usage: alertmanager_test.sh <zelkova> <zel_fake_homeserver> <dist/alertmanager/alertmanager.yml>
ZELKOVA=$1 FAKE_HS=$2 EXAMPLE=$3
source "$(dirname "$0")/../support/process_lib.sh"
command -v prometheus-alertmanager >/dev/null || { echo "alertmanager is not installed" >&2; exit 77; }

start_fake_homeserver
start_zelkova --auth.scheme=bearer --auth.credentials=change-me

am_port=$(free_port)
sed -e "s#http://127.0.0.1:6000/#http://127.0.0.1:$zel_port/#" \
    -e "s#%21abcdefghijklmnop%3Aexample.org#%21ops%3Afake.test#" \
    -e "s#group_wait: .*#group_wait: 0s#" -e "s#group_interval: .*#group_interval: 1s#" \
    "$EXAMPLE" >"$tmp/alertmanager.yml"
grep -q "127.0.0.1:$zel_port/api/v1/unified?roomId=%21ops%3Afake.test" "$tmp/alertmanager.yml" ||
  fail "the example receiver did not take the test's address"
prometheus-alertmanager --config.file="$tmp/alertmanager.yml" --storage.path="$tmp/am" \
  --web.listen-address="127.0.0.1:$am_port" --cluster.listen-address= >"$tmp/alertmanager.log" 2>&1 &
pids+=($!)
wait_port "$am_port"

post_alert() {  # <endsAt or empty>
  local ends=""
  [ -n "$1" ] && ends=",\"endsAt\":\"$1\""
  curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "[{\"labels\":{\"alertname\":\"DiskFull\",\"instance\":\"db1\"},\"annotations\":{\"summary\":\"disk is full on db1\"}$ends}]" \
    "http://127.0.0.1:$am_port/api/v2/alerts"
}
[ "$(post_alert "")" = 200 ] || fail "alertmanager refused the alert"
wait_for_line "$tmp/homeserver.out" '"room":"!ops:fake.test".*ALERT.*DiskFull.*disk is full on db1' 30

[ "$(post_alert "$(date -u -d '-1 second' +%Y-%m-%dT%H:%M:%SZ)")" = 200 ] || fail "alertmanager refused the resolution"
wait_for_line "$tmp/homeserver.out" '"room":"!ops:fake.test".*RESOLVED.*DiskFull' 30
grep -q 'unauthorised request' "$tmp/zelkova.log" && fail "zelkova refused alertmanager's bearer token"
echo "alertmanager delivered the alert and its resolution through zelkova"
