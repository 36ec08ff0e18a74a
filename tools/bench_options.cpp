// Command line of kestrelix-bench.
#include "bench_options.h"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kx_bench {

namespace {

// The stream is the caller's choice: standard output when --help asked for the text, standard
// error when a bad option brought it up, so that a failed run leaves nothing on the stream where
// the summary line is expected.
void usage(FILE *to) {
    // Written with fputs because the text is no format string: the "<i%K>" in the --fill-topics
    // entry would be read as a conversion by the printf family.
    std::fputs(
        "Usage: kestrelix-bench [options]\n"
        "  --host HOST            broker address (127.0.0.1)\n"
        "  --port PORT            broker port (1883)\n"
        "  --publishers N         publishing connections (1)\n"
        "  --subscribers N        subscribing connections (1)\n"
        "  --topics LAYOUT        each: bench/<p> per publisher, subscriber s takes bench/<s mod N>;\n"
        "                         shared: everyone on bench/shared; wildcard: subscribers take bench/# (each)\n"
        "  --pub-qos Q, --sub-qos Q  0, 1 or 2 (0)\n"
        "  --payload BYTES        payload size, at least 24 (64)\n"
        "  --count N              messages per publisher (10000 unless --duration)\n"
        "  --duration SECONDS     publish for this long instead of a count\n"
        "  --rate MSGS_PER_SEC    all publishers together; 0 unthrottled (0)\n"
        "  --publisher-rate MSGS_PER_SEC  each publisher, instead of --rate; paced publishers\n"
        "                         start at phases spread over one period, as a fleet of devices would\n"
        "  --window N             unacknowledged publishes per publisher at QoS 1 and 2 (20)\n"
        "  --qos0-window N        at QoS 0, messages per publisher not yet seen by its subscribers,\n"
        "                         and never more than 4 MiB of payload; 0 leaves only the socket's\n"
        "                         own back-pressure (1000)\n"
        "  --connect-storm N      open N idle connections instead, and measure connections/s\n"
        "  --idle-seconds S       how long the storm's connections stay open (5)\n"
        "  --parallel N           handshakes in progress at once (64)\n"
        "  --prefill N            with --connect-storm: open and hold N connections first; only the\n"
        "                         storm's own are measured, with their CONNECT-to-CONNACK latency\n"
        "  --fill-topics N        one more connection subscribes to N topics before publishing starts,\n"
        "                         bench/f<i/K>/<i%K> beside the published bench/<p>\n"
        "  --fill-branch K        topics per branch of --fill-topics; 0 makes them all bench/f<i>,\n"
        "                         siblings of the published topics (1000)\n"
        "  --retained N           publish N retained messages (QoS 1, --window), then measure how\n"
        "                         long a \"#\" subscriber at --sub-qos takes to receive them all\n"
        "  --source-addresses N   bind client sockets to 127.0.0.2 onwards, N addresses in turn, so\n"
        "                         that a large storm is not limited by one address's local ports\n"
        "  --threads N            generator threads the connections are spread over, each with its own\n"
        "                         event loop (one per core this process may use, at most 8)\n"
        "  --broker-pid PID       report the broker's CPU time and memory\n"
        "  --grace SECONDS        silence after publishing before loss is counted (2)\n"
        "  --timeout SECONDS      hard bound on the whole run; 0 none (120)\n"
        "  --name TEXT            scenario name in the summary\n"
        "  --tls                  TLS to the broker, whose certificate must match --host\n"
        "  --cafile FILE          the CA that verifies the broker (the system's CAs)\n"
        "  --certfile FILE, --keyfile FILE  a client certificate and its key\n"
        "  --websockets           MQTT over WebSockets (wss with --tls)\n"
        "  --persistent-subscribers  subscribers keep sessions (clean session 0), whose deliveries\n"
        "                         a broker with persistence must keep on disk before it acknowledges\n"
        "  --ws-path PATH         path of the WebSocket upgrade request (/mqtt)\n"
        "  --protocol LEVEL       3.1, 3.1.1 or 5: the MQTT version of every connection (3.1); at 5\n"
        "                         the CONNECT carries --window as its Receive Maximum when given\n"
        "Prints progress on standard error and one key=value summary line on standard output.\n"
        "Exit status: 0 done, 1 error, 2 timeout.\n",
        to);
}

// Works for any integer type, with the range taken from the field behind out. For the 16-bit port,
// 65535 parses and 65536 fails as out of range; for an unsigned field a leading minus fails too,
// so "-1" cannot wrap to a huge number.
template <typename T>
bool parse_number(const char *text, T *out) {
    const std::string_view view(text);
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *out);
    // The whole argument must be consumed: "12x" stops at the x and is refused, and an empty
    // argument fails with an error code. After "12x" *out already holds 12, so a caller must not
    // use it when the result is false.
    return ec == std::errc{} && end == view.data() + view.size();
}

// Reads any non-negative decimal, and serves the two rates as well as the times. Unlike
// parse_number it leaves *out untouched on failure. Zero passes, so an option that needs more than
// zero has to check that itself.
bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    // strtod reports overflow only through errno and does not clear it on success, so a value left
    // by an earlier call would make a good number look bad.
    errno = 0;
    const double value = std::strtod(text, &end);
    // Writing !(value >= 0) rather than value < 0 also turns away "nan", which strtod accepts and
    // which compares false with everything. "inf" is accepted without setting errno, hence the
    // separate finite check; "1e999" is caught by errno.
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0) || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

}  // namespace

// Works in two stages: the loop checks each value by itself and stores it, then the checks after
// it compare options with one another, so their order on the command line does not matter. The
// caller passes a default-constructed opt, since options not given keep what it holds. After a
// result of 1 it may be partly filled. getopt's position is global and not reset here, so this is
// meant to run once per process.
int parse_options(int argc, char **argv, options *opt) {
    // These values must run from 1 in the same order as the rows of longs, because the error
    // message finds an option's name at longs[which - 1]. A new option goes into the same place in
    // both lists. They also have to stay below '?' (63), which getopt_long returns for an error.
    enum {
        o_host = 1,
        o_port,
        o_pubs,
        o_subs,
        o_topics,
        o_pub_qos,
        o_sub_qos,
        o_payload,
        o_count,
        o_duration,
        o_rate,
        o_publisher_rate,
        o_window,
        o_qos0_window,
        o_storm,
        o_idle,
        o_parallel,
        o_prefill,
        o_fill_topics,
        o_fill_branch,
        o_retained,
        o_sources,
        o_pid,
        o_grace,
        o_timeout,
        o_name,
        o_tls,
        o_cafile,
        o_certfile,
        o_keyfile,
        o_websockets,
        o_persistent_subscribers,
        o_ws_path,
        o_protocol,
        o_threads,
        o_help,
    };
    // With a null flag pointer, getopt_long returns the last member of the row that matched. The
    // row of zeros ends the table, and no row may follow it.
    static const option longs[] = {
        {"host", required_argument, nullptr, o_host},
        {"port", required_argument, nullptr, o_port},
        {"publishers", required_argument, nullptr, o_pubs},
        {"subscribers", required_argument, nullptr, o_subs},
        {"topics", required_argument, nullptr, o_topics},
        {"pub-qos", required_argument, nullptr, o_pub_qos},
        {"sub-qos", required_argument, nullptr, o_sub_qos},
        {"payload", required_argument, nullptr, o_payload},
        {"count", required_argument, nullptr, o_count},
        {"duration", required_argument, nullptr, o_duration},
        {"rate", required_argument, nullptr, o_rate},
        {"publisher-rate", required_argument, nullptr, o_publisher_rate},
        {"window", required_argument, nullptr, o_window},
        {"qos0-window", required_argument, nullptr, o_qos0_window},
        {"connect-storm", required_argument, nullptr, o_storm},
        {"idle-seconds", required_argument, nullptr, o_idle},
        {"parallel", required_argument, nullptr, o_parallel},
        {"prefill", required_argument, nullptr, o_prefill},
        {"fill-topics", required_argument, nullptr, o_fill_topics},
        {"fill-branch", required_argument, nullptr, o_fill_branch},
        {"retained", required_argument, nullptr, o_retained},
        {"source-addresses", required_argument, nullptr, o_sources},
        {"broker-pid", required_argument, nullptr, o_pid},
        {"grace", required_argument, nullptr, o_grace},
        {"timeout", required_argument, nullptr, o_timeout},
        {"name", required_argument, nullptr, o_name},
        {"tls", no_argument, nullptr, o_tls},
        {"cafile", required_argument, nullptr, o_cafile},
        {"certfile", required_argument, nullptr, o_certfile},
        {"keyfile", required_argument, nullptr, o_keyfile},
        {"websockets", no_argument, nullptr, o_websockets},
        {"persistent-subscribers", no_argument, nullptr, o_persistent_subscribers},
        {"ws-path", required_argument, nullptr, o_ws_path},
        {"protocol", required_argument, nullptr, o_protocol},
        {"threads", required_argument, nullptr, o_threads},
        {"help", no_argument, nullptr, o_help},
        {nullptr, 0, nullptr, 0},
    };
    // Remember that the option was given, which the fields alone cannot show once defaults are
    // filled in: the check for both and the default count depend on it.
    bool counted = false, timed = false;
    for (;;) {
        // The empty short option string means that only long options exist, so "-h" is an error.
        // getopt_long also accepts an unambiguous beginning, such as --dur for --duration, so a
        // new name can make a shortening that used to work ambiguous.
        const int which = getopt_long(argc, argv, "", longs, nullptr);
        if (which == -1) break;
        bool ok = true;
        switch (which) {
            case o_host: opt->host = optarg; break;
            case o_port: ok = parse_number(optarg, &opt->port) && opt->port > 0; break;
            // Zero is allowed, for a run with subscribers only; whether anything is left to do is
            // decided after the loop, when the other counts are known.
            case o_pubs: ok = parse_number(optarg, &opt->publishers) && opt->publishers >= 0; break;
            case o_subs: ok = parse_number(optarg, &opt->subscribers) && opt->subscribers >= 0; break;
            case o_topics:
                if (std::strcmp(optarg, "each") == 0)
                    opt->layout = topic_layout::each;
                else if (std::strcmp(optarg, "shared") == 0)
                    opt->layout = topic_layout::shared;
                else if (std::strcmp(optarg, "wildcard") == 0)
                    opt->layout = topic_layout::wildcard;
                else
                    ok = false;
                break;
            case o_pub_qos: ok = parse_number(optarg, &opt->pub_qos) && opt->pub_qos >= 0 && opt->pub_qos <= 2; break;
            case o_sub_qos: ok = parse_number(optarg, &opt->sub_qos) && opt->sub_qos >= 0 && opt->sub_qos <= 2; break;
            // The stamp has to fit, so 24 is the smallest size accepted and 23 is refused.
            case o_payload: ok = parse_number(optarg, &opt->payload) && opt->payload >= stamp_size; break;
            case o_count:
                ok = parse_number(optarg, &opt->count) && opt->count > 0;
                counted = true;
                break;
            case o_duration:
                ok = parse_seconds(optarg, &opt->duration) && opt->duration > 0;
                timed = true;
                break;
            case o_rate: ok = parse_seconds(optarg, &opt->rate); break;
            case o_publisher_rate: ok = parse_seconds(optarg, &opt->publisher_rate); break;
            case o_window:
                ok = parse_number(optarg, &opt->window) && opt->window > 0 && opt->window < 60000;
                // Kept apart from the value because a typed "--window 20" equals the default and
                // could not be told from it later.
                opt->window_given = true;
                break;
            case o_qos0_window: ok = parse_number(optarg, &opt->qos0_window); break;
            case o_storm: ok = parse_number(optarg, &opt->storm) && opt->storm > 0; break;
            case o_idle: ok = parse_seconds(optarg, &opt->idle_seconds); break;
            case o_parallel: ok = parse_number(optarg, &opt->parallel) && opt->parallel > 0; break;
            // Zero is a valid request here and differs from the default of -1, which stands for
            // the option not being given.
            case o_prefill: ok = parse_number(optarg, &opt->prefill) && opt->prefill >= 0; break;
            case o_fill_topics: ok = parse_number(optarg, &opt->fill_topics) && opt->fill_topics >= 0; break;
            case o_fill_branch: ok = parse_number(optarg, &opt->fill_branch) && opt->fill_branch >= 0; break;
            case o_retained: ok = parse_number(optarg, &opt->retained) && opt->retained > 0; break;
            case o_sources: ok = parse_number(optarg, &opt->sources) && opt->sources > 0 && opt->sources <= 250; break;
            case o_pid: ok = parse_number(optarg, &opt->broker_pid) && opt->broker_pid > 0; break;
            case o_grace: ok = parse_seconds(optarg, &opt->grace); break;
            case o_timeout: ok = parse_seconds(optarg, &opt->timeout); break;
            case o_name: opt->name = optarg; break;
            case o_tls: opt->tls = true; break;
            case o_cafile: opt->cafile = optarg; break;
            case o_certfile: opt->certfile = optarg; break;
            case o_keyfile: opt->keyfile = optarg; break;
            case o_websockets: opt->websockets = true; break;
            case o_persistent_subscribers: opt->persistent_subscribers = true; break;
            case o_ws_path:
                opt->ws_path = optarg;
                // The path goes into the request line of an HTTP upgrade, where a space would end
                // it early and a carriage return or line feed would break the line.
                ok = !opt->ws_path.empty() && opt->ws_path[0] == '/' &&
                     opt->ws_path.find_first_of(" \r\n") == std::string::npos;
                break;
            case o_protocol:
                // The argument is the version's name, while the field holds the level number sent
                // in CONNECT: "3.1.1" becomes 4. The match is exact, so "4" and "5.0" are refused.
                if (std::strcmp(optarg, "3.1") == 0)
                    opt->protocol = 3;
                else if (std::strcmp(optarg, "3.1.1") == 0)
                    opt->protocol = 4;
                else if (std::strcmp(optarg, "5") == 0)
                    opt->protocol = 5;
                else
                    ok = false;
                break;
            // Zero, the default that leaves the number to the cores available, cannot be typed;
            // leaving the option out is the way to get it.
            case o_threads: ok = parse_number(optarg, &opt->threads) && opt->threads > 0 && opt->threads <= 64; break;
            case o_help: usage(stdout); return 0;
            // getopt_long returns '?' for an unknown or ambiguous option and for a missing value,
            // and has already printed which one it was, so only the usage text is added.
            default: usage(stderr); return 1;
        }
        if (!ok) {
            // For "--pub-qos 3", which is 6 and longs[5] gives "pub-qos". optarg is null for
            // options without an argument, but those cases never clear ok, so it is not printed
            // for them.
            std::fprintf(stderr, "kestrelix-bench: invalid value '%s' for --%s\n", optarg, longs[which - 1].name);
            return 1;
        }
    }
    // Words that belong to no option are left from optind onwards. This catches a value given to a
    // switch, as in "--tls yes", where "yes" would otherwise be ignored silently.
    if (optind < argc) {
        std::fprintf(stderr, "kestrelix-bench: unexpected argument '%s'\n", argv[optind]);
        return 1;
    }
    if (counted && timed) {
        std::fprintf(stderr, "kestrelix-bench: --count and --duration exclude each other\n");
        return 1;
    }
    // Zero means unthrottled for both, so "--rate 0 --publisher-rate 5" is accepted and only two
    // real rates conflict.
    if (opt->rate > 0 && opt->publisher_rate > 0) {
        std::fprintf(stderr, "kestrelix-bench: --rate and --publisher-rate exclude each other\n");
        return 1;
    }
    if (!opt->tls && (!opt->cafile.empty() || !opt->certfile.empty() || !opt->keyfile.empty())) {
        std::fprintf(stderr, "kestrelix-bench: --cafile, --certfile and --keyfile need --tls\n");
        return 1;
    }
    // Comparing the two empty() results is true when exactly one is set; neither or both pass.
    if (opt->certfile.empty() != opt->keyfile.empty()) {
        std::fprintf(stderr, "kestrelix-bench: --certfile and --keyfile go together\n");
        return 1;
    }
    // Compares with 0 rather than testing for a positive number, so an explicit "--prefill 0"
    // without a storm is refused as well.
    if (opt->prefill >= 0 && opt->storm == 0) {
        std::fprintf(stderr, "kestrelix-bench: --prefill needs --connect-storm\n");
        return 1;
    }
    if (opt->retained > 0 && (opt->storm > 0 || counted || timed || opt->fill_topics > 0)) {
        std::fprintf(stderr,
                     "kestrelix-bench: --retained excludes --connect-storm, --count, --duration and --fill-topics\n");
        return 1;
    }
    if (opt->retained > 0) {
        // One publisher stores them, at QoS 1 so that its last acknowledgement says
        // every one is in; one subscriber of "#" receives them.
        opt->publishers = opt->subscribers = 1;
        // Replaces whatever --pub-qos said, as the line above does for the numbers of connections;
        // --sub-qos stays as given.
        opt->pub_qos = 1;
        opt->count = static_cast<std::uint64_t>(opt->retained);
        // Returns before the default count below, which would otherwise replace the number just
        // stored: with "--retained 500" both flags are false and count would become 10000.
        return -1;
    }
    // With --duration alone count stays 0, which marks the run as limited by time.
    if (!counted && !timed) opt->count = 10000;
    if (opt->storm == 0 && opt->publishers == 0 && opt->subscribers == 0) {
        std::fprintf(stderr, "kestrelix-bench: nothing to do: no publishers, subscribers or connect storm\n");
        return 1;
    }
    return -1;
}

}  // namespace kx_bench
