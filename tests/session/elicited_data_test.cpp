// Which client files a request may hand to the server, and the chunk sizes
// that the server's limits give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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
        {"SELECT 'a\xc3\xa9" "b.c'", "b.c", false},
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

}  // namespace
