// Calls go downward only: a file under src/ includes files of its own layer or
// of a lower one, never of a higher one, and the library's objects need
// nothing that only a higher layer's objects define. session/'s parts are
// ranked the same way among themselves.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Folder and rank; the longest matching folder names a file's layer.
const std::vector<std::pair<std::string, int>> kLayers = {
    {"base/", 0},      {"security/", 1}, {"wire/", 2}, {"exchange/", 3},
    {"transport/", 4}, {"session/", 5},  {"bulk/", 6}, {"native/", 7},
};

// session/'s parts and their ranks inside the layer: values and escapes
// lowest, the bulk interfaces (session/'s own files), the connection, the
// logon that opens it, then the rows object's parts with the rows object on
// top (results/ declares it; request/ and binds/ define its requests and
// batches).
const std::vector<std::pair<std::string, int>> kSessionParts = {
    {"session/values/", 0},     {"session/escape/", 1},  {"session/", 2},
    {"session/connection/", 3}, {"session/logon/", 4},   {"session/request/", 5},
    {"session/binds/", 6},      {"session/results/", 7},
};

// Upward edges that stay, each said why in docs/ARCHITECTURE.md: from a
// file or folder to a file or folder of a higher rank. Any other upward
// include or link fails.
const std::vector<std::pair<std::string, std::string>> kAllowedUpward = {
    // The connection's request doors make statements and rows objects.
    {"session/connection/", "session/results/"},
    // The rows object's requests and batches are its own functions, and the
    // conversions read the request's state from it.
    {"session/request/", "session/results/"},
    {"session/binds/", "session/results/"},
};

// The longest folder of a table that a path starts with, or "".
std::string longestFolder(const std::vector<std::pair<std::string, int>>& table,
                          const std::string& sPath, int* pRank = nullptr) {
    std::string sBest;
    for (const auto& [sFolder, n] : table) {
        if (sPath.starts_with(sFolder) && sFolder.size() > sBest.size()) {
            sBest = sFolder;
            if (pRank) *pRank = n;
        }
    }
    return sBest;
}

int rankOf(const std::string& sPath) {
    int nRank = -1;
    longestFolder(kLayers, sPath, &nRank);
    return nRank;
}

// A path's layer and, inside session/, its part; (-1, 0) outside every layer.
using Order = std::pair<int, int>;
Order orderOf(const std::string& sPath) {
    int nPart = 0;
    longestFolder(kSessionParts, sPath, &nPart);
    return {rankOf(sPath), nPart};
}

// The folder whose rank a path takes: a session part or a layer.
std::string partOf(const std::string& sPath) {
    const std::string sPart = longestFolder(kSessionParts, sPath);
    return sPart.empty() ? longestFolder(kLayers, sPath) : sPart;
}

bool allowedUpward(const std::string& sFrom, const std::string& sTo) {
    for (const auto& [sA, sB] : kAllowedUpward) {
        if (sFrom.starts_with(sA) && sTo.starts_with(sB)) return true;
    }
    return false;
}

bool pointsUpward(const std::string& sFrom, const std::string& sTo) {
    return orderOf(sTo) > orderOf(sFrom) && !allowedUpward(sFrom, sTo);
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

// An object of the library and the place under src/ it was compiled from: a
// source file, or for a batch of the unity build the one part all its files
// share ("" with a failure when they mix parts: such an object has no rank).
struct LibraryObject {
    std::string sPath;
    std::string sPlace;
};

std::string underSrc(const std::string& sPath) {
    const std::string sSrc = std::string(NORVEX_SOURCE_DIR) + "/src/";
    return sPath.starts_with(sSrc) ? sPath.substr(sSrc.size()) : "";
}

std::string placeOf(const std::string& sObject) {
    const std::filesystem::path p(sObject);
    if (p.parent_path().filename() == "Unity") {
        // The batch's source lies beside its object and includes its files.
        std::set<std::string> parts;
        std::string sFirst;
        for (const std::string& sInc : quotedIncludes(p.parent_path() / p.stem())) {
            const std::string sRel = underSrc(sInc);
            if (sFirst.empty()) sFirst = sRel;
            parts.insert(partOf(sRel));
        }
        if (parts.size() == 1 && !parts.begin()->empty()) return *parts.begin();
        if (parts.empty()) {
            ADD_FAILURE() << sObject << ": its unity source names no file under src/";
        } else {
            ADD_FAILURE() << sObject << " mixes files of several layers or parts (" << sFirst
                          << ", ...): a batch must hold one part's files";
        }
        return "";
    }
    // Built alone: .../norvexsql_core.dir/src/<path>.o
    const std::string sMarker = ".dir/src/";
    const size_t i = sObject.rfind(sMarker);
    if (i == std::string::npos || !sObject.ends_with(".o")) {
        ADD_FAILURE() << sObject << ": no source path in the object's name";
        return "";
    }
    return sObject.substr(i + sMarker.size(), sObject.size() - 2 - i - sMarker.size());
}

std::vector<LibraryObject> libraryObjects() {
    std::vector<LibraryObject> out;
    std::ifstream in(NORVEX_CORE_OBJECTS);
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (!sLine.empty()) out.push_back({sLine, placeOf(sLine)});
    }
    return out;
}

std::string demangled(const std::string& sName) {
    int nStatus = 0;
    std::unique_ptr<char, void (*)(void*)> p(
        abi::__cxa_demangle(sName.c_str(), nullptr, nullptr, &nStatus), std::free);
    return nStatus == 0 && p ? std::string(p.get()) : sName;
}

// What each object needs and defines, read with nm in one run.
struct Symbols {
    std::map<std::string, std::vector<size_t>> strong;  // name -> defining objects
    std::map<std::string, std::vector<size_t>> weak;
    std::vector<std::vector<std::string>> needed;  // per object
};

Symbols readSymbols(const std::vector<LibraryObject>& objects) {
    Symbols s;
    s.needed.resize(objects.size());
    std::map<std::string, size_t> index;
    std::string sCommand = "nm -A -P";
    for (size_t i = 0; i < objects.size(); ++i) {
        index[objects[i].sPath] = i;
        sCommand += " '" + objects[i].sPath + "'";
    }
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(sCommand.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run nm";
        return s;
    }
    std::string sLine;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe.get())) {
        sLine += buf;
        if (sLine.back() != '\n') continue;
        // "object: name type [value size]"
        const size_t a = sLine.find(": ");
        const size_t b = a == std::string::npos ? a : sLine.find(' ', a + 2);
        if (b != std::string::npos && b + 1 < sLine.size()) {
            const auto it = index.find(sLine.substr(0, a));
            const std::string sName = sLine.substr(a + 2, b - a - 2);
            const char cType = sLine[b + 1];
            if (it != index.end()) {
                if (cType == 'U') {
                    s.needed[it->second].push_back(sName);
                } else if (cType == 'W' || cType == 'V' || cType == 'u') {
                    s.weak[sName].push_back(it->second);
                } else if (std::isupper(static_cast<unsigned char>(cType))) {
                    s.strong[sName].push_back(it->second);
                }
            }
        }
        sLine.clear();
    }
    return s;
}

// What an object needs and only a higher layer or part defines, one message
// each; how many needs were read comes back in nNeeded. A need is fine when
// some object of the same rank or a lower one defines it, strongly or weakly
// (inline functions, vtables and type information of classes without a key
// function); a need that no object defines lies outside the library. Any
// other need is met only above: by a strong definition, or by a weak one that
// a higher object emits and no lower object does.
std::vector<std::string> upwardNeeds(const std::vector<LibraryObject>& objects, size_t& nNeeded) {
    std::vector<std::string> out;
    const Symbols s = readSymbols(objects);
    const std::vector<size_t> none;
    const auto definers = [&](const std::map<std::string, std::vector<size_t>>& m,
                              const std::string& sName) -> const std::vector<size_t>& {
        const auto it = m.find(sName);
        return it == m.end() ? none : it->second;
    };
    nNeeded = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::string& sPlace = objects[i].sPlace;
        if (sPlace.empty()) continue;
        const auto atOrBelow = [&](const std::vector<size_t>& defs) {
            return std::ranges::any_of(
                defs, [&](size_t j) { return !pointsUpward(sPlace, objects[j].sPlace); });
        };
        for (const std::string& sName : s.needed[i]) {
            ++nNeeded;
            const std::vector<size_t>& strong = definers(s.strong, sName);
            const std::vector<size_t>& weak = definers(s.weak, sName);
            if (strong.empty() && weak.empty()) continue;  // outside the library
            if (atOrBelow(strong) || atOrBelow(weak)) continue;
            const LibraryObject& def = objects[strong.empty() ? weak.front() : strong.front()];
            out.push_back(objects[i].sPath + " (" + sPlace + ") needs " + demangled(sName) +
                          ", which only " + def.sPath + " of the higher " + partOf(def.sPlace) +
                          " defines" + (strong.empty() ? " (weakly)" : ""));
        }
    }
    return out;
}

// The fixture's objects, each placed in the layer its folder names:
// .../layers_fixture/base/Low.cpp.o is base/Low.cpp.
std::vector<LibraryObject> fixtureObjects() {
    std::vector<LibraryObject> out;
    std::ifstream in(NORVEX_LAYERS_FIXTURE_OBJECTS);
    std::string sLine;
    const std::string sMarker = "/layers_fixture/";
    while (std::getline(in, sLine)) {
        const size_t i = sLine.rfind(sMarker);
        if (i == std::string::npos || !sLine.ends_with(".o")) continue;
        out.push_back(
            {sLine, sLine.substr(i + sMarker.size(), sLine.size() - 2 - i - sMarker.size())});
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
    EXPECT_LT(orderOf("session/values/NorvexValue.h"), orderOf("session/BulkInterfaces.h"));
    EXPECT_LT(orderOf("session/binds/BindValues.h"), orderOf("session/results/NorvexRows.h"));
    EXPECT_LT(orderOf("session/request/ElicitedData.h"), orderOf("bulk/load/ParaLoad.h"));
    EXPECT_LT(orderOf("wire/params/ConParams.h"), orderOf("session/values/NorvexValue.h"));
}

TEST(Layers, NoIncludePointsUpward) {
    const std::filesystem::path root = std::filesystem::path(NORVEX_SOURCE_DIR) / "src";
    int nFiles = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string sExt = e.path().extension().string();
        if (sExt != ".h" && sExt != ".cpp" && sExt != ".c") continue;
        const std::string sRel = std::filesystem::relative(e.path(), root).generic_string();
        EXPECT_GE(rankOf(sRel), 0) << sRel << " lies outside every layer's folder";
        if (rankOf(sRel) == rankOf("session/")) {
            EXPECT_EQ(sRel.find('/', partOf(sRel).size()), std::string::npos)
                << sRel << " lies in a folder of session/ that kSessionParts does not rank";
        }
        ++nFiles;
        for (const std::string& sInc : quotedIncludes(e.path())) {
            EXPECT_FALSE(pointsUpward(sRel, sInc))
                << sRel << " includes " << sInc << ", of a higher layer or part (" << partOf(sInc)
                << " above " << partOf(sRel) << ")";
        }
    }
    EXPECT_GT(nFiles, 100);
}

// An include test cannot see a function declared low and defined high: the
// objects' symbols can.
TEST(Layers, NoObjectNeedsAHigherLayer) {
    const std::vector<LibraryObject> objects = libraryObjects();
    ASSERT_GT(objects.size(), 5u) << "no object list in " << NORVEX_CORE_OBJECTS;
    EXPECT_TRUE(std::ranges::any_of(
        objects, [](const LibraryObject& o) { return o.sPlace.starts_with("native/Exported"); }))
        << "the exported functions' objects are not in " << NORVEX_CORE_OBJECTS;
    size_t nNeeded = 0;
    for (const std::string& sFailure : upwardNeeds(objects, nNeeded)) ADD_FAILURE() << sFailure;
    EXPECT_GT(nNeeded, 1000u) << "nm read no symbols";
}

// Two objects built for this test: base/Low.cpp calls a function that
// native/High.cpp defines and one that it defines only weakly; High calls
// Low, which is fine. The check names both calls up, and only those.
TEST(Layers, AnObjectCallingUpFails) {
    const std::vector<LibraryObject> objects = fixtureObjects();
    ASSERT_EQ(objects.size(), 2u) << "no fixture objects in " << NORVEX_LAYERS_FIXTURE_OBJECTS;
    const LibraryObject& low = objects[0].sPlace == "base/Low.cpp" ? objects[0] : objects[1];
    const LibraryObject& high = &low == &objects[0] ? objects[1] : objects[0];
    ASSERT_EQ(low.sPlace, "base/Low.cpp");
    ASSERT_EQ(high.sPlace, "native/High.cpp");
    size_t nNeeded = 0;
    const std::vector<std::string> failures = upwardNeeds(objects, nNeeded);
    const std::string sPrefix = low.sPath + " (base/Low.cpp) needs ";
    const std::string sSuffix = ", which only " + high.sPath + " of the higher native/ defines";
    EXPECT_EQ(std::set<std::string>(failures.begin(), failures.end()),
              (std::set<std::string>{sPrefix + "fixtureAbove()" + sSuffix,
                                     sPrefix + "fixtureWeaklyAbove()" + sSuffix + " (weakly)"}));
    EXPECT_GE(nNeeded, 3u);
}
