// The parcels of the logon messages (Assign, SSO, Logon) and of the Logoff,
// and the readers of the server's Assign and SSO responses.
//
// Builders always succeed. Readers take bytes from the server and report a
// parcel too short for what it announces as an error, never reading past it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "wire/WireProtocol.h"

namespace norvex {

// Assign and SSO messages carry request number 0.
inline constexpr uint32_t LOGON_TOKEN_REQUEST_NUMBER = 0;

// Body sizes.
inline constexpr size_t ASSIGN_PARCEL_BODY_SIZE = 32;
inline constexpr size_t SESSION_OPTIONS_BODY_SIZE = 10;
inline constexpr size_t CONNECT_PARCEL_BODY_SIZE = 24;
inline constexpr size_t CONNECT_PARTITION_WIDTH = 16;
// The host id sits at bytes 92-93 of the Assign Response body.
inline constexpr size_t ASSIGN_RSP_HOST_ID_OFFSET = 92;
// The SSO Response body: 4 bytes not read, the 16-bit token length, the token.
inline constexpr size_t SSO_RSP_TOKEN_LENGTH_OFFSET = 4;
// A token travels with a 16-bit length.
inline constexpr size_t SSO_MAX_TOKEN_LENGTH = 0xFFFF;

// Session Options byte 0 by tmode.
inline constexpr uint8_t SESSOPT_TMODE_ANSI = 0x41;     // 'A'
inline constexpr uint8_t SESSOPT_TMODE_NORVA = 0x54;    // 'T'
inline constexpr uint8_t SESSOPT_TMODE_DEFAULT = 0x44;  // 'D'

// The Data parcel's text: host, process id, user, program, then this.
inline constexpr std::string_view LOGON_DATA_SUFFIX = " 01 LSS";
inline constexpr size_t LOGON_DATA_HOST_WIDTH = 30;
inline constexpr size_t LOGON_DATA_USER_WIDTH = 20;
inline constexpr size_t LOGON_DATA_PROGRAM_WIDTH = 32;

// Assign (100): 32 zero bytes.
std::vector<uint8_t> makeAssignParcel();
// SSO Request (132): 0, the step number, the 16-bit token length, the token.
// The caller keeps the token within SSO_MAX_TOKEN_LENGTH.
std::vector<uint8_t> makeSSORequestParcel(uint8_t uStep, ByteView abyToken);
// Logon (36): the credential text.
std::vector<uint8_t> makeLogonParcel(std::string_view sCredentials);
// Session Options (114) for tmode (ANSI, NORVA or DEFAULT) and the server's
// workload-check level.
std::vector<uint8_t> makeSessionOptionsParcel(std::string_view sTMode,
                                              uint8_t uCheckWorkloadSupport);
// Connect (88): partition (cut and blank-padded to 16 bytes), logon sequence
// number, connect function, two zero bytes.
std::vector<uint8_t> makeConnectParcel(std::string_view sPartition, uint32_t uLogonSequenceNumber,
                                       uint16_t uConnectFunction);
// Data (3): "host pid user program 01 LSS" with each part cut to its width.
std::vector<uint8_t> makeLogonDataParcel(std::string_view sHost, std::string_view sProcessID,
                                         std::string_view sOSUserName,
                                         std::string_view sProgramBaseName);

// Which of Data and ClientAttributes the logon request carries for the
// server's ClientAttributes support level.
struct LogonTrailerParcels {
    bool bData = false;
    bool bClientAttributes = false;
};
LogonTrailerParcels logonTrailerParcels(uint8_t uClientAttributesParcelSupport);

// The whole parcel (header included) is an Assign Response: the host id.
Result<uint16_t> readAssignResponseHostID(ByteView abyParcel);
// The whole parcel (header included) is an SSO Response: the token it carries.
Result<ByteView> readSSOResponseToken(ByteView abyParcel);

// A name in double quotes, double quotes inside doubled; empty stays empty.
std::string quoteLogonName(std::string_view sName);

// "DATABASE "db"", with " ; COMMIT" for ANSI semantics (ansiSemantics).
std::string databaseCommandText(std::string_view sDatabase, bool bAnsiSemantics);

}  // namespace norvex
