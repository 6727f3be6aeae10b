// Feeds the same bytes to the Config Response and gateway-configuration
// decoders and, when they decode, to their JSON and debug texts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/Config.h"
#include "foundation/ConfigJson.h"
#include "foundation/GtwConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> aby(data, size);
    norvex::Result<norvex::config> cfg = norvex::parseConfigResponse(0, aby);
    if (cfg.ok()) {
        (void)norvex::marshalConfig(cfg.value());
        (void)norvex::formatConfig(cfg.value());
    }
    norvex::Result<norvex::gtwConfig> gtw = norvex::parseGtwConfig(0, aby);
    if (gtw.ok()) {
        (void)norvex::marshalGtwConfig(gtw.value());
        (void)norvex::formatGtwConfig(gtw.value());
    }
    return 0;
}
