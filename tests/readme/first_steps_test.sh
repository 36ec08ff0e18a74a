#!/bin/bash
# The README's first example, taken from the README itself and run exactly as printed
# against a fresh broker on port 1883 with its defaults: it must print the line the
# README promises. Broker and example share a network namespace of their own, so port
# 1883 is theirs whatever else runs on the machine.
set -euo pipefail
readme=$(realpath "$1") broker=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first python block after the "First steps" heading, and the line it promises.
sed -n '/^## First steps/,/^## /p' "$readme" | sed -n '/^```python$/,/^```$/{/^```/d;p}' >"$work/example.py"
promised=$(sed -n '/^## First steps/,/^## /p' "$readme" | sed -n 's/^The reader prints `\([^`]*\)`.*/\1/p')
test -s "$work/example.py" && test -n "$promised" || { echo "no example in $readme"; exit 1; }

# As root the namespace is the machine's own kind; otherwise a user namespace holds it.
flags=-rn
[ "$(id -u)" -eq 0 ] && flags=-n
unshare $flags bash -s "$broker" "$work" "$promised" <<'INNER'
set -euo pipefail
broker=$1 work=$2 promised=$3
ip link set lo up
cd "$work"
"$broker" 2>broker.log &
broker_pid=$!
trap 'kill "$broker_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    sleep 0.1
done
status=0
timeout 30 /usr/bin/python3 example.py >out.txt 2>err.txt || status=$?
kill -TERM "$broker_pid" 2>/dev/null || true
wait "$broker_pid" || { echo "broker exit code $?"; cat broker.log; exit 1; }
if [ "$status" -ne 0 ] || [ "$(cat out.txt)" != "$promised" ]; then
    echo "example exit code $status; printed:"; cat out.txt err.txt
    echo "expected: $promised"; cat broker.log
    exit 1
fi
echo "printed: $(cat out.txt)"
INNER
