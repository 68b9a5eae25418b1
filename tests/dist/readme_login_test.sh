#!/usr/bin/env bash
# The README's login call, as an operator copies it, gets an access token: its curl command is
# taken from the README's sh block that posts to /_matrix/client/v3/login, pointed at the fake
# homeserver, and fed the password on standard input as the operator types it; the body it sends
# must be the password login with that password in it.
# Usage: readme_login_test.sh <README.md> <zel_fake_homeserver>
README=$1 FAKE_HS=$2
source "$(dirname "$0")/../support/process_lib.sh"
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 77; }

# The sh code blocks of the README, each ended by a NUL; the one with the login call.
awk '/^```sh$/ { inside = 1; next } /^```$/ && inside { inside = 0; printf "%c", 0; next }
     inside { print }' "$README" >"$tmp/blocks"
login=""
while IFS= read -r -d '' block; do
  case $block in *'/_matrix/client/v3/login'*) login=$block; break ;; esac
done <"$tmp/blocks"
[ -n "$login" ] || fail "the README has no sh block with the login call"
host=https://matrix.example.org
case $login in *"$host/"*) ;; *) fail "the README's login call does not go to $host" ;; esac

start_fake_homeserver
# curl's standard input, the body, is kept on the way: the fake homeserver answers any login.
{
  printf 'curl() { tee %q | command curl "$@"; }\n' "$tmp/login.body"
  printf '%s\n' "${login//$host/$hs_url}"
} >"$tmp/login.sh"
# A password with the two characters the README says to escape, escaped as it says.
printf '%s\n' 'se\"cr\\et' | bash "$tmp/login.sh" >"$tmp/login.out" 2>"$tmp/login.log" ||
  fail "the README's login call failed: $(cat "$tmp/login.log")"
[ ! -s "$tmp/login.log" ] || fail "the README's login call complained: $(cat "$tmp/login.log")"
grep -q '"access_token":"fake-access-token"' "$tmp/login.out" ||
  fail "the README's login call got no access token: $(cat "$tmp/login.out")"

# The body is one JSON object (curl drops its line breaks) with the password typed in it.
body=$(tr -d '\n' <"$tmp/login.body")
for want in '^\{.*\}$' '"type": *"m\.login\.password"' \
            '"identifier": *\{"type": *"m\.id\.user", *"user": *"@[^"]+:[^"]+"\}' \
            '"password": *"se\\"cr\\\\et"'; do
  grep -qE -- "$want" <<<"$body" || fail "the login body does not match $want: $body"
done
if command -v jq >/dev/null; then
  jq -e . <<<"$body" >/dev/null || fail "the login body is not JSON: $body"
fi
echo "the README's login call sent a well-formed login and got an access token from the fake homeserver"
