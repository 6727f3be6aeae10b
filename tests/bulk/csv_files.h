// Files for the CSV tests: a directory of their own, removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace norvex::testing {

class TempDir {
  public:
    TempDir() {
        std::string s = (std::filesystem::temp_directory_path() / "norvex_csv_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so m_path can be set
        // only after the call.
        if (::mkdtemp(s.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        m_path = s;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, so the destructor
        // cannot end the test run.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& sName) const { return (m_path / sName).string(); }

    std::string write(const std::string& sName, const std::string& sBytes) const {
        const std::string s = path(sName);
        // Binary mode keeps CR LF and other bytes as given; the stream is flushed and closed on
        // return, before a caller can open the path.
        std::ofstream f(s, std::ios::binary | std::ios::trunc);
        f << sBytes;
        return s;
    }

  private:
    std::filesystem::path m_path;
};

inline std::string readFile(const std::string& sPath) {
    std::ifstream f(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace norvex::testing
