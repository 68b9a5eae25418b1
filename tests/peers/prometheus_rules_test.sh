#!/usr/bin/env bash
# The alerting rules of dist/prometheus/zelkova-rules.yml: promtool accepts them, they fire on the
# series of a table and stay quiet on the others, one outage raises exactly one of ZelkovaDown and
# ZelkovaAbsent, and a real Prometheus that loads them and scrapes a real zelkova raises
# ZelkovaForwardsFailing once a webhook fails and only ZelkovaDown once zelkova stops.
# Usage: prometheus_rules_test.sh <zelkova> <zel_fake_homeserver> <dist/prometheus/zelkova-rules.yml>
ZELKOVA=$1 FAKE_HS=$2 RULES=$3
source "$(dirname "$0")/../support/process_lib.sh"
command -v promtool >/dev/null || { echo "promtool is not installed (Debian's prometheus package)" >&2; exit 77; }

promtool check rules "$RULES" >"$tmp/check.log" 2>&1 || fail "promtool check rules: $(cat "$tmp/check.log")"

# Instance a fails once at minute 3; b never fails; c fails twice and then restarts (its counter
# falls back to 0), which is no failure; d stops answering scrapes at minute 2.
cat >"$tmp/rules_test.yml" <<YAML
rule_files:
  - $RULES
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'zel_forwards{job="zelkova",instance="a:6000",result="fail"}'
        values: '0 0 0 1x20'
      - series: 'zel_forwards{job="zelkova",instance="b:6000",result="fail"}'
        values: '0x23'
      - series: 'zel_forwards{job="zelkova",instance="c:6000",result="fail"}'
        values: '2x12 0x10'
      - series: 'up{job="zelkova",instance="a:6000"}'
        values: '1x23'
      - series: 'up{job="zelkova",instance="d:6000"}'
        values: '1 1 0x21'
      - series: 'zel_up{job="zelkova",instance="a:6000"}'
        values: '1x23'
    alert_rule_test:
      - eval_time: 2m
        alertname: ZelkovaForwardsFailing
        exp_alerts: []
      - eval_time: 5m
        alertname: ZelkovaForwardsFailing
        exp_alerts:
          - exp_labels: {severity: warning, job: zelkova, instance: "a:6000", result: fail}
            exp_annotations:
              summary: "zelkova on a:6000 failed to forward webhooks in the last 10 minutes"
              description: "Its log names the reason of every failure, one line each."
      - eval_time: 20m
        alertname: ZelkovaForwardsFailing
        exp_alerts: []
      - eval_time: 5m
        alertname: ZelkovaDown
        exp_alerts: []
      - eval_time: 8m
        alertname: ZelkovaDown
        exp_alerts:
          - exp_labels: {severity: critical, job: zelkova, instance: "d:6000"}
            exp_annotations:
              summary: "Prometheus cannot scrape zelkova on d:6000"
      - eval_time: 20m
        alertname: ZelkovaAbsent
        exp_alerts: []
  # No zelkova job at all (gone from the scrape configuration), and a job whose one target answers
  # but is not zelkova: no zel_up, no target down.
  - interval: 1m
    input_series:
      - series: 'up{job="other",instance="a:9100"}'
        values: '1x15'
    alert_rule_test:
      - eval_time: 5m
        alertname: ZelkovaAbsent
        exp_alerts: []
      - eval_time: 11m
        alertname: ZelkovaAbsent
        exp_alerts:
          - exp_labels: {severity: critical, job: zelkova}
            exp_annotations:
              summary: "no zelkova reports zel_up to Prometheus"
  - interval: 1m
    input_series:
      - series: 'up{job="zelkova",instance="e:6000"}'
        values: '1x15'
    alert_rule_test:
      - eval_time: 11m
        alertname: ZelkovaAbsent
        exp_alerts:
          - exp_labels: {severity: critical, job: zelkova}
            exp_annotations:
              summary: "no zelkova reports zel_up to Prometheus"
      - eval_time: 11m
        alertname: ZelkovaDown
        exp_alerts: []
  # One outage: the only zelkova stops at minute 2, its scrapes fail from then on and its zel_up
  # goes stale with them. ZelkovaDown fires, and ZelkovaAbsent never does.
  - interval: 1m
    input_series:
      - series: 'up{job="zelkova",instance="a:6000"}'
        values: '1 1 0x40'
      - series: 'zel_up{job="zelkova",instance="a:6000"}'
        values: '1 1 stale'
    alert_rule_test:
$(for t in 4 8 13 20 40; do
    for alert in ZelkovaDown ZelkovaAbsent; do
      echo "      - eval_time: ${t}m"
      echo "        alertname: $alert"
      if [ "$alert" = ZelkovaDown ] && [ "$t" -ge 8 ]; then
        echo "        exp_alerts:"
        echo "          - exp_labels: {severity: critical, job: zelkova, instance: \"a:6000\"}"
        echo "            exp_annotations:"
        echo "              summary: \"Prometheus cannot scrape zelkova on a:6000\""
      else
        echo "        exp_alerts: []"
      fi
    done
  done)
YAML
promtool test rules "$tmp/rules_test.yml" >"$tmp/unit.log" 2>&1 || fail "promtool test rules: $(cat "$tmp/unit.log")"

start_fake_homeserver
start_zelkova

prom_port=$(free_port)
cat >"$tmp/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $RULES
scrape_configs:
  - job_name: zelkova
    static_configs:
      - targets: ["127.0.0.1:$zel_port"]
YAML
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
wait_port "$prom_port"

api() { curl -s --get "http://127.0.0.1:$prom_port/api/v1/$1" "${@:2}"; }
has_result() { api query --data-urlencode "query=$1" | grep -q '"result":\[{'; }
eventually() {  # <description> <command...>: runs the command until it succeeds, up to 30 s
  local what=$1
  shift
  for _ in $(seq 1 150); do
    "$@" && return 0
    sleep 0.2
  done
  fail "$what"
}
rules_ok() { [ "$(api rules | grep -o '"health":"ok"' | wc -l)" = 3 ]; }

eventually "prometheus did not load the 3 rules as healthy" rules_ok
# The failure must come after a scrape of the count at 0: increase() needs the step.
eventually "prometheus never scraped zel_forwards{result=\"fail\"} 0" \
  has_result 'zel_forwards{job="zelkova",result="fail"} == 0'
# ZelkovaAbsent may be pending from before the first scrape; that is what its "for" is for.
! has_result 'ALERTS{alertstate="firing"}' ||
  fail "alerts fire before any failure: $(api query --data-urlencode query=ALERTS)"

code=$(curl -s -o /dev/null -w '%{http_code}' --data '{}' "http://127.0.0.1:$zel_port/api/v1/unified")
[ "$code" = 500 ] || fail "webhook without roomId answered $code"
eventually "ZelkovaForwardsFailing did not fire after a failed webhook" \
  has_result 'ALERTS{alertname="ZelkovaForwardsFailing",alertstate="firing",job="zelkova"}'
! has_result 'ALERTS{alertname!="ZelkovaForwardsFailing",alertstate="firing"}' ||
  fail "other alerts fire: $(api query --data-urlencode query=ALERTS)"
# zelkova stops: its scrapes fail and its zel_up goes stale at once. Three evaluations later
# ZelkovaDown is pending, and ZelkovaAbsent is neither pending nor firing.
kill -INT "$zel_pid"
wait "$zel_pid" || true
eventually "ZelkovaDown was not pending for three evaluations after zelkova stopped" \
  has_result 'count_over_time(ALERTS{alertname="ZelkovaDown",alertstate="pending"}[10s]) >= 3'
! has_result 'ALERTS{alertname="ZelkovaAbsent"}' ||
  fail "ZelkovaAbsent is raised for the same outage: $(api query --data-urlencode query=ALERTS)"
echo "promtool accepts and unit-tests the rules; prometheus raised ZelkovaForwardsFailing on" \
  "zelkova's failed forward, and only ZelkovaDown when it stopped"
