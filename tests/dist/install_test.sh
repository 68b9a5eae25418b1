#!/usr/bin/env bash
# `cmake --install` puts the binary, the systemd unit, and the licence, the README, the example
# environment file and the Prometheus rules as documentation in place under the prefix.
# Usage: install_test.sh <build folder> <source folder>
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; exit 1; }
doc=$tmp/prefix/share/doc/zelkova
for f in bin/zelkova lib/systemd/system/zelkova.service; do
  [ -f "$tmp/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
[ -x "$tmp/prefix/bin/zelkova" ] || { echo "bin/zelkova is not executable" >&2; exit 1; }
for pair in LICENSE:LICENSE README.md:README.md examples/zelkova.env:dist/zelkova.env \
            examples/zelkova-rules.yml:dist/prometheus/zelkova-rules.yml; do
  cmp -s "$doc/${pair%%:*}" "$src/${pair#*:}" ||
    { echo "share/doc/zelkova/${pair%%:*} is not ${pair#*:}" >&2; exit 1; }
done
for want in '^ *Apache License$' '^ *Version 2.0, January 2004$' \
            '^ *END OF TERMS AND CONDITIONS$'; do
  grep -q "$want" "$doc/LICENSE" || { echo "LICENSE is not the Apache License 2.0" >&2; exit 1; }
done
echo "install ok"
