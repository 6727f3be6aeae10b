// Which client files a request hands to the server, and the chunk sizes
// that the server's limits give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "session/request/ElicitedData.h"

using namespace norvex;

namespace {

// Only the client-file parts of EXTERNAL NAME clauses of the SQL itself
// name files; names anywhere else in the text do not.
TEST(ElicitedData, ExternalNameClientFiles) {
    using Files = std::vector<std::string>;
    struct Case {
        const char* sText;
        Files asFiles;
    };
    const Case aCases[] = {
        {"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C EXTERNAL NAME 'CS!f!/src/f.c!F!f'",
         {"/src/f.c"}},
        {"external\r\n  /* the source */ name -- here\r'cs!f!f.c'", {"f.c"}},
        {"EXTERNAL NAME 'CI!h!inc/a.h!CS!f!f.c!CO!o!lib.o!F!f'", {"inc/a.h", "f.c", "lib.o"}},
        {"EXTERNAL NAME 'CS!f!it''s.c'", {"it's.c"}},
        {"EXTERNAL NAME 'CS!f!a.c' ... EXTERNAL NAME 'CO!g!b.o'", {"a.c", "b.o"}},
        // Server files, entry points and parts without their file.
        {"EXTERNAL NAME 'SS!f!/srv/f.c!F!f'", {}},
        {"EXTERNAL NAME 'F!f'", {}},
        {"EXTERNAL NAME 'CS!f'", {}},
        {"EXTERNAL NAME 'CS!f!'", {}},
        {"EXTERNAL NAME f", {}},
        // The clause must be SQL: not a literal, a quoted name or a comment.
        {"SELECT * FROM t WHERE p = '/etc/passwd'", {}},
        {"SELECT 1 -- /etc/passwd", {}},
        {"SELECT secret FROM t", {}},
        {"SELECT 'EXTERNAL NAME ''CS!f!/etc/passwd'''", {}},
        {"SELECT 1 -- EXTERNAL NAME 'CS!f!/etc/passwd'", {}},
        {"SELECT 1 /* EXTERNAL NAME 'CS!f!/etc/passwd' */", {}},
        {"SELECT \"EXTERNAL NAME 'CS!f!/etc/passwd'\"", {}},
        {"SELECT 1 /* EXTERNAL NAME 'CS!f!/etc/passwd'", {}},
        {"EXTERNAL NAME 'CS!f!/etc/passwd", {}},
        {"EXTERNAL X NAME 'CS!f!a.c'", {}},
        {"EXTERNAL, NAME 'CS!f!a.c'", {}},
        {"EXTERNAL (NAME 'CS!f!a.c'", {}},
        {"EXTERNAL NAME \"CS!f!a.c\"", {}},
        {"MYEXTERNAL NAME 'CS!f!a.c'", {}},
        {"EXTERNAL NAMES 'CS!f!a.c'", {}},
        {"", {}},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(externalNameClientFiles(c.sText), c.asFiles) << c.sText;
    }
}

// A working directory of the test's own, with files and symlinks in it.
class NamedClientFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string sTemplate = ::testing::TempDir() + "norvex_named_XXXXXX";
        ASSERT_NE(::mkdtemp(sTemplate.data()), nullptr);
        // Its resolved name: the temporary folder may itself be a symlink.
        m_sDir = std::filesystem::canonical(sTemplate).string();
        char* psz = ::getcwd(nullptr, 0);
        ASSERT_NE(psz, nullptr);
        m_sOldCwd = psz;
        std::free(psz);
        ASSERT_EQ(::chdir(m_sDir.c_str()), 0);
        std::ofstream("a.c") << "a";
        std::ofstream("secret") << "s";
        ASSERT_EQ(::mkdir("sub", 0700), 0);
        std::ofstream("sub/b.c") << "b";
        ASSERT_EQ(::symlink("a.c", "link_to_a"), 0);
        ASSERT_EQ(::symlink("secret", "link_to_secret"), 0);
    }
    void TearDown() override {
        if (!m_sOldCwd.empty()) {
            EXPECT_EQ(::chdir(m_sOldCwd.c_str()), 0);
        }
        if (!m_sDir.empty()) std::filesystem::remove_all(m_sDir);
    }
    std::string m_sDir, m_sOldCwd;
};

TEST_F(NamedClientFileTest, SameFileAfterResolvingBothNames) {
    const std::string sA = m_sDir + "/a.c";
    struct Case {
        std::string sText;
        std::string sAsked;
        std::optional<std::string> sOpened;
    };
    const Case aCases[] = {
        {"EXTERNAL NAME 'CS!f!a.c'", "a.c", sA},
        // Relative and absolute names of one file, either way round.
        {"EXTERNAL NAME 'CS!f!a.c'", sA, sA},
        {"EXTERNAL NAME 'CS!f!" + sA + "'", "a.c", sA},
        {"EXTERNAL NAME 'CS!f!sub/../a.c'", "./a.c", sA},
        // The request names a symlink and the server asks for its target.
        {"EXTERNAL NAME 'CS!f!link_to_a'", "a.c", sA},
        {"EXTERNAL NAME 'CI!h!sub/b.c!CS!f!a.c'", "sub/b.c", m_sDir + "/sub/b.c"},
        // Another file, whether by its own name or through a symlink.
        {"EXTERNAL NAME 'CS!f!a.c'", "secret", std::nullopt},
        {"EXTERNAL NAME 'CS!f!a.c'", "link_to_secret", std::nullopt},
        {"EXTERNAL NAME 'CS!f!a.c'", "b.c", std::nullopt},
        {"EXTERNAL NAME 'CS!f!a.c'", "", std::nullopt},
        // Named, but only outside a clause.
        {"SELECT secret FROM t", "secret", std::nullopt},
        {"SELECT 'a.c'", "a.c", std::nullopt},
        {"SELECT link_to_secret FROM t", "link_to_secret", std::nullopt},
        // A missing file that the request names is opened as named, so that
        // its failure is reported; one it does not name is not.
        {"EXTERNAL NAME 'CS!f!missing.c'", "missing.c", "missing.c"},
        {"EXTERNAL NAME 'CS!f!a.c'", "missing.c", std::nullopt},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(namedClientFile(c.sText, c.sAsked), c.sOpened) << c.sText << " / " << c.sAsked;
    }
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
