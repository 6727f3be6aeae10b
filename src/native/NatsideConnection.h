// The exported layer's connection operations, with the C conventions of the
// go family (texts through char**, handles as unsigned 64-bit). The exported
// functions of every family are shells around these.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvex::natside {

void createConnection(std::string_view sFunction, uint64_t uLog, const char* pcVersionNumber,
                      const char* pcConnectParams, char** ppcError,
                      unsigned long long* puConnHandle);
// ppcError may be NULL: the close runs and returns nothing.
void closeConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                     char** ppcError);
void pingConnection(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle, int* pnStatus);
// On success *ppcError is left as it was.
void cancelRequest(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                   char** ppcError);

}  // namespace norvex::natside
