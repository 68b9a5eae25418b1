#!/usr/bin/env bash
# Payload logging into a pipe whose reader has gone: the webhook is still delivered and answered,
# and zelkova keeps running (the failed write is ignored, it does not end the process).
# Usage: closed_stdout_test.sh <zelkova> <zel_fake_homeserver>
ZELKOVA=$1 FAKE_HS=$2
source "$(dirname "$0")/../support/process_lib.sh"

start_fake_homeserver
mkfifo "$tmp/stdout"
# The reader holds the pipe open until zelkova has opened it too, then goes away; every later
# write to it fails with EPIPE.
(exec 3<"$tmp/stdout"; sleep 0.3) &
reader=$!
zel_stdout=$tmp/stdout start_zelkova --logPayload
wait "$reader"

body='{"orgId":1,"ruleId":7,"ruleName":"CPU","state":"alerting"}'
for i in 1 2; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --data "$body" \
    "http://127.0.0.1:$zel_port/api/v1/standard?roomId=%21ops%3Afake.test") || true
  [ "$code" = 200 ] || fail "webhook $i answered '$code'"
done
kill -0 "$zel_pid" 2>/dev/null || fail "zelkova ended"
[ "$(grep -c '"room":"!ops:fake.test"' "$tmp/homeserver.out")" = 2 ] || fail "the homeserver did not get both messages"
kill -INT "$zel_pid"
wait "$zel_pid" || fail "zelkova exited with $?"
grep -q ' done$' "$tmp/zelkova.log" || fail "no done line"
echo "payload logging into a closed pipe left zelkova running"
