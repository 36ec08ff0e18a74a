// What every fuzz target shares: a private scratch directory for the files a reader
// opens by path, and the heap check that ends every input.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "logging.h"
#include "memory.h"

namespace fuzz {

// A directory of this process under /dev/shm (or /tmp), so that writes, syncs and
// renames cost no disk. Removed at exit.
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/kx_fuzz_XXXXXX" : "/tmp/kx_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        static std::string removal;
        removal = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removal, ignored);
        });
        return pattern;
    }();
    return dir;
}

inline std::string scratch_path(const char *name) { return scratch_dir() + "/" + name; }

// Replaces the file at path with exactly these bytes.
inline void write_file(const std::string &path, const std::uint8_t *data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

// The log writer formats every line as the broker would, into /dev/null on standard
// output, so that the run stays quiet and the formatting is exercised all the same.
inline void quiet_logging(std::int32_t destinations) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) std::abort();
    close(null_fd);
    mqtt3_log_open(log_info | log_notice | log_warning | log_err | log_debug, destinations);
}

// Splits the input at the first line "#reload": the part before it and the part after it
// (both the whole input when there is no such line). In a file the mark is a comment.
inline void split_at_reload(std::string_view input, std::string_view *first, std::string_view *second) {
    constexpr std::string_view mark = "#reload\n";
    const std::size_t at = input.find(mark);
    if (at == std::string_view::npos || (at > 0 && input[at - 1] != '\n')) {
        *first = *second = input;
        return;
    }
    *first = input.substr(0, at);
    *second = input.substr(at + mark.size());
}

// Every block an input made must be given back by the time it is done: a leak that
// the broker's own accounting sees stops the run like a crash.
inline void check_heap(std::uint32_t start, const char *where) {
    const std::uint32_t now = mqtt3_mem_current();
    if (now == start) return;
    std::fprintf(stderr, "heap accounting: %s ends with %u bytes, started with %u\n", where, now, start);
    std::abort();
}

}  // namespace fuzz
