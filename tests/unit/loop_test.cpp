// The main loop's registration of sockets: a socket the system refuses to watch is
// closed with an error line rather than kept open and never read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "context.h"
#include "database.h"
#include "kestrelix.h"
#include "loop.h"
#include "memory.h"
#include "persist.h"

namespace {

struct loop_test : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    broker_config config_{};
    broker_db db_{};
    void SetUp() override {
        db_.config = &config_;
        ASSERT_EQ(mqtt3_db_open(&config_, &db_), rc_success);
    }
    void TearDown() override {
        for (int i = 0; i < db_.client_slots; i++)
            mqtt3_context_cleanup(&db_, db_.clients[i], true);
        mqtt3_mem_free(db_.clients);
        (void)mqtt3_db_free(&db_);
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }
    client_context *place(int fd, const char *id) {
        client_context *context = mqtt3_context_new(-1);
        context->core.socket_fd = fd;
        context->core.id = mqtt3_mem_strdup(id);
        EXPECT_GE(mqtt3_context_place(&db_, context), 0);
        return context;
    }
};

}  // namespace

TEST_F(loop_test, a_socket_epoll_refuses_is_closed_with_an_error_line_and_the_others_stay_watched) {
    char path[] = "/tmp/kx-loop-test-XXXXXX";
    const int file = mkstemp(path);  // epoll refuses regular files with EPERM
    ASSERT_GE(file, 0);
    unlink(path);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client_context *refused = place(file, "refused");
    client_context *watched = place(pair[0], "watched");

    keep_running = 0;  // registration only: the loop returns before its first wait
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt3_event_loop(&db_, nullptr, 0, -1), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error: Unable to watch the connection of refused: "), std::string::npos) << log;
    EXPECT_EQ(log.find("watched:"), std::string::npos) << log;
    EXPECT_EQ(refused->core.socket_fd, -1);
    EXPECT_EQ(watched->core.socket_fd, pair[0]);
    close(pair[1]);
}
