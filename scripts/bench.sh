#!/bin/bash
# Runs a fixed set of load scenarios against kestrelix and against aedes (the
# foreign broker of the bridge tests), each broker started fresh per scenario on a
# free loopback port, and prints both sets of figures side by side. Every broker
# it starts is stopped when it ends, however it ends.
#
#   scripts/bench.sh            after building build/bench (make bench does both)
#   KX_BENCH_SECONDS=5 scripts/bench.sh   longer publishing phases (default 3 s)
#   KX_BENCH_ROUNDS=5 scripts/bench.sh    more rounds per scenario (default 3)
#   scripts/bench.sh compare    the side-by-side scenarios only
#   scripts/bench.sh scaling    the scaling curves only (make bench-scaling)
#   scripts/bench.sh wide       the wide scenario S8 and its curve of pairs only
#   scripts/bench.sh durable    S3-durable and S4-durable and their table only
#
# The broker and the load generator run on disjoint cores, so that neither takes
# the other's CPU: by default the broker on the first core this script may use (the
# first two from 8 cores on), the generator on the next ones, at most 8; on a 2-core
# machine one each. The generator runs one thread per core it gets. The output says
# which cores each got. To choose (core lists as taskset -c takes them):
#   KX_BENCH_BROKER_CPUS=0-1 KX_BENCH_TOOL_CPUS=2-5 scripts/bench.sh
#   KX_BENCH_THREADS=2 scripts/bench.sh     generator threads (default: one per core it got)
# aedes and the plain forwarder run on the broker's cores too.
#
# Each scenario runs in rounds, kestrelix then the plain forwarder then aedes in every
# round, and the table gives the median of the rounds for each figure: this machine is
# shared, and a single run of either broker can be off by half. The forwarder
# (bench/plain_forwarder.cpp) only copies PUBLISH bytes to subscribers, so its column
# is about what this machine's sockets allow for the scenario. The machine's speed
# also swings for seconds at a time, so the medians of two columns may come from
# different spells; kestrelix and the forwarder therefore run back to back, and a last
# table gives each round's kestrelix rate over the forwarder's of the same round, with
# the median of those ratios.
#
# Every run also gives each generator thread's share of one CPU over its publishing
# phase (over its connecting, for the connect storm). A round in which any thread of any of its runs was above 0.8 is marked "*":
# the generator may have set the pace there, and its figures say less about the
# broker. The last tables say which rounds are unmarked, and the median of those.
#
# S3-v5 is S3 with every client at MQTT 5. aedes serves 3.1 and 3.1.1 only, so its
# cell reads "n/a" and it is not run; the forwarder answers a level-5 handshake and
# subscription in their level-5 forms and relays PUBLISH bytes as ever.
#
# S8-wide is a fleet: 5,000 publisher/subscriber pairs, each pair on a topic of its own,
# at QoS 1 and 10 messages a second per publisher, the publishers spread over the
# period. It runs against kestrelix alone: the forwarder looks through every subscriber
# for each PUBLISH, so with thousands of them it measures its own search, and aedes
# would measure node. KX_BENCH_WIDE_PAIRS changes the number of pairs.
#
# S3-durable and S4-durable are S3 and S4 with persistent subscribers, run against
# kestrelix alone, twice in every round and back to back: without persistence, then
# with "persistence true" and "persistence_sync pass" (every acknowledgement waits for
# the journal's fdatasync). A last table gives each round's durable rate over the
# non-durable one, their median, and the fsyncs a second of the durable run (the
# broker's shutdown line "Journal: N syncs, ..." over the publishing phase) with the
# mean and slowest sync it measured.
#
# S2, S3 and the connect storm also run against kestrelix over TLS (kestrelix only),
# with a throw-away CA and server certificate made here with the openssl command; the
# table gives those figures and their ratio to kestrelix's plain ones beside the rows.
#
# The scaling phase runs kestrelix alone (the forwarder keeps no tree) at growing
# sizes of one thing each: clients already connected, subscribed topics, retained
# messages, publisher/subscriber pairs. Each curve is a small table and a plot,
# build/bench/scaling-*.svg, drawn with gnuplot.
set -euo pipefail

phases=${1:-all}
case "$phases" in
all | compare | scaling | wide | durable) ;;
*) echo "usage: $0 [all|compare|scaling|wide|durable]" >&2; exit 2 ;;
esac
compare() { [ "$phases" = all ] || [ "$phases" = compare ]; }
# The scaling curves run with everything, alone, and (the curve of pairs) with wide.
scaling() { [ "$phases" != compare ] && [ "$phases" != durable ]; }

root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
build=${KX_BENCH_BUILD:-$root/build/bench}
kestrelix=$build/kestrelix
bench=$build/tools/kestrelix-bench
aedes_js=$root/tests/e2e/aedes/aedes_broker.js
forwarder=$build/bench/kx_plain_forwarder
seconds=${KX_BENCH_SECONDS:-3}
rounds=${KX_BENCH_ROUNDS:-3}

for file in "$kestrelix" "$bench" "$forwarder"; do
    [ -x "$file" ] || { echo "bench.sh: $file is missing; run make bench" >&2; exit 1; }
done
if compare; then
    [ -f "$aedes_js" ] && [ -d "$root/tests/e2e/aedes/node_modules/aedes" ] ||
        { echo "bench.sh: aedes is not installed; run scripts/packages.sh test" >&2; exit 1; }
fi
if scaling; then
    command -v gnuplot >/dev/null || { echo "bench.sh: gnuplot is missing; run scripts/packages.sh bench" >&2; exit 1; }
fi

# The cores this script may use, one number a line, from taskset's list (0-3,8,10-11).
allowed_cpus() {
    taskset -pc $$ | sed 's/.*: *//' | tr ',' '\n' | while IFS=- read -r low high; do
        seq "$low" "${high:-$low}"
    done
}
# A core list as taskset -c takes it, one number a line, expanded.
expand_cpus() {
    tr ',' '\n' <<<"$1" | while IFS=- read -r low high; do seq "$low" "${high:-$low}"; done
}
mapfile -t cpus < <(allowed_cpus)
if [ "${#cpus[@]}" -ge 8 ]; then broker_count=2; else broker_count=1; fi
[ "${#cpus[@]}" -gt 1 ] || broker_count=0 # one core: both share it
tool_default=("${cpus[@]:$broker_count:8}")
[ "${#tool_default[@]}" -gt 0 ] || tool_default=("${cpus[@]}")
broker_default=("${cpus[@]:0:$broker_count}")
[ "${#broker_default[@]}" -gt 0 ] || broker_default=("${cpus[@]}")
broker_cpus=${KX_BENCH_BROKER_CPUS:-$(IFS=,; echo "${broker_default[*]}")}
tool_cpus=${KX_BENCH_TOOL_CPUS:-$(IFS=,; echo "${tool_default[*]}")}
for list in "$broker_cpus" "$tool_cpus"; do
    taskset -c "$list" true 2>/dev/null || { echo "bench.sh: cannot run on cores $list" >&2; exit 1; }
done
shared_cpus=$(comm -12 <(expand_cpus "$broker_cpus" | sort) <(expand_cpus "$tool_cpus" | sort) | paste -sd, -)
gen_threads=${KX_BENCH_THREADS:-$(expand_cpus "$tool_cpus" | wc -l)}
[ "$gen_threads" -le 8 ] || [ -n "${KX_BENCH_THREADS:-}" ] || gen_threads=8
pinning="the broker on cores $broker_cpus, the load generator on cores $tool_cpus with $gen_threads thread(s)"
[ -z "$shared_cpus" ] || pinning="$pinning (sharing cores $shared_cpus)"
echo "bench.sh: $pinning" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrelix-bench.XXXXXX")
broker_pid=""
cleanup() {
    if [ -n "$broker_pid" ]; then
        kill -KILL "$broker_pid" 2>/dev/null || true
        wait "$broker_pid" 2>/dev/null || true
    fi
    exec 7>&- 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A CA and a server certificate for 127.0.0.1, for the TLS runs; P-256 keys, as a
# small device would use.
make_certificates() {
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 -subj "/CN=kestrelix bench CA" &&
        openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/server.ext" &&
        openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
            -out "$work/server.crt" -days 2 -extfile "$work/server.ext"
}
command -v openssl >/dev/null || { echo "bench.sh: the openssl command is missing" >&2; exit 1; }
make_certificates >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
# The scenarios that also run over TLS.
tls_scenarios=" S2-fan-out S3-qos1 S6-storm "
# The scenarios at MQTT 5, which aedes does not speak.
v5_scenarios=" S3-v5 "
# The scenarios that run against kestrelix alone.
alone_scenarios=" S8-wide "
wide_pairs=${KX_BENCH_WIDE_PAIRS:-5000}
# The scenarios of the durability cost: kestrelix without and with the journal.
durable_scenarios=" S3-durable S4-durable "

# aedes_broker.js stops when its standard input ends; a FIFO held open here keeps
# it running for as long as this script does, and no longer.
mkfifo "$work/aedes-stdin"
exec 7<>"$work/aedes-stdin"

# The connect storm needs a descriptor per connection in the broker and in the tool.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
storm=10000
limit=$(ulimit -n)
if [ "$limit" != unlimited ] && [ "$limit" -lt $((storm + 200)) ]; then
    storm=$((limit - 200))
    echo "bench.sh: the descriptor limit is $limit; the connect storm opens $storm connections" >&2
fi
# Two connections a pair in the broker; the generator's threads share them out.
if [ "$limit" != unlimited ] && [ "$limit" -lt $((2 * wide_pairs + 200)) ]; then
    wide_pairs=$(((limit - 200) / 2))
    echo "bench.sh: the descriptor limit is $limit; S8-wide runs $wide_pairs pairs" >&2
fi
wide_args=(--publishers "$wide_pairs" --subscribers "$wide_pairs" --topics each --pub-qos 1 --sub-qos 1 --window 20
    --publisher-rate 10 --duration "$seconds" --source-addresses 4)

# A loopback port that refuses connections right now, below the kernel's range of
# ephemeral ports, where the storm's thousands of closed client sockets linger.
free_port() {
    local port low
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    [ "$low" -gt 12000 ] || low=32768
    for _ in $(seq 200); do
        port=$((10000 + RANDOM % (low - 11000)))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Waits up to 10 s for the broker to take connections on the port.
await_listening() {
    local port=$1 log=$2
    for _ in $(seq 200); do
        if ! kill -0 "$broker_pid" 2>/dev/null; then
            echo "bench.sh: the broker ended at start-up:" >&2
            cat "$log" >&2
            return 1
        fi
        if [ "$3" = aedes ]; then
            grep -q '^ready' "$log" && return 0
        elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "bench.sh: the broker did not listen on port $port in time" >&2
    return 1
}

start_broker() {
    local kind=$1 port=$2 log="$work/$1.log"
    if [[ $kind == kestrelix* ]]; then
        # The broker's defaults, but no delivery is dropped for a full held list.
        cat >"$work/kestrelix.conf" <<EOF
listener $port 127.0.0.1
log_type error
max_queued_messages 0
max_inflight_messages 20
EOF
        if [ "$kind" = kestrelix-tls ]; then
            printf 'certfile %s\nkeyfile %s\n' "$work/server.crt" "$work/server.key" >>"$work/kestrelix.conf"
        fi
        if [ "$kind" = kestrelix-durable ]; then
            # A fresh file and journal each run; the information lines give the
            # journal's syncs at shutdown.
            rm -rf "$work/durable" && mkdir "$work/durable"
            printf 'persistence true\npersistence_location %s/\npersistence_sync pass\nlog_type information\n' \
                "$work/durable" >>"$work/kestrelix.conf"
        fi
        taskset -c "$broker_cpus" "$kestrelix" -c "$work/kestrelix.conf" >"$log" 2>&1 </dev/null &
    elif [ "$kind" = forwarder ]; then
        taskset -c "$broker_cpus" "$forwarder" "$port" >"$log" 2>&1 </dev/null &
    else
        taskset -c "$broker_cpus" node "$aedes_js" "$port" >"$log" 2>&1 <&7 &
    fi
    broker_pid=$!
    await_listening "$port" "$log" "$kind"
}

stop_broker() {
    [ -n "$broker_pid" ] || return 0
    kill -TERM "$broker_pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$broker_pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
}

failures=0
# run_scenario NAME ARGS...: the scenario against each broker in turn, in every round;
# the summary lines land in $work/NAME.<broker>.<round>.
run_scenario() {
    local name=$1
    shift
    for round in $(seq "$rounds"); do
        for kind in $(kinds_of "$name"); do
            run_once "$name" "$kind" "$round" "$@"
        done
    done
}

# The brokers a scenario runs against.
kinds_of() {
    if [[ $durable_scenarios == *" $1 "* ]]; then
        echo kestrelix-volatile kestrelix-durable
        return 0
    fi
    if [[ $alone_scenarios == *" $1 "* ]]; then
        echo kestrelix
    elif [[ $v5_scenarios == *" $1 "* ]]; then
        echo kestrelix forwarder
    else
        echo kestrelix forwarder aedes
    fi
    [[ $tls_scenarios == *" $1 "* ]] && echo kestrelix-tls
    return 0
}

run_once() {
    local name=$1 kind=$2 round=$3
    shift 3
    local out="$work/$name.$kind.$round"
    {
        local port started=no
        echo "== $name on $kind, round $round of $rounds" >&2
        # A port taken between the probe and the bind costs one more try, not the run.
        for _ in 1 2 3; do
            port=$(free_port)
            if start_broker "$kind" "$port"; then
                started=yes
                break
            fi
            stop_broker
        done
        if [ "$started" = no ]; then
            echo "scenario=$name result=error" >"$out"
            failures=$((failures + 1))
            stop_broker
            return 0
        fi
        local status=0 secure=()
        [ "$kind" = kestrelix-tls ] && secure=(--tls --cafile "$work/ca.crt")
        taskset -c "$tool_cpus" "$bench" "${secure[@]}" --threads "$gen_threads" --port "$port" --broker-pid "$broker_pid" \
            --name "$name" --timeout 90 "$@" >"$out" 2>"$out.err" || status=$?
        grep -v '^kestrelix-bench: thread [0-9]*: ' "$out.err" | tail -n 2 >&2
        if [ "$status" -ne 0 ]; then
            echo "bench.sh: $name on $kind ended with status $status" >&2
            failures=$((failures + 1))
            [ -s "$out" ] || echo "scenario=$name result=error" >"$out"
        fi
        stop_broker
        # The durable run's syncs, from the broker's shutdown line.
        if [ "$kind" = kestrelix-durable ]; then
            sed -n 's/.*Journal: \([0-9]*\) syncs, \([0-9]*\) us each on average, the slowest \([0-9]*\) us.*/syncs=\1 sync_mean_us=\2 sync_max_us=\3/p' \
                "$work/$kind.log" >"$out.syncs"
        fi
    }
}

# The value of key in the summary lines of scenario/broker: the median of the rounds
# when every round gave a number (the largest, for losses, duplicates and dropped
# connections), the first word that is not "ok" otherwise, or "-".
value() {
    local found=() line v
    for round in $(seq "$rounds"); do
        line=$(cat "$work/$1.$2.$round" 2>/dev/null || true)
        v=$(printf ' %s\n' "$line" | sed -n "s/.* $3=\([^ ]*\).*/\1/p")
        found+=("${v:--}")
    done
    local words
    words=$(printf '%s\n' "${found[@]}" | grep -cvE '^[0-9.]+$' || true)
    if [ "$words" -eq 0 ] && [[ $3 =~ ^(lost|dup|dropped)$ ]]; then
        printf '%s\n' "${found[@]}" | sort -g | tail -n 1  # one round's loss is a loss
    elif [ "$words" -eq 0 ]; then
        printf '%s\n' "${found[@]}" | sort -g | awk '{ v[NR] = $1 }
            END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    else
        local word
        word=$(printf '%s\n' "${found[@]}" | grep -vx ok | head -n 1 || true)
        echo "${word:-ok}"
    fi
}

row() {
    local name=$1 label=$2 key=$3
    local k a f t=""
    k=$(value "$name" kestrelix "$key")
    if [[ $v5_scenarios == *" $name "* || $alone_scenarios == *" $name "* ]]; then
        a=n/a
    else
        a=$(value "$name" aedes "$key")
    fi
    if [[ $alone_scenarios == *" $name "* ]]; then
        f=n/a
    else
        f=$(value "$name" forwarder "$key")
    fi
    [[ $tls_scenarios == *" $name "* ]] && t=$(value "$name" kestrelix-tls "$key")
    awk -v s="$name" -v m="$label" -v k="$k" -v a="$a" -v f="$f" -v t="$t" 'BEGIN {
        r = "-"
        if (k ~ /^[0-9.]+$/ && a ~ /^[0-9.]+$/ && a + 0 != 0) r = sprintf("%.2f", k / a)
        tr = t == "" ? "" : "-"
        if (k ~ /^[0-9.]+$/ && t ~ /^[0-9.]+$/ && k + 0 != 0) tr = sprintf("%.2f", t / k)
        printf "%-12s %-26s %14s %14s %8s %14s %14s %9s\n", s, m, k, a, r, f, t, tr
    }'
}

# The share of one CPU of the busiest generator thread in a run (empty where the run
# gives none, as a connect storm does).
busiest() {
    sed -n 's/.* gen_busy=\([^ ]*\).*/\1/p' "$work/$1.$2.$3" 2>/dev/null
}

# run_marked NAME KIND ROUND: true when a generator thread of that run was above 0.8 busy.
run_marked() {
    local v
    v=$(busiest "$1" "$2" "$3")
    [ -n "$v" ] && awk -v v="$v" 'BEGIN { exit !(v > 0.8) }'
}

# The median of the numbers among the arguments, "-" when there are none.
median_of() {
    printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
        else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Every broker a scenario may run against, in the order of the tables' cells.
all_kinds() { echo kestrelix forwarder aedes kestrelix-tls; }
kinds_label() { all_kinds | sed 's/ / \/ /g'; }

# S3 and S4 against kestrelix without persistence and with the journal synced each
# pass, back to back in every round.
durable_phase() {
    run_scenario S3-durable --publishers 8 --subscribers 8 --topics each --pub-qos 1 --sub-qos 1 --window 20 \
        --persistent-subscribers --duration "$seconds"
    run_scenario S4-durable --publishers 4 --subscribers 4 --topics each --pub-qos 2 --sub-qos 2 --window 20 \
        --persistent-subscribers --duration "$seconds"
}

# The key's value in a durable run's sync line, empty where there is none.
sync_value() {
    sed -n "s/.*$2=\([0-9]*\).*/\1/p" "$1" 2>/dev/null
}

# The durability cost: each round's durable rate over the non-durable one.
durable_table() {
    echo "durable / non-durable by round: kestrelix with persistence true and persistence_sync pass over kestrelix"
    echo "without persistence, both with persistent subscribers, run back to back in each round (deliveries/s), and"
    echo "the median; then the medians of either rate, the largest loss and duplicates, and the durable runs' fsyncs"
    echo "a second over the publishing phase, with the mean and the slowest sync of the journal"
    for name in S3-durable S4-durable; do
        local ratios=() syncs=() means=() slowest=()
        for round in $(seq "$rounds"); do
            local d v sync_file="$work/$name.kestrelix-durable.$round.syncs"
            d=$(sed -n 's/.* deliveries_per_s=\([^ ]*\).*/\1/p' "$work/$name.kestrelix-durable.$round" 2>/dev/null)
            v=$(sed -n 's/.* deliveries_per_s=\([^ ]*\).*/\1/p' "$work/$name.kestrelix-volatile.$round" 2>/dev/null)
            ratios+=("$(awk -v d="$d" -v v="$v" 'BEGIN {
                if (d ~ /^[0-9.]+$/ && v ~ /^[0-9.]+$/ && v + 0 != 0) printf "%.2f", d / v; else print "-" }')")
            syncs+=("$(sync_value "$sync_file" syncs | awk -v s="$seconds" '{ printf "%.0f", $1 / s }')")
            means+=("$(sync_value "$sync_file" sync_mean_us)")
            slowest+=("$(sync_value "$sync_file" sync_max_us)")
        done
        printf '%-12s %s  median %s\n' "$name" "${ratios[*]}" "$(median_of "${ratios[@]}")"
        printf '%-12s non-durable %s/s, durable %s/s; lost %s and %s, dup %s and %s\n' "" \
            "$(value "$name" kestrelix-volatile deliveries_per_s)" "$(value "$name" kestrelix-durable deliveries_per_s)" \
            "$(value "$name" kestrelix-volatile lost)" "$(value "$name" kestrelix-durable lost)" \
            "$(value "$name" kestrelix-volatile dup)" "$(value "$name" kestrelix-durable dup)"
        printf '%-12s fsyncs/s %s, sync mean %s us, slowest %s us\n' "" "$(median_of "${syncs[@]}")" \
            "$(median_of "${means[@]}")" "$(printf '%s\n' "${slowest[@]}" | grep -E '^[0-9]+$' | sort -g | tail -n 1)"
    done
    echo
}

# The side-by-side scenarios and their table.
compare_phase() {
    run_scenario S1-fan-in --publishers 8 --subscribers 1 --topics wildcard --payload 64 --duration "$seconds"
    run_scenario S2-fan-out --publishers 1 --subscribers 50 --topics shared --payload 64 --duration "$seconds"
    run_scenario S3-qos1 --publishers 8 --subscribers 8 --topics each --pub-qos 1 --sub-qos 1 --window 20 \
        --duration "$seconds"
    run_scenario S3-v5 --publishers 8 --subscribers 8 --topics each --pub-qos 1 --sub-qos 1 --window 20 \
        --duration "$seconds" --protocol 5
    run_scenario S4-qos2 --publishers 4 --subscribers 4 --topics each --pub-qos 2 --sub-qos 2 --window 20 \
        --duration "$seconds"
    run_scenario S5-latency --publishers 1 --subscribers 1 --rate 10000 --duration "$seconds"
    run_scenario S6-storm --connect-storm "$storm" --idle-seconds 3 --parallel 64
    run_scenario S7-256KiB --publishers 1 --subscribers 1 --payload 262144 --duration "$seconds"
    run_scenario S8-wide "${wide_args[@]}"
    durable_phase
    echo
    echo "kestrelix against aedes, ${seconds} s per publishing phase, median of $rounds rounds; ratio = kestrelix / aedes"
    echo "(higher is better for rates, lower for CPU, memory, latency, loss and duplicates)"
    echo "(S3-v5: S3 with MQTT 5 clients; aedes n/a, it does not speak MQTT 5)"
    echo "(S8-wide: $wide_pairs pairs on topics of their own, QoS 1, 10 msg/s per publisher; kestrelix alone)"
    echo "(forwarder: the plain forwarder of the same bytes, what the machine allows; not a broker)"
    echo "(kestrelix TLS: kestrelix over TLS with a P-256 certificate, where it ran; TLS/plain = kestrelix TLS / kestrelix)"
    echo "(run with $pinning)"
    printf '%-12s %-26s %14s %14s %8s %14s %14s %9s\n' scenario metric kestrelix aedes ratio forwarder \
        "kestrelix TLS" TLS/plain
    printf '%-12s %-26s %14s %14s %8s %14s %14s %9s\n' -------- ------ --------- ----- ----- --------- \
        ------------- ---------
    throughput=("result:result" "deliveries/s:deliveries_per_s" "publishes/s:pubs_per_s"
        "CPU s per M deliveries:cpu_s_per_mdeliv" "lost:lost" "dup:dup" "p99 latency us:p99_us" "peak RSS KiB:hwm_kib")
    latency=("result:result" "p50 latency us:p50_us" "p90 latency us:p90_us" "p99 latency us:p99_us"
        "max latency us:max_us" "deliveries/s:deliveries_per_s" "CPU s per M deliveries:cpu_s_per_mdeliv" "lost:lost"
        "dup:dup")
    connections=("result:result" "connections:conns" "connections/s:conns_per_s" "RSS bytes per connection:rss_per_conn_b"
        "RSS KiB with all open:rss_kib" "CPU s:cpu_s" "dropped:dropped")
    block() {
        local name=$1
        shift
        for pair in "$@"; do row "$name" "${pair%%:*}" "${pair#*:}"; done
        echo
    }
    block S1-fan-in "${throughput[@]}"
    block S2-fan-out "${throughput[@]}"
    block S3-qos1 "${throughput[@]}"
    block S3-v5 "${throughput[@]}"
    block S4-qos2 "${throughput[@]}"
    block S5-latency "${latency[@]}"
    block S6-storm "${connections[@]}"
    block S7-256KiB "${throughput[@]}"
    block S8-wide "${throughput[@]}"
    echo "kestrelix / forwarder by round: each round's deliveries/s (connections/s for S6) over the forwarder's"
    echo "of the same round, which ran right after it, and the median of those ratios; * marks a round in which a"
    echo "generator thread of either run was above 0.8 busy, and the last median leaves those rounds out"
    for name in S1-fan-in S2-fan-out S3-qos1 S3-v5 S4-qos2 S6-storm S7-256KiB; do
        local key=deliveries_per_s
        [ "$name" = S6-storm ] && key=conns_per_s
        local ratios=() cells=() clean=()
        for round in $(seq "$rounds"); do
            local ratio
            ratio=$(awk -v k="$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" "$work/$name.kestrelix.$round" 2>/dev/null)" \
                -v f="$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" "$work/$name.forwarder.$round" 2>/dev/null)" \
                'BEGIN { if (k ~ /^[0-9.]+$/ && f ~ /^[0-9.]+$/ && f + 0 != 0) printf "%.2f", k / f; else print "-" }')
            ratios+=("$ratio")
            if run_marked "$name" kestrelix "$round" || run_marked "$name" forwarder "$round"; then
                cells+=("$ratio*")
            else
                cells+=("$ratio")
                clean+=("$ratio")
            fi
        done
        printf '%-12s %s  median %s, unmarked %s of %s\n' "$name" "${cells[*]}" "$(median_of "${ratios[@]}")" \
            "$(median_of "${clean[@]}")" "${#clean[@]}"
    done
    echo
    echo "the load generator's busiest thread by round: its share of one CPU over the publishing phase (S6: while"
    echo "the storm connects), in each broker's run ($(kinds_label)); * above 0.8: that thread, not the"
    echo "broker alone, may have set the pace"
    for name in S1-fan-in S2-fan-out S3-qos1 S3-v5 S4-qos2 S5-latency S6-storm S7-256KiB S8-wide; do
        local cells=()
        for round in $(seq "$rounds"); do
            local cell="" kind v
            for kind in $(all_kinds); do
                if [[ " $(kinds_of "$name" | tr '\n' ' ') " == *" $kind "* ]]; then
                    v=$(busiest "$name" "$kind" "$round")
                    run_marked "$name" "$kind" "$round" && v="$v*"
                else
                    v=n/a
                fi
                cell="$cell${cell:+/}${v:--}"
            done
            cells+=("$cell")
        done
        printf '%-12s %s\n' "$name" "${cells[*]}"
    done
    echo
    echo "rounds without the mark (no generator thread above 0.8 busy), by broker:"
    for name in S1-fan-in S2-fan-out S3-qos1 S3-v5 S4-qos2 S5-latency S6-storm S7-256KiB S8-wide; do
        local line=""
        for kind in $(kinds_of "$name"); do
            local unmarked=""
            for round in $(seq "$rounds"); do
                run_marked "$name" "$kind" "$round" || unmarked="$unmarked $round"
            done
            line="$line${line:+; }$kind${unmarked:- none}"
        done
        printf '%-12s %s\n' "$name" "$line"
    done
    echo
    durable_table
    echo "summary lines:"
    for name in S1-fan-in S2-fan-out S3-qos1 S3-v5 S4-qos2 S5-latency S6-storm S7-256KiB S8-wide S3-durable \
        S4-durable; do
        for round in $(seq "$rounds"); do
            for kind in $(kinds_of "$name"); do
                printf '%s round=%s %s\n' "$kind" "$round" \
                    "$(cat "$work/$name.$kind.$round" 2>/dev/null || echo "scenario=$name result=missing")"
            done
        done
    done
}

# S8-wide alone, with its table.
wide_phase() {
    run_scenario S8-wide "${wide_args[@]}"
    echo
    echo "kestrelix, S8-wide: $wide_pairs pairs on topics of their own, QoS 1, 10 msg/s per publisher,"
    echo "${seconds} s per publishing phase, median of $rounds rounds (run with $pinning)"
    local pair
    for pair in "result:result" "deliveries/s:deliveries_per_s" "publishes/s:pubs_per_s" \
        "CPU s per M deliveries:cpu_s_per_mdeliv" "lost:lost" "dup:dup" "stray:stray" "p50 latency us:p50_us" \
        "p99 latency us:p99_us" "peak RSS KiB:hwm_kib" "busiest generator thread:gen_busy"; do
        printf '%-26s %14s\n' "${pair%%:*}" "$(value S8-wide kestrelix "${pair#*:}")"
    done
    echo
    echo "summary lines:"
    for round in $(seq "$rounds"); do
        printf 'kestrelix round=%s %s\n' "$round" \
            "$(cat "$work/S8-wide.kestrelix.$round" 2>/dev/null || echo "scenario=S8-wide result=missing")"
    done
}

compare && compare_phase
[ "$phases" = wide ] && wide_phase
if [ "$phases" = durable ]; then
    durable_phase
    echo
    durable_table
fi
if scaling; then . "$root/scripts/bench_scaling.sh"; fi

if [ "$failures" -ne 0 ]; then
    echo "bench.sh: $failures run(s) failed" >&2
    exit 1
fi
