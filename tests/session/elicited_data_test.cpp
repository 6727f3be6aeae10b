// Which client files a request may hand to the server, and the chunk sizes
// that the server's limits give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/request/ElicitedData.h"

using namespace norvex;

namespace {

TEST(ElicitedData, RequestNamesFile) {
    struct Case {
        const char* sText;
        const char* sName;
        bool bNamed;
    };
    const Case aCases[] = {
        {"EXTERNAL NAME 'CS!f!/src/f.c!F!f'", "/src/f.c", true},
        {"EXTERNAL NAME 'CS!f!f.c'", "f.c", true},
        {"f.c", "f.c", true},
        {"SELECT 'a b.c'", "a b.c", true},
        {"SELECT 1", "/etc/passwd", false},
        // Run on from or into other file-name characters.
        {"SELECT '/etc/passwd.bak'", "/etc/passwd", false},
        {"SELECT '/src/b.c'", "b.c", false},
        {"SELECT 'xb.c'", "b.c", false},
        {"SELECT 'b.c2'", "b.c", false},
        {"SELECT 'b.c~'", "b.c", false},
        {"SELECT 'a\xc3\xa9"
         "b.c'",
         "b.c", false},
        // A later whole occurrence counts.
        {"SELECT '/src/b.c', 'b.c'", "b.c", true},
        {"SELECT ''", "", false},
        {"", "a", false},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(requestNamesFile(c.sText, c.sName), c.bNamed) << c.sText << " / " << c.sName;
    }
    // A name holding a NUL byte is named only whole.
    const std::string sName("a\0b", 3);
    EXPECT_TRUE(requestNamesFile(std::string("x 'a\0b' y", 9), sName));
    EXPECT_FALSE(requestNamesFile("x 'a' y", sName));
}

TEST(ElicitedData, ChunkSize) {
    struct Case {
        uint64_t uLength;
        uint32_t uLimit;
        uint64_t uChunk;
    };
    const Case aCases[] = {
        {250000, 100100, 100000},
        {50000, 100100, 50000},
        {0, 100100, 0},
        {1, 101, 1},
        {5, 101, 1},
        {5, 100, 0},
        {5, 99, 0},
        {5, 0, 0},
        {uint64_t(1) << 40, UINT32_MAX, UINT32_MAX - 100},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(elicitChunkSize(c.uLength, c.uLimit), c.uChunk) << c.uLength << " " << c.uLimit;
    }
}

// The server's parcels are outside input: a broken one is refused, never read past.
TEST(ElicitedData, ParseElicitParcels) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* sName;
        Bytes aby;
        bool bData;         // read as an Elicit Data parcel, else as Elicit File
        int64_t nToken;     // -1: refused
        const char* sFile;  // nullptr: refused
    };
    const Case aCases[] = {
        {"token", {0x00, 0x96, 0x00, 0x08, 0x00, 0x00, 0x01, 0x02}, true, 0x0102, nullptr},
        {"token, long header",
         {0x80, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFE},
         true,
         -2,
         nullptr},
        {"token and more", {0x00, 0x96, 0x00, 0x09, 0, 0, 0, 7, 9}, true, 7, nullptr},
        {"token cut short", {0x00, 0x96, 0x00, 0x07, 0, 0, 1}, true, -1, nullptr},
        {"length past the bytes", {0x00, 0x96, 0x00, 0x09, 0, 0, 0, 1}, true, -1, nullptr},
        {"header cut short", {0x00, 0x96, 0x00}, true, -1, nullptr},
        {"file",
         {0x00, 0x97, 0x00, 0x0D, 1, 2, 'N', 0, 0x00, 0x03, 'a', '.', 'c'},
         false,
         0,
         "a.c"},
        {"file, empty name", {0x00, 0x97, 0x00, 0x0A, 1, 2, 'N', 0, 0x00, 0x00}, false, 0, ""},
        {"file name past the body",
         {0x00, 0x97, 0x00, 0x0D, 1, 2, 'N', 0, 0x00, 0x04, 'a', '.', 'c'},
         false,
         0,
         nullptr},
        {"file without name length", {0x00, 0x97, 0x00, 0x09, 1, 2, 'N', 0, 0}, false, 0, nullptr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        if (c.bData) {
            const std::optional<int32_t> n = parseElicitDataParcel(c.aby);
            EXPECT_EQ(n.has_value(), c.nToken != -1);
            if (n && c.nToken != -1) {
                EXPECT_EQ(*n, c.nToken);
            }
        } else {
            const std::optional<elicitFileRequest> r = parseElicitFileParcel(c.aby);
            ASSERT_EQ(r.has_value(), c.sFile != nullptr);
            if (r) {
                EXPECT_EQ(r->sFileName, c.sFile);
                EXPECT_EQ(r->uLanguage, 1);
                EXPECT_EQ(r->uFileType, 2);
                EXPECT_EQ(r->uSupplied, 'N');
            }
        }
    }
}

}  // namespace
