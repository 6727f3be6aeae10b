// Parcel flavors: every flavor the driver builds or reads, in one table.
//
// A parcel's first 16-bit word (big-endian) is its flavor; bit 0x8000 only
// marks the 8-byte header form and is never part of the flavor.
#pragma once

#include <cstdint>
#include <span>

namespace norvex {

inline constexpr uint16_t PCLREQUEST = 1;
inline constexpr uint16_t PCLRUNSTARTUP = 2;
inline constexpr uint16_t PCLDATA = 3;
inline constexpr uint16_t PCLRESP = 4;
inline constexpr uint16_t PCLABORT = 6;
inline constexpr uint16_t PCLCANCEL = 7;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLLOGON = 36;
inline constexpr uint16_t PCLLOGOFF = 37;
inline constexpr uint16_t PCLUCABORT = 40;
inline constexpr uint16_t PCLCONFIGRESP = 43;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLINDICDATA = 68;
inline constexpr uint16_t PCLINDICREQ = 69;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLOPTIONS = 85;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLCONNECT = 88;
inline constexpr uint16_t PCLLSN = 89;
inline constexpr uint16_t PCLASSIGN = 100;
inline constexpr uint16_t PCLASSIGNRSP = 101;
inline constexpr uint16_t PCLSESSOPT = 114;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLMULTIQSR = 128;
inline constexpr uint16_t PCLSPOPTIONS = 129;
inline constexpr uint16_t PCLSSOREQ = 132;
inline constexpr uint16_t PCLSSORESP = 134;
inline constexpr uint16_t PCLMULTIPARTDATA = 140;
inline constexpr uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLELICITDATA = 150;
inline constexpr uint16_t PCLELICITFILE = 151;
inline constexpr uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr uint16_t PCLBIGRESP = 153;
inline constexpr uint16_t PCLBIGKEEPRESP = 154;
inline constexpr uint16_t PCLGTWCONFIG = 165;
inline constexpr uint16_t PCLCLIENTCONFIG = 166;
inline constexpr uint16_t PCLAUTHMECH = 167;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLSTMTSTATUS = 205;
inline constexpr uint16_t PCLSECURITYPOLICY = 206;

// Bit of a parcel's first word: the 8-byte header form.
inline constexpr uint16_t PARCEL_APH_BIT = 0x8000;

// The flavor of the parcel that starts at abyParcel, or 0 when fewer than
// two bytes are there. Checks nothing else: use readParcelHeader to trust
// the length too.
inline uint16_t parcelFlavor(std::span<const uint8_t> abyParcel) {
    return abyParcel.size() < 2 ? 0
                                : uint16_t(((abyParcel[0] << 8) | abyParcel[1]) & ~PARCEL_APH_BIT);
}

}  // namespace norvex
