// Output side of a bench connection; the input side is a template in the header.
#include "bench_wire.h"

#include "memory.h"
#include "util_krex.h"

namespace kx_bench {

void drop_queued_head(connection_core *core) {
    packet_buffer *head = kx_packet_dequeue(core);
    _kestrelix_packet_reset(head);
    mqtt3_mem_free(head);
}

flush_result flush_output(connection_core *core, wire *io) {
    for (;;) {
        // Copy whole packets into the stage while they fit; a copy of a few dozen
        // bytes is far cheaper than a system call per packet.
        while (packet_buffer *head = core->outgoing_queue) {
            const std::size_t staged = io->out_end - io->out_start;
            if (staged == 0 && head->bytes_left > io->stage.size() / 2) break;
            if (head->bytes_left > io->stage.size() - io->out_end) {
                if (io->out_start > 0) {
                    std::memmove(io->stage.data(), io->stage.data() + io->out_start, staged);
                    io->out_start = 0;
                    io->out_end = staged;
                }
                if (head->bytes_left > io->stage.size() - io->out_end) break;
            }
            std::memcpy(io->stage.data() + io->out_end, head->buffer + head->pos, head->bytes_left);
            io->out_end += head->bytes_left;
            drop_queued_head(core);
        }
        const std::uint8_t *from;
        std::size_t length;
        packet_buffer *direct = nullptr;
        if (io->out_end > io->out_start) {
            from = io->stage.data() + io->out_start;
            length = io->out_end - io->out_start;
        } else if (core->outgoing_queue) {
            direct = core->outgoing_queue;
            from = direct->buffer + direct->pos;
            length = direct->bytes_left;
        } else {
            io->out_start = io->out_end = 0;
            if (!_kestrelix_net_want_write(core)) return flush_result::done;
            // The transport holds bytes of its own: a write of nothing pushes them.
            if (_kestrelix_net_writev(core, nullptr, 0) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                errno != EINTR) {
                return flush_result::failed;
            }
            return _kestrelix_net_want_write(core) ? flush_result::blocked : flush_result::done;
        }
        const ssize_t written = _kestrelix_net_write(core, from, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return flush_result::blocked;
            return flush_result::failed;
        }
        const auto n = static_cast<std::size_t>(written);
        if (direct) {
            direct->pos += static_cast<std::uint32_t>(n);
            direct->bytes_left -= static_cast<std::uint32_t>(n);
            if (direct->bytes_left == 0) drop_queued_head(core);
        } else {
            io->out_start += n;
            if (io->out_start == io->out_end) io->out_start = io->out_end = 0;
        }
    }
}

}  // namespace kx_bench
