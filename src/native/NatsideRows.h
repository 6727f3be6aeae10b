// The exported layer's request and result operations with the go family's C
// conventions; bLittleEndian selects the rgo byte order of bind values and rows.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvex::natside {

void createRows(std::string_view sFunction, uint64_t uLog, uint64_t uConnHandle,
                const char* pcRequestText, uint64_t uBindValuesByteCount, const void* pcBindValues,
                char** ppcError, unsigned long long* puRowsHandle, bool bLittleEndian);
void resultMetaData(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle,
                    char** ppcError, unsigned long long* puActivityCount,
                    unsigned short* puActivityType, char** ppcActivityName,
                    int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
void resultPOSIXlt(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                   int* pnPOSIXlt);
void fetchRow(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
              int* pnColumnValuesByteCount, void** ppcColumnValues);
// jsgoFetchRow and rgoFetchRows: up to nDesired rows (-1 all, other negatives none).
// Returns false when it wrote nothing at all (a desired count of 0 for rgo).
struct fetchRowsOutputs {
    char** ppcError;
    long long* pnRowCount;  // rgo only
    long long* pnColumnValuesByteCount;
    void** ppcColumnValues;
};
void fetchRows(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, int64_t nDesired,
               bool bLittleEndian, const fetchRowsOutputs& out);
void nextResult(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                char* pcAvail);
void closeRows(std::string_view sFunction, uint64_t uLog, uint64_t uRowsHandle, char** ppcError);

}  // namespace norvex::natside
