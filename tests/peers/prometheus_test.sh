#!/usr/bin/env bash
# A real Prometheus server scrapes zelkova; its query API must show zel_up 1 and the forward
# counts of the webhooks sent. Usage: prometheus_test.sh <zelkova> <zel_fake_homeserver>
ZELKOVA=$1 FAKE_HS=$2
source "$(dirname "$0")/../support/process_lib.sh"
command -v prometheus >/dev/null || { echo "prometheus is not installed" >&2; exit 77; }

start_fake_homeserver
start_zelkova

room='%21ops%3Afake.test'
body='{"orgId":1,"ruleId":7,"ruleName":"CPU","state":"alerting","message":"hot"}'
for _ in 1 2; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --data "$body" "http://127.0.0.1:$zel_port/api/v1/standard?roomId=$room")
  [ "$code" = 200 ] || fail "webhook answered $code"
done
code=$(curl -s -o /dev/null -w '%{http_code}' --data "$body" "http://127.0.0.1:$zel_port/api/v1/standard")
[ "$code" = 500 ] || fail "webhook without roomId answered $code"

prom_port=$(free_port)
cat >"$tmp/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: zelkova
    static_configs:
      - targets: ["127.0.0.1:$zel_port"]
YAML
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
wait_port "$prom_port"

# Prints the value of the first sample of an instant query, or nothing.
query() {
  curl -s --get --data-urlencode "query=$1" "http://127.0.0.1:$prom_port/api/v1/query" |
    grep -o '"value":\[[^]]*\]' | head -n 1 | sed 's/.*,"\(.*\)"\]/\1/' || true
}
expect() {  # <query> <value>
  local got=""
  for _ in $(seq 1 150); do
    got=$(query "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.2
  done
  fail "$1 is '$got', want '$2'"
}
expect 'zel_up{job="zelkova"}' 1
expect 'zel_forwards{job="zelkova",result="success"}' 2
expect 'zel_forwards{job="zelkova",result="fail"}' 1
expect 'zel_alerts{job="zelkova",state="alerting"}' 2
expect 'up{job="zelkova"}' 1
echo "prometheus scraped zelkova: zel_up 1, 2 successful and 1 failed forward"
