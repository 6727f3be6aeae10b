// The exported layer's connection operations, with the C conventions of the
// go family (texts through char**, handles as unsigned 64-bit). The exported
// functions of every family are shells around these.
#pragma once

#include <cstdint>

namespace norvex::natside {

void createConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                      char** ppcError, unsigned long long* puConnHandle);
// ppcError may be NULL: the close runs and returns nothing.
void closeConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
void pingConnection(uint64_t uLog, uint64_t uConnHandle, int* pnStatus);
// On success *ppcError is left as it was.
void cancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

}  // namespace norvex::natside
