#!/usr/bin/env bash
# The installed systemd unit is valid, stops zelkova with SIGINT and runs it as a dynamic user.
# Usage: unit_test.sh <configured zelkova.service> <zelkova binary>
set -euo pipefail
unit=$1 binary=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed" >&2; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Verify the unit as installed, but with the binary of this build.
sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" >"$tmp/zelkova.service"
out=$(systemd-analyze verify "$tmp/zelkova.service" 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze: $out" >&2; exit 1; }
for want in '^KillSignal=SIGINT$' '^DynamicUser=yes$' '^EnvironmentFile=/etc/zelkova/zelkova.env$' \
            '^NoNewPrivileges=yes$' '^ProtectSystem=strict$'; do
  grep -qE "$want" "$unit" || { echo "the unit lacks $want" >&2; exit 1; }
done
echo "unit ok"
