#include "foundation/base/Format.h"

#include <gtest/gtest.h>

#include "foundation/base/ErrorUtil.h"

using namespace norvex;

TEST(Format, GoVerbs) {
    struct Case {
        std::string got, want;
    };
    const std::vector<uint8_t> bytes{1, 0xab, 255};
    const Case cases[] = {
        {Sprintf("%v %d %s", 42, -7, "x"), "42 -7 x"},
        {Sprintf("%v", true), "true"},
        {Sprintf("%x %X %04x", 255, 255u, 10), "ff FF 000a"},
        {Sprintf("%x", bytes), "01abff"},
        {Sprintf("%v", bytes), "[1 171 255]"},
        {Sprintf("%q", std::string("a\"b\n")), "\"a\\\"b\\n\""},
        {Sprintf("%v", 1.5), "1.5"},
        {Sprintf("%v", 1e21), "1e+21"},
        {Sprintf("%v", 1e6), "1e+06"},
        {Sprintf("%v", 100000.0), "100000"},
        {Sprintf("%v", 123456789.0), "1.23456789e+08"},
        {Sprintf("%v", 0.0001), "0.0001"},
        {Sprintf("%v", 0.00001), "1e-05"},
        {Sprintf("%v", -2.5), "-2.5"},
        {Sprintf("%.2f", 3.14159), "3.14"},
        {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
        {Sprintf("%v"), "%!v(MISSING)"},
        {Sprintf("a", 1), "a%!(EXTRA int=1)"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%v", Error()), "<nil>"},
        {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, OutsideTextIsOnlyAValue) {
    const std::string sql = "select '%v %d %x' from t";
    EXPECT_EQ(Sprintf("sql: %v", sql), "sql: select '%v %d %x' from t");
}
