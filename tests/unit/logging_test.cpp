// The log writer's priority mask and destinations.
#include <gtest/gtest.h>

#include <string>

#include "logging.h"
#include "memory.h"

namespace {

struct logged {
    std::string out;
    std::string err;
};

// Both streams are captured before write runs, so a line sent to the wrong stream shows up as an
// extra in the other string instead of getting lost.
template <typename F>
logged capture(F &&write) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    write();
    logged result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

void write_every_priority() {
    mqtt3_log_write(log_info, "info %d", 1);
    mqtt3_log_write(log_notice, "notice %s", "two");
    mqtt3_log_write(log_warning, "Warning: three");
    mqtt3_log_write(log_err, "Error: four");
    mqtt3_log_write(log_debug, "debug five");
}

}  // namespace

// Nothing is opened here, so the expected lines rest on the state in which the log starts out or
// was left by an earlier test.
TEST(logging, defaults_write_info_to_error_on_stderr_without_debug) {
    const logged got = capture(write_every_priority);
    EXPECT_EQ(got.err, "info 1\nnotice two\nWarning: three\nError: four\n");
    EXPECT_EQ(got.out, "");
}

TEST(logging, masks_and_destinations) {
    struct row {
        std::int32_t priorities;
        std::int32_t destinations;
        std::string out;
        std::string err;
    };
    const row rows[] = {
        {log_debug, dest_stdout, "debug five\n", ""},
        {log_err | log_warning, dest_stdout | dest_stderr, "Warning: three\nError: four\n",
         "Warning: three\nError: four\n"},
        {31, 0, "", ""},
        {0, dest_stderr, "", ""},
        {log_info, dest_stderr, "", "info 1\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.priorities * 100 + r.destinations);
        mqtt3_log_open(r.priorities, r.destinations);
        // Taken after the open and compared before the shut, so the figure covers just the five
        // writes, which must leave no counted memory held.
        const std::uint32_t heap = mqtt3_mem_current();
        const logged got = capture(write_every_priority);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(mqtt3_mem_current(), heap);
        // Being enabled takes both the debug bit and some destination: with destinations 0 the
        // right side is false whatever the mask.
        EXPECT_EQ(mqtt3_log_enabled(log_debug), (r.priorities & log_debug) && r.destinations);
        mqtt3_log_shut();
    }
    // The last row's shut leaves the log closed, while the next test expects an error line on
    // stderr, so it is opened again here.
    mqtt3_log_open(15, dest_stderr);
}

TEST(logging, a_long_message_is_cut_at_the_format_plus_499_characters) {
    // The format "%s" has 2 characters, so 2 + 499 = 501 of the 2000 are kept, and the newline
    // still follows the cut text.
    const std::string long_text(2000, 'x');
    const logged got = capture([&] { mqtt3_log_write(log_err, "%s", long_text.c_str()); });
    EXPECT_EQ(got.err, std::string(501, 'x') + "\n");
}
