// Small helpers of the main loop.
#pragma once

#include <cstddef>
#include <cstdio>

#include "broker.h"

// Keeps a bridge connection alive: PINGREQ after a keepalive without output, or the
// socket closed when the connection never completed. The result is not used.
int mqtt3_check_keepalive(client_context *context);

// One line buffer for reading text files line by line, grown through the heap
// wrappers so the heap figures stay true. The owner frees text.
struct line_buffer {
    char *text;  // owned; terminated after length bytes
    std::size_t capacity;
    std::size_t length;
};

enum line_result : int {
    line_read = 1,
    line_end = 0,
    line_nomem = -1,       // the buffer cannot grow
    line_unreadable = -2,  // a read error: a directory, a failing disk
};

// Reads one whole line of any length, without its line feed. A line is never cut into
// pieces: the tail of a long line read as a line of its own would be a setting or an
// entry the file never had. A read error never passes for the end of the file.
[[nodiscard]] line_result kx_read_line(std::FILE *file, line_buffer *line);
