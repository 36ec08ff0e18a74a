# shellcheck shell=bash disable=SC2154
# The scaling phase of scripts/bench.sh, read by it (it needs its helpers): each curve
# grows one thing while the work per message stays the same, kestrelix alone, and
# gives a table of the medians of its rounds and a plot in build/bench/scaling-*.svg.
#
#   KX_BENCH_SCALING_ROUNDS=1 scripts/bench.sh scaling   fewer rounds (default 3)

rounds=${KX_BENCH_SCALING_ROUNDS:-3}
scaling_seconds=${KX_BENCH_SCALING_SECONDS:-2}
# The curves drawn: bench.sh wide draws the wide curve alone.
curves="C T R P W"
[ "$phases" = wide ] && curves=W
drawn() { [[ " $curves " == *" $1 "* ]]; }

# The storm that is measured at each size, and the largest prefill the descriptor
# limit leaves room for beside it (the broker needs one descriptor per connection).
scaling_storm=1000
prefill_cap=20000
if [ "$limit" != unlimited ] && [ "$limit" -lt $((prefill_cap + scaling_storm + 200)) ]; then
    prefill_cap=$((limit - scaling_storm - 200))
    drawn C && echo "bench.sh: the descriptor limit is $limit; the largest prefill is $prefill_cap connections" >&2
fi
connected_points=""
for n in 1000 5000 10000 20000; do
    [ "$n" -le "$prefill_cap" ] || n=$prefill_cap
    [[ " $connected_points " == *" $n "* ]] || connected_points="$connected_points $n"
done
topic_points="10 1000 100000"
retained_points="10000 100000"
pair_points="10 100 1000"
# The wide curve: pairs on topics of their own at 10 msg/s per publisher, two
# connections a pair in the broker. Root may raise the hard limit for its largest point.
wide_seconds=${KX_BENCH_WIDE_SECONDS:-5}
wide_top=10000
if drawn W && [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((2 * wide_top + 300)) ]; then
    ulimit -n $((2 * wide_top + 300)) 2>/dev/null || true
fi
wide_limit=$(ulimit -n)
wide_points=""
for n in 100 300 1000 3000 $wide_top; do
    [ "$wide_limit" = unlimited ] || [ $((2 * n + 300)) -le "$wide_limit" ] || n=$(((wide_limit - 300) / 2))
    [[ " $wide_points " == *" $n "* ]] || wide_points="$wide_points $n"
done
if drawn W && [ "$wide_points" != " 100 300 1000 3000 $wide_top" ]; then
    echo "bench.sh: the descriptor limit is $wide_limit; the wide curve runs$wide_points pairs" >&2
fi

# run_points PREFIX POINTS ARGS...: one scenario PREFIX-<point> per point and round,
# with every @ in ARGS replaced by the point.
run_points() {
    local prefix=$1 points=$2
    shift 2
    for round in $(seq "$rounds"); do
        for point in $points; do
            run_once "$prefix-$point" kestrelix "$round" "${@//@/$point}"
        done
    done
}

# 8 source addresses: 20,000 connections from one address would crowd its local ports.
drawn C && run_points C "$connected_points" --connect-storm "$scaling_storm" --prefill @ --idle-seconds 0 \
    --source-addresses 8 --parallel 64
drawn T && run_points T "$topic_points" --publishers 8 --subscribers 8 --topics each --fill-topics @ \
    --duration "$scaling_seconds"
drawn R && run_points R "$retained_points" --retained @ --sub-qos 0 --timeout 60
drawn P && run_points P "$pair_points" --publishers @ --subscribers @ --topics each --pub-qos 1 --sub-qos 1 \
    --window 20 --duration "$scaling_seconds"
drawn W && run_points W "$wide_points" --publishers @ --subscribers @ --topics each --pub-qos 1 --sub-qos 1 \
    --window 20 --publisher-rate 10 --duration "$wide_seconds" --source-addresses 8

# curve PREFIX POINTS TITLE XLABEL KEY:LABEL...: the table of one curve, and its data
# for gnuplot (the point, then one column per key, NaN where a round gave no number).
curve() {
    local prefix=$1 points=$2 title=$3 xlabel=$4
    shift 4
    local data="$build/scaling-$prefix.dat" pair point v line
    echo "$title"
    line=$(printf '%-22s' "$xlabel")
    for pair in "$@"; do line="$line$(printf ' %16s' "${pair#*:}")"; done
    echo "$line"
    : >"$data"
    for point in $points; do
        line=$(printf '%-22s' "$point")
        local numbers="$point"
        for pair in "$@"; do
            v=$(value "$prefix-$point" kestrelix "${pair%%:*}")
            line="$line$(printf ' %16s' "$v")"
            [[ $v =~ ^[0-9.]+$ ]] || v=NaN
            numbers="$numbers $v"
        done
        echo "$line"
        echo "$numbers" >>"$data"
    done
    echo
}

# plot PREFIX TITLE XLABEL LOG Y1LABEL Y2LABEL: columns 2 and 3 of the curve's data
# against column 1, the second on its own axis; LOG yes puts the sizes on a log scale.
plot() {
    local prefix=$1 title=$2 xlabel=$3 log=$4 y1=$5 y2=$6
    gnuplot <<GNUPLOT 2>>"$work/gnuplot.log" || echo "bench.sh: gnuplot could not draw $prefix" >&2
set terminal svg size 720,420 dynamic background rgb 'white'
set output '$build/scaling-$prefix.svg'
set title "$title"
set xlabel "$xlabel"
set ylabel "$y1"
set y2label "$y2"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key bottom left
set grid
$([ "$log" = yes ] && echo "set logscale x")
plot '$build/scaling-$prefix.dat' using 1:2 with linespoints lw 2 title "$y1", \
     '' using 1:3 axes x1y2 with linespoints lw 2 dt 2 title "$y2"
GNUPLOT
}

echo
echo "kestrelix scaling curves, median of $rounds rounds; plots in $build/scaling-*.svg"
echo "(run with $pinning)"
drawn C && curve C "$connected_points" \
    "connections/s and CONNECT latency of a storm of $scaling_storm with N clients connected" \
    "clients connected" conns_per_s:connections/s connect_p99_us:"p99 CONNECT us" connect_p50_us:"p50 CONNECT us" \
    rss_per_conn_b:"RSS B per conn" result:result
drawn T && curve T "$topic_points" "QoS 0, 8 to 8, with N other topics subscribed (branches of 1000 beside the published)" \
    "topics subscribed" deliveries_per_s:deliveries/s p99_us:"p99 latency us" lost:lost result:result
drawn R && curve R "$retained_points" "a \"#\" subscription (QoS 0) receiving N retained messages" "retained messages" \
    retained_s:"seconds" retained_per_s:"messages/s" lost:lost result:result
drawn P && curve P "$pair_points" "QoS 1, N publishers to N subscribers, window 20" "pairs" \
    deliveries_per_s:deliveries/s p99_us:"p99 latency us" lost:lost dup:dup result:result
# The broker's CPU per delivery is what must stay flat as the fleet grows.
drawn W && curve W "$wide_points" "QoS 1, N pairs on topics of their own, 10 msg/s per publisher" "pairs" \
    cpu_s_per_mdeliv:"CPU s per M deliv" p99_us:"p99 latency us" deliveries_per_s:deliveries/s lost:lost \
    stray:stray gen_busy:"busiest gen thread" result:result
drawn C && plot C "CONNECT storm of $scaling_storm with N clients connected" "clients connected" no "connections/s" \
    "p99 CONNECT latency (us)"
drawn T && plot T "QoS 0, 8 to 8, N other topics in the tree" "topics subscribed" yes "deliveries/s" "p99 latency (us)"
drawn R && plot R "\"#\" subscription receiving N retained messages" "retained messages" yes "seconds" "messages/s"
drawn P && plot P "QoS 1, N to N pairs, window 20" "publisher/subscriber pairs" yes "deliveries/s" "p99 latency (us)"
drawn W && plot W "QoS 1, N pairs on topics of their own, 10 msg/s each" "publisher/subscriber pairs" yes \
    "broker CPU s per million deliveries" "p99 latency (us)"
echo "summary lines:"
for prefix in $curves; do
    case $prefix in
    C) points=$connected_points ;;
    T) points=$topic_points ;;
    R) points=$retained_points ;;
    P) points=$pair_points ;;
    W) points=$wide_points ;;
    esac
    for point in $points; do
        for round in $(seq "$rounds"); do
            printf 'kestrelix round=%s %s\n' "$round" \
                "$(cat "$work/$prefix-$point.kestrelix.$round" 2>/dev/null || echo "scenario=$prefix-$point result=missing")"
        done
    done
done
