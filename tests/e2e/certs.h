// Throw-away certificates made with the openssl command for one test: a CA, a server
// certificate for localhost and 127.0.0.1, client certificates from that CA (one of
// them expired) and one from a foreign CA. Nothing is checked in; all lives in dir.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_client.h"

namespace kx_test {

struct test_certificates {
    std::string dir;
    bool made = false;

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Runs openssl with the arguments in dir; false when it fails.
    bool openssl(const std::vector<std::string> &args) const {
        const run_result result = run_program("/usr/bin/openssl", args, dir, "", std::chrono::seconds(30));
        return result.exit_code == 0;
    }

    // A key and a certificate request for the subject: NAME.key, NAME.csr.
    bool request(const std::string &name, const std::string &subject) const {
        return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        name + ".key", "-out", name + ".csr", "-subj", subject});
    }

    bool self_signed(const std::string &name, const std::string &subject) const {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", subject});
    }

    // NAME.crt signed by the CA named ca; days below 0 make it expired already.
    bool sign(const std::string &name, const std::string &ca, int days, const std::string &extensions = "") const {
        std::vector<std::string> args = {"x509",
                                         "-req",
                                         "-in",
                                         name + ".csr",
                                         "-CA",
                                         ca + ".crt",
                                         "-CAkey",
                                         ca + ".key",
                                         "-CAcreateserial",
                                         "-out",
                                         name + ".crt",
                                         "-days",
                                         std::to_string(days)};
        if (!extensions.empty()) {
            run_program("/bin/sh", {"-c", "printf '%s\\n' '" + extensions + "' > " + name + ".ext"}, dir);
            args.insert(args.end(), {"-extfile", name + ".ext"});
        }
        return openssl(args);
    }

    // ca, server (CN localhost), alice (CN alice), expired (CN alice, expired), and
    // foreign (CN alice from the CA other).
    bool make_all() {
        made = self_signed("ca", "/CN=kestrelix test CA") && request("server", "/CN=localhost") &&
               sign("server", "ca", 2, "subjectAltName=DNS:localhost,IP:127.0.0.1") && request("alice", "/CN=alice") &&
               sign("alice", "ca", 2) && request("expired", "/CN=alice") && sign("expired", "ca", -1) &&
               self_signed("other", "/CN=another CA") && request("foreign", "/CN=alice") && sign("foreign", "other", 2);
        return made;
    }

    // The listener lines of a TLS listener with this set's server certificate.
    std::string server_lines() const {
        return "cafile " + path("ca.crt") + "\ncertfile " + path("server.crt") + "\nkeyfile " + path("server.key") +
               "\n";
    }
};

// Starts the broker with a plain listener (broker.port) and a second one with the
// lines given (in *second_port, a different free port); global lines come first. The
// plain listener opens last, so once it accepts the other one is open too.
inline bool start_with_second_listener(broker_process &broker, int *second_port, const std::string &lines,
                                       const std::string &global = "") {
    const int plain = free_port();
    do {
        *second_port = free_port();
    } while (*second_port == plain);
    const std::string config = global + "listener " + std::to_string(*second_port) + " 127.0.0.1\n" + lines +
                               "listener " + std::to_string(plain) + " 127.0.0.1\n";
    if (!broker.start(broker_process::options{config, {}, false, false})) return false;
    broker.port = plain;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        raw_client probe;
        if (probe.connect_tcp(plain)) return true;
        if (!broker.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace kx_test
