// A short soak of the acknowledged flows under load: the shipped load generator
// drives the real broker for a few seconds per case with a full window of
// publications in flight, and every message must arrive exactly once, at the QoS
// the subscription allows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "harness.h"

using namespace kx_test;

namespace {

std::string bench_binary() { return KX_BENCH_TOOL; }

struct bench_run {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the load generator to completion in dir; killed if it outlives the deadline
// (it has its own, shorter, --timeout).
bench_run run_bench(const std::vector<std::string> &args, const std::string &dir, std::chrono::seconds deadline) {
    const std::string binary = bench_binary();
    const pid_t child = fork();
    if (child == 0) {
        const int out = open((dir + "/bench.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir + "/bench.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        exec_program(binary, args);
    }
    bench_run result;
    if (child < 0) return result;
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) {
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    result.out = read_file(dir + "/bench.out");
    result.err = read_file(dir + "/bench.err");
    return result;
}

// The key=value pairs of the summary line, the one line that starts "scenario=".
std::map<std::string, std::string> summary_of(const std::string &out) {
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("scenario=", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return values;
}

// A run that ended well, in which every message published reached every subscriber
// of it exactly once and intact, and more than at_least were published.
void expect_every_message_once(const bench_run &run, unsigned long long at_least) {
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    auto summary = summary_of(run.out);
    ASSERT_FALSE(summary.empty()) << run.out;
    EXPECT_EQ(summary["result"], "ok");
    EXPECT_EQ(summary["lost"], "0");
    EXPECT_EQ(summary["dup"], "0");
    EXPECT_EQ(summary["stray"], "0");
    EXPECT_EQ(summary["corrupt"], "0");
    // A delivery at the wrong QoS or an acknowledgement for an unknown id.
    EXPECT_EQ(summary["proto_err"], "0");
    EXPECT_EQ(summary["delivered"], summary["expected"]);
    // A run that moved nothing proves nothing.
    EXPECT_GT(std::stoull(summary["published"]), at_least) << run.out;
    EXPECT_GT(std::stoull(summary["delivered"]), 0u) << run.out;
}

// A case of the generator's own flags, and the summary's values it must give.
struct flagged_row {
    const char *name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> expected;
};

}  // namespace

TEST(bench_soak, acknowledged_flows_lose_and_repeat_nothing) {
    ASSERT_EQ(access(bench_binary().c_str(), X_OK), 0) << bench_binary() << " is missing: build kestrelix-bench";
    struct row {
        const char *name;
        int publishers, subscribers;
        const char *topics;
        int pub_qos, sub_qos;
        const char *protocol;  // null: the generator's default, 3.1
        const char *window;
    };
    const row rows[] = {
        {"qos1 pairs", 4, 4, "each", 1, 1, nullptr, "20"},
        {"qos2 pairs", 4, 4, "each", 2, 2, nullptr, "20"},
        // Two subscribers of one topic, one of them downgraded: the broker must run
        // both exchanges at once and deliver each at the lower QoS.
        {"qos2 published, qos1 fan-out", 2, 3, "shared", 2, 1, nullptr, "20"},
        // Level 5 on a listener that serves level 5 alone, so a generator that fell
        // back to an older level would be refused: a level-5 acknowledgement read or
        // built wrong on either side shows as loss, a repeat or a protocol error.
        {"level 5, qos1 pairs", 4, 4, "each", 1, 1, "5", "20"},
        {"level 5, qos2 pairs", 4, 4, "each", 2, 2, "5", "20"},
        // A window below max_inflight_messages goes out as the Receive Maximum, which
        // the broker must hold to without stalling the subscribers.
        {"level 5, qos2 published, qos1 fan-out, Receive Maximum 5", 2, 3, "shared", 2, 1, "5", "5"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        const std::string only = r.protocol ? std::string("protocol_versions ") + r.protocol + "\n" : "";
        // No delivery may be dropped for a full held list: the soak counts every one.
        ASSERT_TRUE(broker.start(only + "max_queued_messages 0\nmax_inflight_messages 20\n"));
        std::vector<std::string> args = {"--port",        std::to_string(broker.port),
                                         "--publishers",  std::to_string(r.publishers),
                                         "--subscribers", std::to_string(r.subscribers),
                                         "--topics",      r.topics,
                                         "--pub-qos",     std::to_string(r.pub_qos),
                                         "--sub-qos",     std::to_string(r.sub_qos),
                                         "--window",      r.window,
                                         "--duration",    "2",
                                         "--timeout",     "40",
                                         "--broker-pid",  std::to_string(broker.pid)};
        if (r.protocol) args.insert(args.end(), {"--protocol", r.protocol});
        const bench_run run = run_bench(args, broker.dir, 60s);
        expect_every_message_once(run, 100);
        if (r.protocol) {
            EXPECT_EQ(summary_of(run.out)["protocol"], r.protocol) << run.out;
        }
        EXPECT_TRUE(broker.running()) << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
}

// The load generator over TLS (verifying the broker with the CA), over WebSockets and
// over both: every message arrives once, whole, and the acknowledgements find their
// way back. The large payload spans TLS records and takes a WebSocket frame with a
// 64-bit length.
TEST(bench_transports, tls_websockets_and_wss_lose_and_repeat_nothing) {
    ASSERT_EQ(access(bench_binary().c_str(), X_OK), 0) << bench_binary() << " is missing: build kestrelix-bench";
    test_certificates certs;
    certs.dir = make_temp_dir();
    struct removal {
        std::string dir;
        ~removal() { remove_tree(dir); }
    } const removed{certs.dir};
    ASSERT_TRUE(certs.self_signed("ca", "/CN=kestrelix test CA") && certs.request("server", "/CN=localhost") &&
                certs.sign("server", "ca", 2, "subjectAltName=DNS:localhost,IP:127.0.0.1"));
    const std::vector<std::string> tls = {"--tls", "--cafile", certs.path("ca.crt")};
    struct row {
        const char *name;
        std::string listener;
        std::vector<std::string> flags;
        const char *payload;
    };
    const row rows[] = {
        {"tls", certs.server_lines(), tls, "64"},
        {"websockets", "protocol websockets\n", {"--websockets"}, "64"},
        {"wss, large payloads",
         "protocol websockets\n" + certs.server_lines(),
         {tls[0], tls[1], tls[2], "--websockets"},
         "70000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        int port = 0;
        ASSERT_TRUE(start_with_second_listener(broker, &port, r.listener, "max_queued_messages 0\n")) << broker.err();
        std::vector<std::string> args = {"--port",        std::to_string(port),
                                         "--publishers",  "2",
                                         "--subscribers", "2",
                                         "--pub-qos",     "1",
                                         "--sub-qos",     "1",
                                         "--payload",     r.payload,
                                         "--duration",    "1",
                                         "--timeout",     "20"};
        args.insert(args.end(), r.flags.begin(), r.flags.end());
        const bench_run run = run_bench(args, broker.dir, 30s);
        expect_every_message_once(run, 0);
        EXPECT_TRUE(broker.running()) << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
}

// The set-up modes of the scaling curves: a prefill that connects fewer clients than
// asked, a tree filled with fewer topics, or retained messages that do not all come
// back (or come back without their flag) would turn a curve into a wrong one.
TEST(bench_soak, scaling_modes_build_what_they_claim) {
    ASSERT_EQ(access(bench_binary().c_str(), X_OK), 0) << bench_binary() << " is missing: build kestrelix-bench";
    const flagged_row rows[] = {
        {"prefill, then a storm from 4 source addresses",
         {"--connect-storm", "50", "--prefill", "300", "--idle-seconds", "0", "--source-addresses", "4"},
         {{"conns", "350"}, {"prefill", "300"}, {"dropped", "0"}}},
        {"publishing beside 1,500 topics in branches of 1,000",
         {"--publishers", "2", "--subscribers", "2", "--fill-topics", "1500", "--duration", "1"},
         {{"lost", "0"}, {"dup", "0"}, {"stray", "0"}, {"proto_err", "0"}, {"fill_topics", "1500"}}},
        {"retained messages to a QoS 1 \"#\" subscriber",
         {"--retained", "2500", "--sub-qos", "1"},
         {{"delivered", "2500"}, {"lost", "0"}, {"dup", "0"}, {"proto_err", "0"}, {"corrupt", "0"}}},
    };
    for (const flagged_row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        ASSERT_TRUE(broker.start("max_queued_messages 0\n"));
        std::vector<std::string> args = {"--port", std::to_string(broker.port), "--timeout", "30"};
        args.insert(args.end(), r.flags.begin(), r.flags.end());
        const bench_run run = run_bench(args, broker.dir, 45s);
        ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
        auto summary = summary_of(run.out);
        EXPECT_EQ(summary["result"], "ok") << run.out;
        for (const auto &[key, value] : r.expected)
            EXPECT_EQ(summary[key], value) << key << " in " << run.out;
        EXPECT_TRUE(broker.running()) << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
}

// The connections spread over generator threads, each with its own loop and figures:
// the merged summary must count every message once, whichever thread published it and
// whichever received it, and each thread's own line must add up to the summary. The
// QoS 0 fan-in keeps a window so small that its publishers, on threads without a
// subscriber, wait for their window dozens of times: a subscriber's thread that failed
// to wake them would leave each wait to the loop's one-second tick and time the run out.
TEST(bench_threads, merged_figures_count_every_message_once) {
    ASSERT_EQ(access(bench_binary().c_str(), X_OK), 0) << bench_binary() << " is missing: build kestrelix-bench";
    const flagged_row rows[] = {
        {"QoS 1, 2 publishers to 4 subscribers of one topic",
         {"--publishers", "2", "--subscribers", "4", "--topics", "shared", "--pub-qos", "1", "--sub-qos", "1",
          "--duration", "1"},
         {}},
        {"QoS 0 fan-in paced by a window of 100",
         {"--publishers", "4", "--subscribers", "1", "--topics", "wildcard", "--count", "5000", "--qos0-window", "100"},
         {{"published", "20000"}, {"delivered", "20000"}}},
        {"a prefill, then a storm",
         {"--connect-storm", "60", "--prefill", "90", "--idle-seconds", "0"},
         {{"conns", "150"}, {"prefill", "90"}}},
    };
    for (const flagged_row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        ASSERT_TRUE(broker.start("max_queued_messages 0\nmax_inflight_messages 20\n"));
        std::vector<std::string> args = {
            "--port",       std::to_string(broker.port), "--threads", "3", "--timeout", "20",
            "--broker-pid", std::to_string(broker.pid)};
        args.insert(args.end(), r.flags.begin(), r.flags.end());
        const bench_run run = run_bench(args, broker.dir, 40s);
        ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
        auto summary = summary_of(run.out);
        EXPECT_EQ(summary["result"], "ok") << run.out;
        EXPECT_EQ(summary["threads"], "3") << run.out;
        EXPECT_EQ(summary["dropped"], "0") << run.out;
        for (const auto &[key, value] : r.expected)
            EXPECT_EQ(summary[key], value) << key << " in " << run.out;
        // Each thread's line: its connections and what it published and delivered.
        unsigned long long connections = 0, published = 0, delivered = 0;
        int threads = 0, fed_by_others = 0;
        std::istringstream lines(run.err);
        std::string line;
        while (std::getline(lines, line)) {
            int thread = -1;
            unsigned long long c = 0, p = 0, d = 0;
            if (std::sscanf(line.c_str(),
                            "kestrelix-bench: thread %d: connections %llu, published %llu, delivered %llu", &thread, &c,
                            &p, &d) != 4)
                continue;
            EXPECT_EQ(thread, threads) << line;
            EXPECT_GT(c, 0u) << line;
            threads++;
            connections += c;
            published += p;
            delivered += d;
            // More than its own publishers' messages could make, even if all its subscribers got each.
            if (d > p * std::stoull(summary["subs"])) fed_by_others++;
        }
        EXPECT_EQ(threads, 3) << run.err;
        EXPECT_EQ(std::to_string(connections), summary["conns"]) << run.err;
        EXPECT_EQ(std::to_string(published), summary["published"]) << run.err;
        EXPECT_EQ(std::to_string(delivered), summary["delivered"]) << run.err;
        if (summary["pubs"] == "0") {
            // The storm: the connect latencies of all three threads' storm connections.
            EXPECT_GT(std::stod(summary["connect_p99_us"]), 0) << run.out;
        } else {
            expect_every_message_once(run, 100);
            // Subscribers got messages from the publishers of other threads.
            EXPECT_GT(fed_by_others, 0) << run.err;
        }
        // One share of a CPU per thread while it worked, the busiest of them gen_busy.
        const std::string shares = summary["gen_busy_threads"];
        EXPECT_EQ(std::count(shares.begin(), shares.end(), ','), 2) << run.out;
        double busiest = 0;
        std::istringstream each(shares);
        std::string share;
        while (std::getline(each, share, ','))
            busiest = std::max(busiest, std::stod(share));
        EXPECT_EQ(std::stod(summary["gen_busy"]), busiest) << run.out;
        EXPECT_NE(run.err.find(", busy "), std::string::npos) << run.err;
        EXPECT_TRUE(broker.running()) << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
}

// A fleet in small: pairs each on a topic of their own, every publisher paced at its
// own rate on two threads. Each message must reach its own subscriber once and no
// other (a subscriber that counted another pair's message would hide a broker that
// crossed topics), the pace must hold (twenty a publisher in two seconds, not as many
// as the socket takes), and the figures the wide scenario reports must be there. Paced
// faster than a window of one allows, a publisher waits for each acknowledgement at
// its turn and must be served again once it comes, or it would fall silent.
TEST(bench_wide, paced_pairs_each_get_their_own_messages_once) {
    ASSERT_EQ(access(bench_binary().c_str(), X_OK), 0) << bench_binary() << " is missing: build kestrelix-bench";
    struct row {
        const char *name;
        unsigned pairs;
        const char *rate, *window;
        unsigned long long at_least, at_most;  // published
    };
    const row rows[] = {
        {"50 pairs at 10 msg/s", 50, "10", "20", 900, 50 * 20},
        {"2 pairs at 5,000 msg/s with a window of 1", 2, "5000", "1", 1000, 2 * 10000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        ASSERT_TRUE(broker.start("max_queued_messages 0\nmax_inflight_messages 20\n"));
        const std::string pairs = std::to_string(r.pairs);
        const std::vector<std::string> args = {"--port",           std::to_string(broker.port),
                                               "--threads",        "2",
                                               "--publishers",     pairs,
                                               "--subscribers",    pairs,
                                               "--topics",         "each",
                                               "--pub-qos",        "1",
                                               "--sub-qos",        "1",
                                               "--publisher-rate", r.rate,
                                               "--window",         r.window,
                                               "--duration",       "2",
                                               "--timeout",        "20",
                                               "--broker-pid",     std::to_string(broker.pid)};
        const bench_run run = run_bench(args, broker.dir, 40s);
        expect_every_message_once(run, r.at_least);
        auto summary = summary_of(run.out);
        // One subscriber a topic: each message is expected once, and received once.
        EXPECT_EQ(summary["expected"], summary["published"]) << run.out;
        EXPECT_EQ(summary["received"], summary["delivered"]) << run.out;
        EXPECT_LE(std::stoull(summary["published"]), r.at_most) << run.out;
        EXPECT_EQ(summary["threads"], "2") << run.out;
        EXPECT_GT(std::stod(summary["deliveries_per_s"]), 0) << run.out;
        EXPECT_GT(std::stod(summary["p99_us"]), 0) << run.out;
        EXPECT_GT(std::stod(summary["cpu_s_per_mdeliv"]), 0) << run.out;
        EXPECT_TRUE(broker.running()) << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
}
