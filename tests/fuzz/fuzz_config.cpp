// The configuration file as the broker reads it: at start-up through the command line
// ("-c file"), then a reload of the reloadable settings from a second file (the part
// of the input after a "#reload" line, or the same bytes again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker.h"
#include "conf.h"
#include "database.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logging(dest_stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::string path = fuzz::scratch_path("kestrelix.conf");
    const std::uint32_t heap_start = mqtt3_mem_current();
    std::string_view start_text, reload_text;
    fuzz::split_at_reload(std::string_view(reinterpret_cast<const char *>(data), size), &start_text, &reload_text);

    fuzz::write_file(path, reinterpret_cast<const std::uint8_t *>(start_text.data()), start_text.size());
    broker_config config;
    mqtt3_config_init(&config);
    std::string arg0 = "kestrelix", arg1 = "-c", arg2 = path;
    char *argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    if (mqtt3_config_parse_args(&config, 3, argv) == rc_success) {
        fuzz::write_file(path, reinterpret_cast<const std::uint8_t *>(reload_text.data()), reload_text.size());
        (void)mqtt3_config_read(&config, true);  // a broken reload keeps what was read, as the loop does
    }
    mqtt3_config_cleanup(&config);
    fuzz::check_heap(heap_start, "configuration");
    return 0;
}
