// Request texts are outside input: the translator must end every text with a
// translation or an error, never a crash, a hang or a read past the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/session/escape_stand_in.h"
#include "session/escape/EscapeText.h"
#include "session/escape/NativeSQL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t byOptions = data[0];
    const std::string_view sText(reinterpret_cast<const char*>(data + 1), size - 1);
    // The export-file check creates the file it names: keep the fuzzer off the disk.
    if (norvex::toUpperASCII(sText).find("WRITE_CSV") != std::string::npos) return 0;

    norvex::testing::StandInRequest rows;
    rows.sPartition = (byOptions & 1) ? "EXPORT" : "";
    rows.nParaExportReqMsgLen = (byOptions >> 1) & 7;
    rows.m_options.m_bSendOnly = (byOptions & 0x10) != 0;
    rows.uDatabaseVersionNumber = (byOptions & 0x20) ? 151000 : 140000;
    if (byOptions & 0x40) {
        rows.sLocalAddress.reset();
        rows.sRemoteAddress.reset();
    }
    rows.mapExportManagers["x"] = (byOptions & 0x80) != 0;
    rows.mapErrors["x"] = {"e"};
    (void)norvex::toNativeSQL(rows, sText);
    return 0;
}
