#!/usr/bin/env bash
# The start of a real server on a generated rule set: writes the bundle (ruleset_bundle), starts ostreld
# with only the authorizer on free loopback ports, asks Is until it answers and prints the seconds from
# the start to the first answer and the server's resident memory then and a second later (the server
# gives freed memory back off its start path), its peak, and the text's size; then stops the server.
# Run it beside a reference build in the same minutes.
#
# With HEAP_BREAKDOWN=1 the server runs under heaptrack and is killed (nothing freed) a second after the
# first answer; the script then prints the heap it kept by structure (bench/heap_breakdown.py), beside
# the resident memory a plain server keeps a second after its first answer on this policy and on a
# one-rule one.
#
# Usage: [HEAP_BREAKDOWN=1] bench/ruleset_server.sh OSTRELD RULESET_BUNDLE [RULES [MIX]]
set -euo pipefail
ostreld=$1
bundle_tool=$2
rules=${3:-100000}
mix=${4:-mixed}
work=$(mktemp -d)
pid=""
profile=${HEAP_BREAKDOWN:-0}
fixed_kb=0
plain_kb=0
if [ "$profile" = 1 ]; then
  # heaptrack adds memory of its own to the process, so the resident figures come from plain runs.
  resident_kb() {
    HEAP_BREAKDOWN=0 "$0" "$ostreld" "$bundle_tool" "$1" "$mix" | sed -n 's/.*rss_1s_mb=\([0-9.]*\).*/\1/p' |
      awk '{printf "%d", $1 * 1024}'
  }
  fixed_kb=$(resident_kb 1)
  plain_kb=$(resident_kb "$rules")
fi
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bundle"
"$bundle_tool" "$work/bundle" "$rules" "$mix" >/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
grpc=$(free_port)
http=$(free_port)
cat >"$work/c.yaml" <<YAML
version: 2
logging:
  log_level: info
pexo:
  instance_id: ruleset
  local_bundles:
    paths: [$work/bundle]
api:
  services:
    authorizer:
      grpc:
        listen_address: 127.0.0.1:$grpc
      gateway:
        listen_address: 127.0.0.1:$http
YAML
body='{"identity_context":{"type":"IDENTITY_TYPE_NONE"},"policy_context":{"path":"gen","decisions":["allow"]}}'
start=$(date +%s.%N)
if [ "$profile" = 1 ]; then
  heaptrack -o "$work/heap" "$ostreld" run -c "$work/c.yaml" >"$work/log" 2>&1 &
  wrapper=$!
  pid=""
  for _ in $(seq 1 200); do
    pid=$(pgrep -P "$wrapper" -x ostreld || true)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] || { echo "heaptrack did not start ostreld" >&2; exit 1; }
else
  "$ostreld" run -c "$work/c.yaml" >"$work/log" 2>&1 &
  pid=$!
fi
answer=""
for _ in $(seq 1 2400); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "ostreld exited:" >&2
    tail -5 "$work/log" >&2
    exit 1
  fi
  answer=$(curl -s -m 5 -X POST -H 'content-type: application/json' -d "$body" \
    "http://127.0.0.1:$http/api/v2/authz/is" 2>/dev/null || true)
  case "$answer" in *'"is"'*) break ;; esac
  sleep 0.05
done
end=$(date +%s.%N)
case "$answer" in *'"is"'*) ;; *) echo "no answer: $answer" >&2; exit 1 ;; esac
rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
sleep 1
later=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/{print $2}' "/proc/$pid/status")
text=$(stat -c %s "$work/bundle/gen.lirra")
if [ "$profile" = 1 ]; then
  # Killed, the server frees nothing: what heaptrack saw never freed is what it kept.
  kill -9 "$pid"
  wait "$wrapper" 2>/dev/null || true
  pid=""
  heaptrack_print -f "$work/heap.zst" -p 0 -a 0 -T 0 -l 0 --flamegraph-cost-type leaked -F "$work/stacks" >/dev/null
  python3 "$(dirname "$0")/heap_breakdown.py" "$work/stacks" "$rules" "$text" $((plain_kb * 1024)) $((fixed_kb * 1024))
fi
awk -v s="$start" -v e="$end" -v r="$rss" -v l="$later" -v h="$hwm" -v t="$text" 'BEGIN {
  printf "first_is_s=%.2f rss_mb=%.1f rss_1s_mb=%.1f peak_rss_mb=%.1f text_mb=%.2f rss_x_text=%.1f rss_1s_x_text=%.1f\n",
    e - s, r / 1024, l / 1024, h / 1024, t / 1048576, r * 1024 / t, l * 1024 / t
}'
