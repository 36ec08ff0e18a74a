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

// A text file opened for reading line by line, the prologue every reader of the
// configuration, password and ACL files shares: the file is closed and the line
// buffer freed on every way out of the reader.
class line_file {
    std::FILE *file_;
    line_buffer line_{};

  public:
    // Opens path for reading; when it cannot, is_open() is false and errno says why.
    explicit line_file(const char *path) noexcept : file_(std::fopen(path, "r")) {}
    line_file(const line_file &) = delete;
    line_file &operator=(const line_file &) = delete;
    ~line_file();
    bool is_open() const noexcept { return file_ != nullptr; }
    std::FILE *get() const noexcept { return file_; }

    // The next line as kx_read_line reads it; after line_read, text() holds it,
    // terminated, with its zero bytes if any, until the next call.
    [[nodiscard]] line_result next() { return kx_read_line(file_, &line_); }
    char *text() const noexcept { return line_.text; }
    std::size_t length() const noexcept { return line_.length; }
};
