// A persistence file with level-5 records through the real broker and kestrelix-db: the
// broker restores it and writes it back whole at shutdown, and the dump shows the
// level-5 fields only where a file has them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"

using namespace kx_test;

namespace {

const std::string corpus = std::string(KX_SOURCE_DIR) + "/tests/fuzz/corpus/persist/";

// The dump's lines that only level-5 records print.
const char *const level5_lines[] = {
    "  id 1 topic \"a/b\" qos 1 retain 1 origin \"pub\" origin mid 1 length 5 payload \"hello\" expires at "
    "4102444800 properties 22 bytes\n",
    "  client \"c5\": 2 messages level 5 session expiry 120 ends at 4102444800\n",
    "    mid 4 store id 2 out qos 1 retain 0 state publish1_due dup 0 subscription id 9\n",
    "  client \"forever\": 0 messages level 5 session expiry 4294967295 ends at 0\n",
    "  client \"c5\" topic \"a/+\" qos 1 options 12 subscription id 9\n",
    "  client \"c5\" topic \"z\" qos 2 options 0 subscription id 268435455\n",
};

}  // namespace

TEST(mqtt5_persist, the_broker_restores_a_level_5_file_and_saves_it_back_whole) {
    char pattern[] = "/tmp/kx_m5persist_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::copy_file(corpus + "seed-level5-full", dir + "/kestrelix.db");
    {
        broker_process broker;
        ASSERT_TRUE(broker.start("persistence true\npersistence_location " + dir + "/\n"));
        EXPECT_TRUE(broker.wait_for_err("Restored 3 messages, 4 sessions, 3 subscriptions and 1 retained messages"))
            << broker.err();
        EXPECT_EQ(broker.stop(), 0);
    }
    const run_result dump = run_program(KX_DB_TOOL, {"dump", dir + "/kestrelix.db"}, dir);
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    // The save at shutdown opened the journal's next generation.
    EXPECT_NE(dump.out.find("version 4\njournal generation 1\n"), std::string::npos) << dump.out;
    for (const char *line : level5_lines)
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << "\nin:\n" << dump.out;
    // The $SYS messages the broker added are there too, beside what was restored.
    EXPECT_NE(dump.out.find("topic \"$SYS/broker/version\""), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(mqtt5_persist, the_dump_of_a_version_1_file_shows_nothing_of_level_5) {
    const run_result dump = run_program(KX_DB_TOOL, {"dump", corpus + "seed-full"}, "/tmp");
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_NE(dump.out.find("version 1\n"), std::string::npos);
    for (const char *word : {"expires at", "level 5", "subscription id", "options"})
        EXPECT_EQ(dump.out.find(word), std::string::npos) << word;
    const run_result json = run_program(KX_DB_TOOL, {"dump", "--json", corpus + "seed-level5-full"}, "/tmp");
    ASSERT_EQ(json.exit_code, 0) << json.err;
    for (const char *member : {"\"expires_at\":4102444800,\"properties_length\":22",
                               "\"level\":5,\"session_expiry\":120,\"session_ends_at\":4102444800",
                               "\"subscription_id\":9", "\"options\":12,\"subscription_id\":9"})
        EXPECT_NE(json.out.find(member), std::string::npos) << member << "\nin:\n" << json.out;
}
