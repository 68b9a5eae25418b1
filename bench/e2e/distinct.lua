-- POSTs unified webhooks of 100 alerts each, every alert with a fingerprint never used before, so
-- that zelkova remembers one more event per alert.
local counter = 0
wrk.method = "POST"
wrk.path = os.getenv("PATH_Q")
wrk.headers["Content-Type"] = "application/json"

request = function()
  local parts = {}
  for i = 1, 100 do
    counter = counter + 1
    parts[i] = string.format(
      '{"status":"firing","labels":{"alertname":"Disk full"},"annotations":{"summary":"disk %d is full"},"panelURL":"http://grafana.local/d/abc?viewPanel=2","fingerprint":"%016x","valueString":"[ var=\'A\' labels={} value=97 ]"}',
      counter, counter)
  end
  local body = '{"orgId":1,"alerts":[' .. table.concat(parts, ",") .. ']}'
  return wrk.format(nil, nil, nil, body)
end
