// Command line of kestrelix-bench: what to run and against which broker.
#pragma once

#include <cstdint>
#include <string>

namespace kx_bench {

// Every payload begins with a stamp of this size: magic, publisher, sequence and
// send time; a smaller payload could not be measured.
inline constexpr std::uint32_t stamp_size = 24;

enum class topic_layout { each, shared, wildcard };

struct options {
    int publishers = 1;
    int subscribers = 1;
    topic_layout layout = topic_layout::each;
    int pub_qos = 0;
    int sub_qos = 0;
    std::uint32_t payload = 64;
    std::uint64_t count = 0;  // per publisher; 0 when --duration rules
    double duration = 0;
    double rate = 0;            // all publishers together, per second; 0 unthrottled
    double publisher_rate = 0;  // each publisher, per second; excludes rate
    std::uint32_t window = 20;
    bool window_given = false;  // --window on the command line: level 5 announces it
    // At QoS 0 the broker acknowledges nothing, so a publisher paces itself by the
    // deliveries its subscribers saw: kernel buffers of many megabytes would
    // otherwise turn latency into a measure of queue length.
    std::uint32_t qos0_window = 1000;
    int storm = 0;
    double idle_seconds = 5;
    int parallel = 64;  // handshakes in progress at once
    // Connections opened and held before the storm's own, which alone are measured;
    // -1 when not asked for (the summary then stays as it always was).
    int prefill = -1;
    // Topics subscribed to by one more connection before publishing starts, in
    // branches of fill_branch beside the published ones ("bench/f<i / K>/<i % K>"),
    // or with fill_branch 0 all siblings of the published ones ("bench/f<i>").
    int fill_topics = 0;
    int fill_branch = 1000;
    // Retained messages stored first, then the time for a "#" subscriber to get them.
    int retained = 0;
    // Client sockets bound to 127.0.0.2 onwards, this many addresses in turn; 0: the
    // kernel chooses.
    int sources = 0;
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    int broker_pid = 0;
    double timeout = 120;
    double grace = 2;
    std::string name;
    // TLS to the broker, verified with cafile (the system's CAs without one); a
    // client certificate with certfile and keyfile.
    bool tls = false;
    std::string cafile, certfile, keyfile;
    // MQTT in WebSocket frames, after an upgrade request for ws_path.
    bool websockets = false;
    bool persistent_subscribers = false;  // subscribers connect with clean session 0
    std::string ws_path = "/mqtt";
    // Generator threads the connections are spread over; 0: one per core this
    // process may use, at most 8.
    int threads = 0;
    // The protocol level of every connection: 3 (MQTT 3.1, "MQIsdp"), 4 (3.1.1) or 5.
    std::uint8_t protocol = 3;
};

// Fills opt from the command line. -1 to go on; otherwise the exit status (0 for
// --help, 1 for a bad command line, which has been explained on standard error).
int parse_options(int argc, char **argv, options *opt);

}  // namespace kx_bench
