// Calls go downward only: a file under src/ includes files of its own layer or
// of a lower one, never of a higher one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Folder and rank; the longest matching folder names a file's layer.
const std::vector<std::pair<std::string, int>> kLayers = {
    {"base/", 0},      {"security/", 1}, {"wire/", 2}, {"exchange/", 3},
    {"transport/", 4}, {"session/", 5},  {"bulk/", 6}, {"native/", 7},
};

int rankOf(const std::string& sPath) {
    size_t uBest = 0;
    int nRank = -1;
    for (const auto& [sFolder, n] : kLayers) {
        if (sPath.starts_with(sFolder) && sFolder.size() > uBest) {
            uBest = sFolder.size();
            nRank = n;
        }
    }
    return nRank;
}

// The quoted includes of a file.
std::vector<std::string> quotedIncludes(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string sLine;
    while (std::getline(in, sLine)) {
        const size_t i = sLine.find_first_not_of(" \t");
        if (i == std::string::npos || sLine.compare(i, 8, "#include") != 0) continue;
        const size_t a = sLine.find('"', i);
        const size_t b = a == std::string::npos ? a : sLine.find('"', a + 1);
        if (b != std::string::npos) out.push_back(sLine.substr(a + 1, b - a - 1));
    }
    return out;
}

}  // namespace

TEST(Layers, RankOfAPath) {
    EXPECT_EQ(rankOf("base/Log.h"), 0);
    EXPECT_EQ(rankOf("exchange/WireSession.h"), 3);
    EXPECT_EQ(rankOf("session/values/NorvexValue.h"), 5);
    EXPECT_EQ(rankOf("native/Startup.h"), 7);
    EXPECT_EQ(rankOf("wire/params/ConParams.h"), 2);
    EXPECT_EQ(rankOf("session/results/NorvexRows.h"), 5);
    EXPECT_EQ(rankOf("foundation/Log.h"), -1);  // a file outside every layer
}

TEST(Layers, NoIncludePointsUpward) {
    const std::filesystem::path root = std::filesystem::path(NORVEX_SOURCE_DIR) / "src";
    int nFiles = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string sExt = e.path().extension().string();
        if (sExt != ".h" && sExt != ".cpp" && sExt != ".c") continue;
        const std::string sRel = std::filesystem::relative(e.path(), root).generic_string();
        const int nRank = rankOf(sRel);
        EXPECT_GE(nRank, 0) << sRel << " lies outside every layer's folder";
        ++nFiles;
        for (const std::string& sInc : quotedIncludes(e.path())) {
            const int nTarget = rankOf(sInc);
            EXPECT_LE(nTarget, nRank) << sRel << " includes " << sInc << ", a higher layer";
        }
    }
    EXPECT_GT(nFiles, 100);
}
