/*
 * Builds the client's Config request, runs it as one exchange over a given socket, and turns the
 * answer into connection state. The response is walked twice over one list of parcel views: first
 * the leading parcel alone, then all of them in the order received. Results go to the connection's
 * configuration pointers and, for mechanism parcels, through its security facade, so a facade must
 * exist before a response carrying such parcels is processed. Processing stops at the first error,
 * and what earlier parcels stored by then stays stored.
 */
#include "exchange/ConfigHandshake.h"

#include <memory>

#include "exchange/NetworkIO.h"
#include "exchange/WireSession.h"
#include "security/facade/QvgssStatus.h"
#include "wire/Config.h"
#include "wire/GtwConfig.h"
#include "wire/NameTables.h"
#include "wire/WireProtocol.h"

namespace norvex {

// Constant initialisation makes the mutex usable before any dynamic initialiser of the process has
// run.
constinit ChildRenewedMutex mutexAppendMech;

namespace {

// Writes code and length high byte first: code 11 with length 1 becomes 00 0B 00 01. The caller
// must append exactly uDataLength bytes next, since the length is written before the data exists.
void appendItemHeader(std::vector<uint8_t>& aby, uint16_t uCode, uint16_t uDataLength) {
    aby.push_back(uint8_t(uCode >> 8));
    aby.push_back(uint8_t(uCode));
    aby.push_back(uint8_t(uDataLength >> 8));
    aby.push_back(uint8_t(uDataLength));
}

}  // namespace

// The body adds up to 50 bytes: 4 leading bytes, then items of 8, 16, 4, 5, 5, 4 and 4 bytes,
// headers included. With the 4-byte parcel header that makes 54.
std::vector<uint8_t> makeConfigRequestParcel() {
    std::vector<uint8_t> aby = {0, 0, 0, 1};  // items follow
    appendItemHeader(aby, 2, 4);
    aby.insert(aby.end(), {NorvexGSSMajorVersion, NorvexGSSMinorVersion, NorvexGSSMaintVersion,
                           NorvexGSSEfixVersion});
    appendItemHeader(aby, 1, uint16_t(CONFIG_REQUEST_CLIENT_VERSION.size()));
    aby.insert(aby.end(), CONFIG_REQUEST_CLIENT_VERSION.begin(),
               CONFIG_REQUEST_CLIENT_VERSION.end());
    // A length of 0 means the item is its header alone, so the next item header follows directly.
    appendItemHeader(aby, 4, 0);
    appendItemHeader(aby, 8, 1);
    aby.push_back(1);
    appendItemHeader(aby, 11, 1);
    aby.push_back(1);
    appendItemHeader(aby, 14, 0);
    appendItemHeader(aby, 15, 0);
    return makeParcelEx(false, PCLCLIENTCONFIG, {ByteView(aby)});
}

Error configMessageHandshake(WireSession& con, const std::shared_ptr<Socket>& socket,
                             const Context& ctx) {
    const std::vector<uint8_t> abyParcel = makeConfigRequestParcel();
    const std::vector<uint8_t> abyRequest =
        makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONFIG, 0, {ByteView(abyParcel)});
    // An Abort would go out on con.m_socket, which may differ from the socket used here; passing
    // false for bAbortable keeps a cancel from sending one. The request itself travels unwrapped,
    // because wrapRule exempts the Config kind, so no security context is needed yet.
    ExchangeResult res = socketSendAndReceiveContext(con, socket, ctx, abyRequest,
                                                     /*bAbortable=*/false,
                                                     /*bProcessingElicit=*/false);
    if (res.err) return res.err;
    return processConfigResponse(con, res.abyResponseMsg);
}

Error processConfigResponse(WireSession& con, std::span<const uint8_t> abyResponseMsg) {
    const uint64_t uLog = con.m_params.M_uLog;
    // Checked before subspan below, whose offset must not exceed the message's size.
    if (abyResponseMsg.size() < MESSAGE_HEADER_LENGTH) {
        return con.makeDriverError(Error(),
                                   "Config Response message of %v bytes is shorter than "
                                   "its header",
                                   abyResponseMsg.size());
    }
    Result<std::vector<ByteView>> views =
        getParcelHeadersFromCurrent(abyResponseMsg.subspan(MESSAGE_HEADER_LENGTH));
    if (!views) {
        return con.makeDriverError(views.error(),
                                   "The Norvex Database sent a malformed Config "
                                   "Response message");
    }
    const std::vector<ByteView>& aViews = views.value();
    if (aViews.empty()) {
        return con.makeDriverError(
            Error(), "The Norvex Database did not provide the expected Config Response parcel");
    }
    // The walker has checked every header, so the reads below stay in bounds.
    Result<ParcelHeader> hdrFirst = readParcelHeader(aViews[0]);
    // The position matters as much as the flavor: a Config Response found later in the message
    // does not satisfy this check.
    if (!hdrFirst || hdrFirst->uFlavor != PCLCONFIGRESP) {
        return con.makeDriverError(
            Error(), "The Norvex Database did not provide the expected Config Response parcel");
    }
    Result<config> cfg = parseConfigResponse(uLog, parcelBody(aViews[0], *hdrFirst));
    if (!cfg) {
        return con.makeDriverError(cfg.error(),
                                   "The Norvex Database sent a malformed Config Response parcel");
    }
    con.m_config = std::make_shared<config>(std::move(cfg).value());

    // Starts again at parcel 0 so that the debug log numbers the whole message. The Config
    // Response matches neither branch below, and other flavors are likewise logged at most and
    // passed over.
    for (size_t i = 0; i < aViews.size(); ++i) {
        Result<ParcelHeader> hdr = readParcelHeader(aViews[i]);
        if (!hdr) return con.makeDriverError(hdr.error(), "Malformed Config Response parcel");
        const uint16_t uFlavor = hdr->uFlavor;
        if (uLog & LOG_DEBUG) {
            debugLog(Sprintf("Parcel %v of %v %v %v", i + 1, aViews.size(), flavorName(uFlavor),
                             uFlavor));
        }
        if (uFlavor == PCLGTWCONFIG) {
            Result<gtwConfig> gtw = parseGtwConfig(uLog, aViews[i]);
            if (!gtw) {
                return con.makeDriverError(
                    gtw.error(),
                    "The Norvex Database sent a malformed gateway configuration parcel");
            }
            // Should several such parcels arrive, the last one wins.
            con.m_gtwConfig = std::make_shared<gtwConfig>(std::move(gtw).value());
        } else if (uFlavor == PCLAUTHMECH) {
            // Tested per parcel, so a response without mechanism parcels succeeds on a connection
            // that has no security context.
            if (!con.m_pSecurity) {
                return con.makeDriverError(Error(),
                                           "No security context to receive the Norvex "
                                           "Database's logon mechanisms");
            }
            // The facade sees this one parcel only, not the parcels after it.
            const ByteView abyMech = aViews[i].first(hdr->uLength);
            QvgssStatus status;
            {
                // The lock covers the facade call alone; the status is examined and logged after
                // it is released.
                std::lock_guard lock(mutexAppendMech);
                status = con.m_pSecurity->GssAppendCommonMechsList(abyMech);
            }
            if (status.Major != 0) {
                if (status.Err) return status.Err;
                // A refusal without a reason still fails the handshake.
                return con.makeDriverError(Error(), "%v failed: %v", "GssAppendCommonMechsList",
                                           formatQvgssStatusErrOnly(status));
            }
            if (uLog & LOG_DEBUG) debugLog("GssAppendCommonMechsList SUCCESS");
        }
    }
    return Error();
}

}  // namespace norvex
