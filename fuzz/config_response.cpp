// Feeds the same bytes to the Config Response and gateway-configuration
// decoders and, when they decode, to their JSON and debug texts. The "Into"
// forms report problems as plain text, so a run costs no error value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/Config.h"
#include "wire/ConfigJson.h"
#include "wire/GtwConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> aby(data, size);
    norvex::config cfg;
    if (norvex::parseConfigResponseInto(0, aby, cfg).empty()) {
        (void)norvex::marshalConfig(cfg);
        (void)norvex::formatConfig(cfg);
    }
    norvex::gtwConfig gtw;
    if (norvex::parseGtwConfigInto(0, aby, gtw).empty()) {
        (void)norvex::marshalGtwConfig(gtw);
        (void)norvex::formatGtwConfig(gtw);
    }
    return 0;
}
