// The byte side of one bench connection: what the connection library queued on
// the core goes out through a staging buffer, so that a run of small packets costs
// one write; what the socket delivers is cut into whole packets in place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_stats.h"
#include "krex.h"
#include "net_krex.h"

namespace kx_bench {

struct wire {
    // Bytes read but not yet handled lie in in[in_start, in_end).
    std::vector<std::uint8_t> in;
    std::size_t in_start = 0, in_end = 0;
    // Packets taken off the core's queue wait in stage[out_start, out_end).
    std::vector<std::uint8_t> stage;
    std::size_t out_start = 0, out_end = 0;

    // Also bytes a transport took but holds (a TLS record, a WebSocket frame).
    bool output_pending(const connection_core &core) const {
        return core.outgoing_queue || out_end > out_start || _kestrelix_net_want_write(&core);
    }
};

// Hands the head packet of the core's queue back to the heap.
void drop_queued_head(connection_core *core);

enum class flush_result { done, blocked, failed };
// Writes until the queue and the stage are empty (done) or the socket is full
// (blocked; the rest waits in place). A packet larger than half the stage goes out
// straight from its own buffer. failed: a socket error, errno says which.
flush_result flush_output(connection_core *core, wire *io);

enum class read_result { more, closed, failed, malformed, stopped };

// Reads what the socket has (a few reads at most, so that one busy connection
// cannot hold the loop) and calls on_packet(header, body, length, now) for every
// complete packet, now being when the read that completed it returned: one clock
// reading a read, not one a packet; a false answer stops with read_result::stopped. more: the
// socket is drained for now; closed: the peer ended the stream; failed: errno.
template <typename Handler>
read_result read_packets(connection_core *core, wire *io, Handler &&on_packet) {
    for (int reads = 0; reads < 4; reads++) {
        if (io->in_end == io->in.size()) {
            if (io->in_start > 0) {
                std::memmove(io->in.data(), io->in.data() + io->in_start, io->in_end - io->in_start);
                io->in_end -= io->in_start;
                io->in_start = 0;
            } else {
                io->in.resize(io->in.size() * 2);
            }
        }
        const ssize_t got = _kestrelix_net_read(core, io->in.data() + io->in_end, io->in.size() - io->in_end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read_result::more;
        if (got < 0) return read_result::failed;
        if (got == 0) return read_result::closed;
        io->in_end += static_cast<std::size_t>(got);
        const std::uint64_t now = monotonic_ns();

        while (io->in_end > io->in_start) {
            std::uint8_t *at = io->in.data() + io->in_start;
            const std::size_t have = io->in_end - io->in_start;
            std::uint32_t body = 0, multiplier = 1;
            std::size_t used = 1;
            bool length_known = false;
            while (used < have && used <= 4) {
                const std::uint8_t digit = at[used++];
                body += (digit & 0x7Fu) * multiplier;
                multiplier *= 128;
                if (!(digit & 0x80)) {
                    length_known = true;
                    break;
                }
            }
            if (!length_known) {
                if (used > 4) return read_result::malformed;  // a fifth length byte
                break;
            }
            const std::size_t total = used + body;
            if (total > have) {
                // The rest of this packet must fit behind what is already here.
                if (total > io->in.size() - io->in_start) {
                    std::memmove(io->in.data(), at, have);
                    io->in_start = 0;
                    io->in_end = have;
                    if (total > io->in.size()) io->in.resize(total > 2 * io->in.size() ? total : 2 * io->in.size());
                }
                break;
            }
            io->in_start += total;
            if (!on_packet(at[0], at + used, body, now)) return read_result::stopped;
        }
        if (io->in_start == io->in_end) io->in_start = io->in_end = 0;
        if (static_cast<std::size_t>(got) < io->in.size() / 2) break;  // the socket is most likely empty
    }
    return read_result::more;
}

}  // namespace kx_bench
