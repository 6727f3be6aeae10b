// Feeds the same bytes to the message and parcel readers: as a message body
// to the parcel walker, the look-ahead and every parcel processor, and as a
// whole message to the title and the first-parcel check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exchange/ParcelProcessing.h"
#include "wire/WireProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static norvex::WireSession con{norvex::ConParams{}};
    const norvex::ByteView aby(data, size);

    norvex::Result<std::vector<norvex::ByteView>> views = norvex::getParcelHeadersFromCurrent(aby);
    if (views.ok()) {
        for (norvex::ByteView v : *views) {
            (void)norvex::peekNextCookedParcelFlavor(v);
            (void)norvex::retrieveErrorParcelDetails(con, v);
            (void)norvex::processErrorParcel(con, {}, v);
            (void)norvex::processSuccessParcel(con, v);
            (void)norvex::processStatementStatusParcel(con, v);
            (void)norvex::processLSNParcel(con, v);
            (void)norvex::processSecurityPolicyParcel(con, v);
            (void)norvex::parcelBodyChecked(v);
        }
    }
    (void)norvex::peekNextCookedParcelFlavor(aby);
    (void)norvex::MessageTitle(aby, false);
    (void)norvex::MessageTitle(aby, true);
    (void)norvex::processMessageSuccessOrError(con, aby, true);
    (void)norvex::processMessageSuccessOrError(con, aby, false);
    return 0;
}
