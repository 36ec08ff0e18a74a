// Interoperability with a real client library: Eclipse Paho C speaking MQTT 3.1.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "harness.h"

using namespace kx_test;

namespace {

struct paho_client {
    MQTTClient handle = nullptr;
    paho_client(int port, const std::string &id) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        MQTTClient_create(&handle, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    }
    ~paho_client() {
        if (handle) {
            if (MQTTClient_isConnected(handle)) MQTTClient_disconnect(handle, 1000);
            MQTTClient_destroy(&handle);
        }
    }
    int connect(int keepalive = 60, bool clean = true) {
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.MQTTVersion = MQTTVERSION_3_1;
        options.keepAliveInterval = keepalive;
        options.cleansession = clean;
        return MQTTClient_connect(handle, &options);
    }
};

}  // namespace

TEST(paho, connects_pings_through_its_keepalive_and_disconnects) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type debug\nlog_type notice\n"));
    paho_client client(broker.port, "paho-ping");
    ASSERT_EQ(client.connect(1), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(broker.wait_for_err("New client connected from 127.0.0.1 as paho-ping."));
    // With a one-second keepalive the library must ping within a few seconds, and the
    // broker must answer, or the library would drop the connection.
    EXPECT_TRUE(broker.wait_for_err("Received PINGREQ from paho-ping", 6s));
    EXPECT_TRUE(broker.wait_for_err("Sending PINGRESP to paho-ping", 1s));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(MQTTClient_isConnected(client.handle));
    EXPECT_EQ(MQTTClient_disconnect(client.handle, 1000), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(broker.wait_for_err("Received DISCONNECT from paho-ping"));
    EXPECT_EQ(broker.count_err("has exceeded timeout"), 0);
    EXPECT_EQ(broker.stop(), 0);
}
