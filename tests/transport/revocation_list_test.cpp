// The revocation list's walk and its bounded parse, over lists laid out here
// element by element: every layout RFC 5280 allows finds its entries, and
// every form the walk must refuse is refused before anything is parsed.
// Each list lies in a buffer of its exact size, so a read past its end is
// the sanitizer's to catch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "security/qvat/Asn1.h"
#include "transport/RevocationList.h"

namespace norvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes der(uint8_t byTag, const Bytes& content) { return makeASN1Value(byTag, content); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

const Bytes ALGORITHM = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
// CN=Test
const Bytes ISSUER = der(
    0x30,
    der(0x31, der(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03}, der(0x0C, {'T', 'e', 's', 't'})}))));
const Bytes TIME = der(0x17, {'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
// A reason code, keyCompromise.
const Bytes ENTRY_EXTENSIONS =
    der(0x30, der(0x30, {0x06, 0x03, 0x55, 0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01, 0x01}));
// A CRL number, 5.
const Bytes LIST_EXTENSIONS =
    der(0xA0, der(0x30, der(0x30, {0x06, 0x03, 0x55, 0x1D, 0x14, 0x04, 0x03, 0x02, 0x01, 0x05})));

Bytes entry(uint8_t bySerial, bool bExtensions = true) {
    return der(0x30, cat({der(0x02, {bySerial}), TIME, bExtensions ? ENTRY_EXTENSIONS : Bytes{}}));
}

struct Layout {
    bool bVersion, bNextUpdate;
    size_t nEntries;
    bool bExtensions;
};

std::string name(const Layout& l) {
    return std::string(l.bVersion ? "version " : "") + (l.bNextUpdate ? "nextUpdate " : "") +
           std::to_string(l.nEntries) + " entries" + (l.bExtensions ? " extensions" : "");
}

Bytes tbsOf(const Layout& l, const Bytes& abyEntries) {
    return der(0x30, cat({l.bVersion ? Bytes{0x02, 0x01, 0x01} : Bytes{}, ALGORITHM, ISSUER, TIME,
                          l.bNextUpdate ? TIME : Bytes{}, abyEntries,
                          l.bExtensions ? LIST_EXTENSIONS : Bytes{}}));
}

Bytes listOf(const Bytes& abyTbs) {
    return der(0x30, cat({abyTbs, ALGORITHM, der(0x03, {0x00, 0xAB})}));
}

Bytes listOf(const Layout& l) {
    Bytes abyEntries;
    for (size_t i = 0; i < l.nEntries; ++i) {
        const Bytes e = entry(uint8_t(i + 1), i % 2 == 0);
        abyEntries.insert(abyEntries.end(), e.begin(), e.end());
    }
    return listOf(tbsOf(l, l.nEntries ? der(0x30, abyEntries) : Bytes{}));
}

std::vector<Layout> everyLayout() {
    std::vector<Layout> layouts;
    for (int n = 0; n < 16; ++n)
        layouts.push_back({bool(n & 1), bool(n & 2), n & 4 ? size_t(3) : 0, bool(n & 8)});
    // More entries than one piece of the parse.
    layouts.push_back({true, true, 3 * REVOCATION_PIECE_ENTRIES + 1, true});
    layouts.push_back({false, false, 3 * REVOCATION_PIECE_ENTRIES + 1, false});
    return layouts;
}

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

const char* const NOT_DER = "x509: the revocation list is not DER";
const char* const OUT_OF_TIME =
    "x509: the revocation list cannot be parsed in the time left for the check";

// With and without a version, a next update, entries and extensions, the
// walk finds every entry, the parse reads each, and a parse whose time is
// up is refused exactly when there are entries to parse: a walk that misses
// the entries would let their parse escape its bound.
TEST(RevocationListWalk, EveryLayoutFindsItsEntries) {
    for (const Layout& l : everyLayout()) {
        SCOPED_TRACE(name(l));
        const Bytes aby = listOf(l);
        auto layout = walkRevocationList(aby);
        ASSERT_TRUE(layout.ok()) << layout.error().text();
        EXPECT_EQ(layout->nEntries, l.nEntries);
        auto list = parseRevocationListDER(aby);
        ASSERT_TRUE(list.ok()) << list.error().text();
        EXPECT_EQ((*list)->entryCount(), l.nEntries);
        EXPECT_EQ((*list)->nextUpdate() != nullptr, l.bNextUpdate);
        auto late =
            parseRevocationListDER(aby, std::chrono::steady_clock::now() - std::chrono::seconds(1));
        if (l.nEntries == 0) {
            EXPECT_TRUE(late.ok()) << late.error().text();
        } else {
            ASSERT_FALSE(late.ok());
            EXPECT_EQ(late.error().text(), OUT_OF_TIME);
        }
    }
}

// The list re-encoded with one element's length made one longer: alone (it
// swallows a byte of what follows it), or with every element around it too,
// so that the outermost runs one byte past the buffer.
struct Lengthened {
    Bytes aby;
    bool bFound = false;
};
void encode(const asn1Value& v, const asn1Value* pTarget, bool bAround, Lengthened& out) {
    Lengthened content;
    for (const asn1Value& child : v.children) encode(child, pTarget, bAround, content);
    if (!v.parent.bConstructed)
        content.aby.assign(v.parent.abyContent.begin(), v.parent.abyContent.end());
    const bool bLonger = &v == pTarget || (bAround && content.bFound);
    Bytes element = makeASN1Value(v.parent.abyFull[0], content.aby);
    if (bLonger) {
        // The length, one more, in its shortest form.
        element = makeASN1Value(v.parent.abyFull[0], Bytes(content.aby.size() + 1));
        std::copy(content.aby.begin(), content.aby.end(),
                  element.end() - long(content.aby.size()) - 1);
        element.pop_back();
    }
    out.aby.insert(out.aby.end(), element.begin(), element.end());
    out.bFound = out.bFound || content.bFound || &v == pTarget;
}

// Every element, and whether it is the last within the one around it (so
// that one byte more runs past that one's end).
void everyElement(const asn1Value& v, bool bLast,
                  std::vector<std::pair<const asn1Value*, bool>>& out) {
    out.emplace_back(&v, bLast);
    for (const asn1Value& child : v.children)
        everyElement(child, &child == &v.children.back(), out);
}

// Each element of each layout, at every level down to an entry's reason
// code, with a length one past its end: the last one of each level alone
// (past the end of the one around it), and every element with those around
// it (past the end of the list). Refused as not DER by the walk and by the
// parse, and nothing read past the buffer. (An element other than the last
// made longer alone may swallow a byte of the next and leave DER, a
// malformed extension say, which the parse then refuses.)
TEST(RevocationListWalk, EveryLengthOnePastItsEndIsRefused) {
    for (const Layout& l : {Layout{true, true, 2, true}, Layout{false, false, 2, false}}) {
        const Bytes aby = listOf(l);
        std::vector<asn1Value> tree;
        ASSERT_FALSE(readASN1Values(aby, tree));
        ASSERT_EQ(tree.size(), 1u);
        std::vector<std::pair<const asn1Value*, bool>> elements;
        everyElement(tree[0], true, elements);
        for (bool bAround : {false, true}) {
            for (size_t i = 0; i < elements.size(); ++i) {
                if (!bAround && !elements[i].second) continue;
                SCOPED_TRACE(name(l) + (bAround ? ", with the elements around it" : "") +
                             ", element " + std::to_string(i));
                Lengthened longer;
                encode(tree[0], elements[i].first, bAround, longer);
                // A buffer of its own, of the exact size.
                const Bytes abyLonger = longer.aby;
                ASSERT_NE(abyLonger, aby);
                auto layout = walkRevocationList(abyLonger);
                ASSERT_FALSE(layout.ok());
                EXPECT_TRUE(contains(layout.error().text(), NOT_DER)) << layout.error().text();
                auto list = parseRevocationListDER(abyLonger);
                ASSERT_FALSE(list.ok());
                EXPECT_TRUE(contains(list.error().text(), NOT_DER)) << list.error().text();
            }
        }
        // And the list cut short anywhere.
        for (size_t n = 0; n < aby.size(); ++n) {
            const Bytes abyCut(aby.begin(), aby.begin() + long(n));
            auto layout = walkRevocationList(abyCut);
            ASSERT_FALSE(layout.ok()) << n;
            EXPECT_TRUE(contains(layout.error().text(), NOT_DER)) << layout.error().text();
        }
    }
}

// What a BER parser takes and the walk refuses, each before any parse, with
// what it found.
TEST(RevocationListWalk, FormsOtherThanDERAreRefused) {
    const Layout full{true, true, 2, true};
    const Bytes tbs = tbsOf(full, der(0x30, cat({entry(1), entry(2)})));
    const Bytes good = listOf(full);
    auto indefinite = [](const Bytes& aby) {
        const asn1RawValue v = [&] {
            asn1RawValue r;
            (void)readASN1Element(aby, r);
            return r;
        }();
        return cat({{aby[0], 0x80}, Bytes(v.abyContent.begin(), v.abyContent.end()), {0, 0}});
    };
    auto withEntries = [&](const Bytes& abyEntries) {
        return listOf(tbsOf(full, der(0x30, abyEntries)));
    };
    const Bytes abyLongName(REVOCATION_FIELDS_MAX_BYTES, 'a');
    struct Case {
        const char* sWhat;
        Bytes aby;
        std::string sError;
    };
    const Case cases[] = {
        {"the list in indefinite-length form", indefinite(good), "indefinite length"},
        {"the signed part in indefinite-length form",
         der(0x30, cat({indefinite(tbs), ALGORITHM, der(0x03, {0x00, 0xAB})})),
         "indefinite length"},
        {"the entries in indefinite-length form",
         listOf(tbsOf(full, indefinite(der(0x30, cat({entry(1), entry(2)}))))),
         "indefinite length"},
        {"a length in the long form where the short one does",
         cat({{0x30, 0x81, 0x05}, {0x02, 0x01, 0x01, 0x05, 0x00}}), "non-minimal length"},
        {"a byte after the list", cat({good, {0x00}}), "bytes after its end"},
        {"a field after the signature",
         der(0x30, cat({tbs, ALGORITHM, der(0x03, {0x00, 0xAB}), {0x05, 0x00}})),
         "a field after the signature"},
        {"an end-of-contents marker in an entry",
         withEntries(der(0x30, cat({{0x02, 0x01, 0x01}, TIME, {0x00, 0x00}}))),
         "an end-of-contents marker"},
        {"the extensions before the entries",
         listOf(der(0x30, cat({{0x02, 0x01, 0x01},
                               ALGORITHM,
                               ISSUER,
                               TIME,
                               TIME,
                               LIST_EXTENSIONS,
                               der(0x30, entry(1))}))),
         "out of place"},
        {"no issuer", listOf(der(0x30, cat({{0x02, 0x01, 0x01}, ALGORITHM, TIME, TIME}))),
         "out of place"},
        {"a padded serial number", withEntries(der(0x30, cat({{0x02, 0x02, 0x00, 0x01}, TIME}))),
         "shortest form"},
        {"an entry's time before its serial number",
         withEntries(der(0x30, cat({TIME, {0x02, 0x01, 0x01}}))), "an entry's serial number"},
        {"an entry with a field after its extensions",
         withEntries(der(0x30, cat({{0x02, 0x01, 0x01}, TIME, ENTRY_EXTENSIONS, TIME}))),
         "an entry's field out of place"},
        {"an extension's value in pieces",
         withEntries(der(
             0x30, cat({{0x02, 0x01, 0x01},
                        TIME,
                        der(0x30, der(0x30, cat({{0x06, 0x03, 0x55, 0x1D, 0x15},
                                                 der(0x24, der(0x04, {0x0A, 0x01, 0x01}))})))}))),
         "a constructed string"},
        {"an entry longer than the bound",
         withEntries(der(0x30, cat({der(0x02, Bytes(REVOCATION_ENTRY_MAX_BYTES, 0x11)), TIME}))),
         "x509: a revocation list entry of"},
        {"fields after the entries longer than the bound",
         listOf(der(0x30, cat({{0x02, 0x01, 0x01},
                               ALGORITHM,
                               ISSUER,
                               TIME,
                               TIME,
                               der(0x30, entry(1)),
                               der(0xA0, der(0x30, der(0x30, cat({{0x06, 0x03, 0x2A, 0x03, 0x04},
                                                                  der(0x04, abyLongName)}))))}))),
         "x509: the revocation list's fields of"},
        {"fields longer than the bound",
         listOf(der(0x30, cat({{0x02, 0x01, 0x01},
                               ALGORITHM,
                               der(0x30, der(0x31, der(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03},
                                                                  der(0x0C, abyLongName)})))),
                               TIME,
                               TIME}))),
         "x509: the revocation list's fields of"},
    };
    // The good list itself passes.
    ASSERT_TRUE(walkRevocationList(good).ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        auto layout = walkRevocationList(c.aby);
        ASSERT_FALSE(layout.ok());
        EXPECT_TRUE(contains(layout.error().text(), c.sError)) << layout.error().text();
        auto list = parseRevocationListDER(c.aby);
        ASSERT_FALSE(list.ok());
        EXPECT_EQ(list.error().text(), layout.error().text());
    }
}

// The walk, and the parse after it, read the clock as each piece of the
// entries begins: every REVOCATION_PIECE_ENTRIES entries or
// REVOCATION_PIECE_BYTES of them, whichever comes first (16 and 17 entries,
// 15 and 16, tell that step from one off). A list of large entries, which a
// walk looking at the clock by their count alone would cross without a
// look, runs out of time as soon as its time is up.
TEST(RevocationListWalk, TheClockIsReadEverySixteenEntriesOrFourKilobytes) {
    static_assert(REVOCATION_PIECE_ENTRIES == 16 && REVOCATION_PIECE_BYTES == 4096);
    struct Case {
        size_t nEntries, nSerialBytes;
        size_t nReads;  // pieces
    };
    const Case cases[] = {
        {40, 1, 3},      // 16 + 16 + 8 entries
        {15, 1, 1},      // one piece
        {16, 1, 1},      // one piece
        {17, 1, 2},      // 16 + 1
        {16, 5000, 16},  // each entry a piece
        {3, 2500, 2},    // two entries make a piece, then one
        {64, 200, 4},    // 19 entries of 221 bytes pass 4 KB; 64 = 19 * 3 + 7
    };
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nEntries) + " entries of " + std::to_string(c.nSerialBytes) +
                     "-byte serials");
        Bytes abyEntries;
        for (size_t i = 0; i < c.nEntries; ++i) {
            Bytes abySerial(c.nSerialBytes, 0x11);
            abySerial.back() = uint8_t(i);
            const Bytes e = der(0x30, cat({der(0x02, abySerial), TIME}));
            abyEntries.insert(abyEntries.end(), e.begin(), e.end());
        }
        const Bytes aby = listOf(tbsOf({true, true, 1, false}, der(0x30, abyEntries)));
        size_t nReads = 0;
        auto layout = walkRevocationList(aby, tEnd, [&] {
            ++nReads;
            return tEnd - std::chrono::seconds(1);
        });
        ASSERT_TRUE(layout.ok()) << layout.error().text();
        EXPECT_EQ(layout->nEntries, c.nEntries);
        EXPECT_EQ(nReads, c.nReads);
        // The parse: the walk's reads, then its own, from the same clock.
        size_t nParseReads = 0;
        auto list = parseRevocationListDER(aby, tEnd, [&] {
            ++nParseReads;
            return tEnd - std::chrono::seconds(1);
        });
        ASSERT_TRUE(list.ok()) << list.error().text();
        EXPECT_EQ(nParseReads, 2 * c.nReads);
        // The parse's time up after the walk's: refused at its first piece.
        size_t nParseLate = 0;
        auto parseLate = parseRevocationListDER(aby, tEnd, [&] {
            return nParseLate++ < c.nReads ? tEnd - std::chrono::seconds(1) : tEnd;
        });
        ASSERT_FALSE(parseLate.ok());
        EXPECT_EQ(parseLate.error().text(), OUT_OF_TIME);
        // The time up after the first piece: refused unless there is only one.
        size_t nLate = 0;
        auto late = walkRevocationList(
            aby, tEnd, [&] { return nLate++ ? tEnd : tEnd - std::chrono::seconds(1); });
        EXPECT_EQ(late.ok(), c.nReads == 1);
        if (!late.ok()) {
            EXPECT_EQ(late.error().text(), OUT_OF_TIME);
        }
    }
}

}  // namespace
}  // namespace norvex
