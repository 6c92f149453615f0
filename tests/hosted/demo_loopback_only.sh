#!/usr/bin/env bash
# A demo run with nothing hosted configured reaches no address but loopback: the service and the
# simulated DJ run inside a network namespace of their own with only loopback, the service under
# strace, and every connect and send it makes must name a loopback address. (A UDP socket
# "connected" to find the LAN address sends nothing and is allowed.)
#
#   demo_loopback_only.sh BIN_DIR      exit 0: passed, 1: failed, 77: skipped
set -euo pipefail
bin="${1:?usage: demo_loopback_only.sh BIN_DIR}"
if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
  echo "skipped: a network namespace needs root here"; exit 77
fi
command -v strace >/dev/null || { echo "skipped: strace is not installed"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/Serato"
db="$work/Serato/master.sqlite"
"$bin/tavelo-demo-library" "$db" --tracks 300 >/dev/null

unshare --net -- bash -s "$work" "$bin" "$db" <<'INNER'
set -euo pipefail
work="$1"; bin="$2"; db="$3"; port=7799
ip link set lo up
strace -f -qq -yy -e trace=connect,sendto,sendmsg -o "$work/trace" \
  "$bin/tavelo-server" --home "$work/home" --port "$port" --serato-settle-s 1 "$db" \
  >"$work/server.log" 2>&1 &
tracer=$!
for _ in $(seq 1 150); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done
"$bin/tavelo-demo-dj" "$db" --port "$port" --interval 2 --settle 1 >"$work/dj.log" 2>&1 &
dj=$!
sleep 8  # a few track changes of the demo
kill -INT "$dj" || true
wait "$dj" || true
server="$(cat /proc/$tracer/task/$tracer/children 2>/dev/null | awk '{print $1}')"
[ -n "$server" ] && kill -INT "$server" || true
wait "$tracer" || true
INNER

grep -q 'inet_addr("127.0.0.1")' "$work/trace" || { echo "FAIL: the trace saw no loopback traffic"; exit 1; }
outside="$(grep -E 'sin_addr=|sin6_addr=' "$work/trace" \
  | grep -vE 'sin_addr=inet_addr\("127\.|inet_pton\(AF_INET6, "::1"|"::ffff:127\.' \
  | grep -vE '^[0-9]+ +connect\([0-9]+<UDP' || true)"
if [ -n "$outside" ]; then
  echo "FAIL: the demo reached beyond loopback:"; echo "$outside"; exit 1
fi
grep -q 'deck' "$work/server.log" || { echo "FAIL: the demo played nothing"; cat "$work/server.log"; exit 1; }
echo "ok: $(grep -c . "$work/trace") traced calls, all on loopback"
