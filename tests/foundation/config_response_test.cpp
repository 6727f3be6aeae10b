/*
 * Checks that the body of a config response parcel becomes the right config, and that a config is
 * written correctly as JSON and as debug text. The tests take a valid fixed part and append items
 * made of an id, a length and data; much of that data is a run of distinct numbers, so a value
 * read from the wrong offset does not pass for the right one. Optional data that did not arrive
 * leaves zeros and empty texts, while a body cut inside the fixed part, or an item below its
 * mandatory size, is an error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/config_bytes.h"
#include "wire/Config.h"
#include "wire/ConfigJson.h"

using namespace norvex;
using norvex::testing::Bytes;
using norvex::testing::configFixedPart;
using norvex::testing::configItem;

namespace {

// Parses a body that must be valid. On failure the expectation records the error text and a
// default config is returned, so the caller's checks go on and fail on values instead of touching
// an absent result.
config parseOk(const std::vector<uint8_t>& aby) {
    Result<config> r = parseConfigResponse(0, aby);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : config{};
}

// Byte i holds uFirst + i, so an expected value names its offset: with uFirst 101, the value 116
// comes from byte 15. The sum is cut to eight bits, and the runs used in this file stay below 256,
// so no value repeats within a run.
std::vector<uint8_t> counting(size_t n, uint8_t uFirst = 1) {
    std::vector<uint8_t> aby(n);
    for (size_t i = 0; i < n; ++i) aby[i] = uint8_t(uFirst + i);
    return aby;
}

// Item 7 of 140 bytes: every limit distinct.
std::vector<uint8_t> limitsItemData() {
    // The head takes 20 bytes: a letter, one byte that no check looks at, 16 bits, twice 32 bits
    // and once 64 bits. Thirty 32-bit limits follow in 120 bytes, and limit k, counted from 0,
    // holds 20 + k. The limit expected to be 30 is therefore number 10, at offset 20 + 4 * 10 =
    // 60.
    Bytes b;
    // The 64-bit value has 1 in its high half and 2 in its low half, so a lost or swapped half
    // would show.
    b.u8('R').u8(0xEE).u16(7).u32(8).u32(9).u64(0x0000000100000002ull);
    for (uint32_t u = 20; u < 50; ++u) b.u32(u);
    return b.bytes();
}

bool startsWith(const std::string& s, const std::string& sPrefix) { return s.starts_with(sPrefix); }

}  // namespace

TEST(ConfigResponse, FixedPartAndEveryItem) {
    std::vector<uint8_t> abyItem10 = counting(26, 1);
    // The run would put 19 here; 0x77 stands out more clearly if it reaches a flag.
    abyItem10[18] = 0x77;  // reserved
    std::vector<uint8_t> abyItem11 = counting(33, 101);
    // The two texts fill 30 and 32 bytes, 62 together. The blanks in front and the padding behind
    // must be gone from the config, which is expected to hold "PDE 17.20" without them.
    const std::vector<uint8_t> abyItem13 =
        Bytes().padded("  PDE 17.20", 30).padded("17.20.03.01", 32).bytes();
    // Items 8 and 300 stand between items that are understood, which shows that an unknown one is
    // stepped over by its length and the items behind it are still read. Item 300 also comes
    // before 13, so the ids need not ascend. The last two bytes are fewer than the four that an
    // item header takes.
    Bytes body = configFixedPart();
    body.raw(configItem(1, {'A'}))
        .raw(configItem(6, {1, 'I'}))
        .raw(configItem(7, limitsItemData()))
        .raw(configItem(8, counting(10)))  // not understood: skipped whole
        .raw(configItem(9, {2}))
        .raw(configItem(10, abyItem10))
        .raw(configItem(11, abyItem11))
        .raw(configItem(12, {1, 2, 3, 4, 5, 6}))
        .raw(configItem(300, {1, 2, 3}))
        .raw(configItem(13, abyItem13))
        .raw(configItem(14, {1, 0, 1, 1}))
        .raw({0xAB, 0xCD});  // two trailing bytes are ignored

    const config cfg = parseOk(body.bytes());
    EXPECT_EQ(cfg.M_uFirstSessionNumber, 1001u);
    EXPECT_EQ(cfg.M_uFirstRequestNumber, 2002u);
    EXPECT_EQ(cfg.M_uMaxSessionCount, 300u);
    EXPECT_EQ(cfg.M_uIFPCount, 2u);
    ASSERT_EQ(cfg.M_aVProcs.size(), 2u);
    // The second entry is read correctly only if the step over the first was right, so the checks
    // look at index 1.
    EXPECT_EQ(cfg.M_aVProcs[1].M_uVProcNumber, 16382u);
    EXPECT_EQ(cfg.M_aVProcs[1].M_uVProcState, 2u);
    EXPECT_EQ(cfg.M_auAMPNumbers, (std::vector<uint16_t>{0, 1, 1023}));
    EXPECT_EQ(cfg.M_uDefaultCharsetCode, 191u);
    ASSERT_EQ(cfg.M_aCharsets.size(), 2u);
    EXPECT_EQ(cfg.M_aCharsets[1].M_sCharsetName, "UTF8");
    EXPECT_EQ(cfg.M_aCharsets[1].M_uCharsetCode, 191u);
    EXPECT_EQ(cfg.M_aCharsets[1].m_uInternationalHash, 9u);
    EXPECT_EQ(cfg.M_sInDoubtSessionsExist, "N");
    EXPECT_EQ(cfg.m_uExtensionAreaFollows, 1u);
    EXPECT_EQ(cfg.M_sDefaultTransactionSemantics, "A");
    // Item 6 carries a number and a letter: byte 0 is the support flag and byte 1 the date form.
    EXPECT_EQ(cfg.M_uANSIDateTimeSupport, 1u);
    EXPECT_EQ(cfg.M_sDefaultDateForm, "I");
    EXPECT_EQ(cfg.M_sDefaultRowSize, "R");
    EXPECT_EQ(cfg.M_uMaxMultiQSRSegmentCount, 7u);
    EXPECT_EQ(cfg.M_uMaxMultiQSRSegmentSize, 8u);
    EXPECT_EQ(cfg.M_uMaxRowSizeInBytes, 9u);
    EXPECT_EQ(cfg.M_uMaxLOBSizeInBytes, 0x0000000100000002ull);
    // The four limits checked here are samples from the run that begins at 20: numbers 0, 10, 26
    // and 29, the last one being the end of the item.
    EXPECT_EQ(cfg.M_uMaxRequestSizeInBytes, 20u);
    EXPECT_EQ(cfg.M_uMaxUsingDataSizeInBytes, 30u);
    EXPECT_EQ(cfg.M_uMaxAvailableBytesInResponseRow, 46u);
    EXPECT_EQ(cfg.M_uMaxRecordCountInIteratedRequest, 49u);
    EXPECT_EQ(cfg.M_uSSOSupported, 2u);
    // Item 10: byte 18 is reserved, byte 19 is partition-level locking.
    EXPECT_EQ(cfg.M_uAtomicUpsertSupport, 1u);
    EXPECT_EQ(cfg.M_uQueryBandProxyUserSupport, 12u);
    EXPECT_EQ(cfg.M_uTemporalEnabledLevel, 18u);
    EXPECT_EQ(cfg.M_uPartitionLevelLockingSupport, 20u);
    EXPECT_EQ(cfg.M_uCSVDatasetDataTypeSupport, 26u);
    // Item 11: byte 5 is reserved.
    EXPECT_EQ(cfg.M_uMultipartParcelAndLOBSupport, 101u);
    EXPECT_EQ(cfg.M_uUDTSupport, 105u);
    // Byte 5 holds 106 and is passed over, so this flag at byte 6 has 107.
    EXPECT_EQ(cfg.M_uAPHResponseSupport, 107u);
    EXPECT_EQ(cfg.M_uSIPResponseSupport, 108u);
    EXPECT_EQ(cfg.M_uClientAttributesParcelSupport, 116u);
    EXPECT_EQ(cfg.M_uSynaroCDCSupport, 133u);
    EXPECT_EQ(cfg.M_uLoadIdentityColumnSupport, 1u);
    EXPECT_EQ(cfg.M_uMultipleTransformSupport, 6u);
    EXPECT_EQ(cfg.M_sPDEVersion, "PDE 17.20");
    EXPECT_EQ(cfg.M_sDatabaseVersion, "17.20.03.01");
    // The first three numbers of the version text give 17 * 10000 + 20 * 100 + 3 = 172003. The
    // fourth, 01, has no part in it.
    EXPECT_EQ(cfg.M_uDatabaseVersionNumber, 172003u);
    // The only 0 among the four bytes of item 14 is at byte 1, so reading them shifted by one
    // would change at least one of these results.
    EXPECT_EQ(cfg.M_uExtendedObjectNamesOnDisk, 1u);
    EXPECT_EQ(cfg.M_uExtendedObjectNamesInViews, 0u);
    EXPECT_EQ(cfg.M_uExtendedObjectNamesInParcels, 1u);
}

TEST(ConfigResponse, ItemEdgeCases) {
    // A body that ends right after the extension area flag.
    {
        const config cfg = parseOk(configFixedPart().bytes());
        // Without items the parse still succeeds, and the fields that items would fill stay empty
        // or 0.
        EXPECT_EQ(cfg.M_sDefaultTransactionSemantics, "");
        EXPECT_EQ(cfg.M_uMaxRowSizeInBytes, 0u);
        EXPECT_EQ(cfg.M_sDatabaseVersion, "");
    }
    // Item 7 of 8 bytes: only the mandatory head.
    {
        // The head is a letter, one unchecked byte, a 16-bit count and a 32-bit size, 1 + 1 + 2 +
        // 4 = 8 bytes. The limits behind it are optional and stay 0.
        const config cfg =
            parseOk(configFixedPart()
                        .raw(configItem(7, Bytes().u8('S').u8(0).u16(3).u32(4).bytes()))
                        .bytes());
        EXPECT_EQ(cfg.M_sDefaultRowSize, "S");
        EXPECT_EQ(cfg.M_uMaxMultiQSRSegmentCount, 3u);
        EXPECT_EQ(cfg.M_uMaxMultiQSRSegmentSize, 4u);
        EXPECT_EQ(cfg.M_uMaxRowSizeInBytes, 0u);
        EXPECT_EQ(cfg.M_uMaxLOBSizeInBytes, 0u);
        EXPECT_EQ(cfg.M_uMaxRecordCountInIteratedRequest, 0u);
    }
    // Item 7 of 200 bytes: the same values, the last 60 bytes ignored.
    {
        std::vector<uint8_t> aby = limitsItemData();
        // Filled with FF so that a value read from the surplus would stand out.
        aby.resize(200, 0xFF);
        const config cfg = parseOk(configFixedPart().raw(configItem(7, aby)).bytes());
        EXPECT_EQ(cfg.M_uMaxRecordCountInIteratedRequest, 49u);
        EXPECT_EQ(cfg.M_uMaxJsonByteCount, 47u);
    }
    // Item 7 cut inside the 64-bit LOB limit keeps it and every later limit 0.
    {
        std::vector<uint8_t> aby = limitsItemData();
        // The LOB limit covers bytes 12 to 19, and a length of 15 leaves three of its eight. The
        // row size at bytes 8 to 11 is complete and keeps its 9.
        aby.resize(15);
        const config cfg = parseOk(configFixedPart().raw(configItem(7, aby)).bytes());
        EXPECT_EQ(cfg.M_uMaxRowSizeInBytes, 9u);
        EXPECT_EQ(cfg.M_uMaxLOBSizeInBytes, 0u);
        EXPECT_EQ(cfg.M_uMaxRequestSizeInBytes, 0u);
    }
    // Item 10 with only its twelve mandatory flags; item 11 ending at its reserved byte.
    {
        // Twelve bytes fill the flags 0 to 11, so the last mandatory one holds 12 and the next
        // stays 0. Of the six bytes of item 11, byte 4 gives UDT support the value 5, byte 5 feeds
        // nothing, and the flag at byte 6 has not arrived.
        const config cfg = parseOk(configFixedPart()
                                       .raw(configItem(10, counting(12)))
                                       .raw(configItem(11, counting(6)))
                                       .bytes());
        EXPECT_EQ(cfg.M_uQueryBandProxyUserSupport, 12u);
        EXPECT_EQ(cfg.M_uUserDefinedIndexSupport, 0u);
        EXPECT_EQ(cfg.M_uUDTSupport, 5u);
        EXPECT_EQ(cfg.M_uAPHResponseSupport, 0u);
    }
    // An item that occurs twice: the later value wins.
    {
        const config cfg =
            parseOk(configFixedPart().raw(configItem(9, {1})).raw(configItem(9, {3})).bytes());
        EXPECT_EQ(cfg.M_uSSOSupported, 3u);
    }
    // The extension area is read even when its flag says none follows; a
    // character byte above 127 is that character.
    {
        std::vector<uint8_t> aby = configFixedPart().bytes();
        // The flag is the last byte of the fixed part. The five bytes added behind it are item 1
        // with length 1 and the data byte C4; it is taken as the character U+00C4, which is C3 84
        // in UTF-8.
        aby.back() = 0;
        aby.insert(aby.end(), {0, 1, 0, 1, 0xC4});
        const config cfg = parseOk(aby);
        EXPECT_EQ(cfg.m_uExtensionAreaFollows, 0u);
        EXPECT_EQ(cfg.M_sDefaultTransactionSemantics, "\xC3\x84");
    }
    // A version text with two numbers.
    {
        const config cfg =
            parseOk(configFixedPart()
                        .raw(configItem(13, Bytes().padded("x", 30).padded("17.20", 32).bytes()))
                        .bytes());
        // The absent third number counts as 0: 17 * 10000 + 20 * 100 = 172000.
        EXPECT_EQ(cfg.M_uDatabaseVersionNumber, 172000u);
    }
}

// Two kinds of damage are covered: a body that ends too early, and an item that is intact by its
// own length but holds too little data. Both must give an error that names the place, not a partly
// filled config.
TEST(ConfigResponse, MalformedBodiesAreErrors) {
    const std::vector<uint8_t> abyFixed = configFixedPart().bytes();
    struct Case {
        std::string sName;
        std::vector<uint8_t> aby;
        std::string sWant;
    };
    // The first rows cut the fixed part at points where the error must name the list being read.
    // In the row with the item past the end, the fixed part is 98 bytes, and 4 header bytes and
    // one data byte make 103, while the item claims 5 data bytes. The huge count announces 65535
    // entries in a body of 12 bytes, and the error has to come from the missing data.
    std::vector<Case> cases = {
        {"empty", {}, "ends inside the session numbering"},
        {"inside IFP list", std::vector<uint8_t>(abyFixed.begin(), abyFixed.begin() + 17),
         "ends inside the IFP list"},
        {"inside AMP list", std::vector<uint8_t>(abyFixed.begin(), abyFixed.begin() + 26),
         "ends inside the AMP list"},
        {"inside charset list", std::vector<uint8_t>(abyFixed.begin(), abyFixed.begin() + 60),
         "ends inside the character set list"},
        {"no extension flag", std::vector<uint8_t>(abyFixed.begin(), abyFixed.end() - 1),
         "ends inside the extension area flag"},
        {"item past end", Bytes().raw(abyFixed).u16(9).u16(5).u8(1).bytes(),
         "Config Response item 9 of 5 data bytes at offset 98 runs past the end of the 103-byte "
         "body"},
        {"huge count", Bytes().u32(1).u32(2).u16(3).u16(0xFFFF).bytes(),
         "ends inside the IFP list"},
    };
    // Item ids with the smallest data size that is accepted. For item 13 that is both texts in
    // full, 30 + 32 bytes.
    const std::pair<uint16_t, size_t> mandatory[] = {{1, 1},  {6, 2},  {7, 8},   {9, 1}, {10, 12},
                                                     {11, 3}, {12, 1}, {13, 62}, {14, 4}};
    for (auto [uId, nBytes] : mandatory) {
        // One byte below the minimum; for items 1, 9 and 12 that means no data at all. The length
        // field matches the data, so the failure comes from the minimum and not from the end of
        // the body. The message must give both numbers, for item 10 that is 11 and 12.
        cases.push_back({"short item " + std::to_string(uId),
                         Bytes().raw(abyFixed).raw(configItem(uId, counting(nBytes - 1))).bytes(),
                         "Config Response item " + std::to_string(uId) + " has " +
                             std::to_string(nBytes - 1) + " data bytes, fewer than its " +
                             std::to_string(nBytes) + " mandatory bytes"});
    }
    for (const Case& c : cases) {
        Result<config> r = parseConfigResponse(0, c.aby);
        // Has to be an ASSERT: the error read next exists only when the parse failed.
        ASSERT_FALSE(r.ok()) << c.sName;
        EXPECT_NE(r.error().text().find(c.sWant), std::string::npos)
            << c.sName << ": " << r.error().text();
    }
}

TEST(ConfigResponse, JsonFieldNamesInOrder) {
    const config cfg = parseOk(configFixedPart().raw(configItem(1, {'T'})).bytes());
    const std::string sJson = marshalConfig(cfg);
    // ordered_json keeps the keys in the order of the text. Plain nlohmann::json would sort them
    // by name and hide a wrong order.
    const auto j = nlohmann::ordered_json::parse(sJson);
    std::vector<std::string> asKeys;
    // Walks only the top level; the keys inside the VProcs and Charsets records are covered by the
    // text comparisons below.
    for (auto it = j.begin(); it != j.end(); ++it) asKeys.push_back(it.key());
    // The names drop the prefixes of the C++ fields, and one of them begins with a digit. The
    // order follows the body: the fixed part, then the items from 1 to 14. m_uExtensionAreaFollows
    // is parsed but has no key here. The whole list is compared, so a new JSON field needs its
    // name at the right place, or the test fails.
    const std::vector<std::string> asWant = {"FirstSessionNumber",
                                             "FirstRequestNumber",
                                             "MaxSessionCount",
                                             "IFPCount",
                                             "VProcs",
                                             "AMPCount",
                                             "AMPNumbers",
                                             "DefaultCharsetCode",
                                             "CharsetCount",
                                             "Charsets",
                                             "InDoubtSessionsExist",
                                             "DefaultTransactionSemantics",
                                             "ANSIDateTimeSupport",
                                             "DefaultDateForm",
                                             "DefaultRowSize",
                                             "MaxMultiQSRSegmentCount",
                                             "MaxMultiQSRSegmentSize",
                                             "MaxRowSizeInBytes",
                                             "MaxLOBSizeInBytes",
                                             "MaxRequestSizeInBytes",
                                             "MaxResponseSizeInBytes",
                                             "MaxSPParameterCount",
                                             "MaxColumnsInGroupBy",
                                             "MaxColumnsInOrderBy",
                                             "MaxColumnsInSelect",
                                             "MaxColumnsInTable",
                                             "MaxObjectNameLengthInChars",
                                             "MaxTablesInSelect",
                                             "MaxUsingFieldCount",
                                             "MaxUsingDataSizeInBytes",
                                             "MaxByteLiteralLengthInChars",
                                             "MaxCharLiteralLengthInChars",
                                             "MaxDecimalPrecision",
                                             "MaxColumnDataSizeInBytes",
                                             "MaxVarcharLengthInChars",
                                             "MaxCharLengthInChars",
                                             "MaxGraphicLengthInChars",
                                             "MaxVargraphicLengthInChars",
                                             "MaxVarbyteSizeInBytes",
                                             "MaxByteSizeInBytes",
                                             "MaxParameterCountInRequest",
                                             "MaxTimeScale",
                                             "MaxTimestampScale",
                                             "MaxIntervalToSecondScale",
                                             "MaxDeferredByNameFileNameBytes",
                                             "MaxAvailableBytesInResponseRow",
                                             "MaxJsonByteCount",
                                             "MaxRequestTextByteCount",
                                             "MaxRecordCountInIteratedRequest",
                                             "SSOSupported",
                                             "AtomicUpsertSupport",
                                             "DMLArraySupport",
                                             "MergeIntoSupport",
                                             "OUTParamArgMarkerSupport",
                                             "LargeDecimalAndBigintSupport",
                                             "AGKRSupport",
                                             "QueryBandSupport",
                                             "FullANSIMergeSupport",
                                             "LoggingErrorsSupport",
                                             "ColumnCorrelationSupport",
                                             "TemporalSemanticsSupport",
                                             "QueryBandProxyUserSupport",
                                             "UserDefinedIndexSupport",
                                             "TrustedSQLRequestSupport",
                                             "MandatoryAccessControlSupport",
                                             "UserDefinedOperatorSupport",
                                             "XMLDataTypeAndXQuerySupport",
                                             "TemporalEnabledLevel",
                                             "PartitionLevelLockingSupport",
                                             "BooleanDataTypeSupport",
                                             "JSONDataTypeSupport",
                                             "SecureZonesSupport",
                                             "UnicodePassThroughSupport",
                                             "AvroDatasetDataTypeSupport",
                                             "CSVDatasetDataTypeSupport",
                                             "MultipartParcelAndLOBSupport",
                                             "APHRequestSupport",
                                             "1MBExtendedResponseSupport",
                                             "SSRCursorPositioningSupport",
                                             "UDTSupport",
                                             "APHResponseSupport",
                                             "SIPResponseSupport",
                                             "IncreasedHashBucketsSupport",
                                             "SPDynamicResultSetsSupport",
                                             "MSRCursorPositioningSupport",
                                             "SIPRequestSupport",
                                             "StructSupport",
                                             "PeriodDataTypeSupport",
                                             "ElicitByNameSupport",
                                             "ClientAttributesParcelSupport",
                                             "FetchRowCountParcelSupport",
                                             "StatementIndependenceSupport",
                                             "RNPSupport",
                                             "ArrayDataTypeSupport",
                                             "RowDataTypeSupport",
                                             "RedriveSupport",
                                             "ControlDataSupport",
                                             "OverrideGeneratedValuesSupport",
                                             "NumberDataTypeSupport",
                                             "EnhancedStatementStatusSupport",
                                             "QVWMFailFastSupport",
                                             "SynaroClientAttributesSupport",
                                             "QVWMSynaroSupport",
                                             "SynaroStoredProcedureSupport",
                                             "SLOBClientToServerSupport",
                                             "SLOBServerToClientSupport",
                                             "SynaroCDCSupport",
                                             "LoadIdentityColumnSupport",
                                             "ParaExportNoSpoolSupport",
                                             "CheckWorkloadSupport",
                                             "RelayLoadXProtocolSupport",
                                             "MonitorPartitionAsyncAbort",
                                             "MultipleTransformSupport",
                                             "PDEVersion",
                                             "DatabaseVersion",
                                             "DatabaseVersionNumber",
                                             "ExtendedObjectNamesOnDisk",
                                             "ExtendedObjectNamesInViews",
                                             "ExtendedObjectNameProcessing",
                                             "ExtendedObjectNamesInParcels"};
    EXPECT_EQ(asKeys, asWant);

    // The head of the text, lists and nested records included.
    EXPECT_PRED2(
        startsWith, sJson,
        "{\"FirstSessionNumber\":1001,\"FirstRequestNumber\":2002,\"MaxSessionCount\":300,"
        "\"IFPCount\":2,\"VProcs\":[{\"Number\":16383,\"State\":1},{\"Number\":16382,"
        "\"State\":2}],\"AMPCount\":3,\"AMPNumbers\":[0,1,1023],\"DefaultCharsetCode\":191,"
        "\"CharsetCount\":2,\"Charsets\":");
    // The character set records show name and code only; the hash that the debug text prints is
    // not part of the JSON.
    EXPECT_NE(sJson.find("\"Charsets\":[{\"Name\":\"ASCII\",\"Code\":127},{\"Name\":\"UTF8\","
                         "\"Code\":191}],\"InDoubtSessionsExist\":\"N\","
                         "\"DefaultTransactionSemantics\":\"T\","),
              std::string::npos);
    // Empty lists are null.
    EXPECT_NE(marshalConfig(config{}).find("\"VProcs\":null,"), std::string::npos);
}

TEST(ConfigResponse, DebugTextNamesEveryField) {
    const config cfg = parseOk(configFixedPart().bytes());
    const std::string s = formatConfig(cfg);
    // The text stands in braces, with one blank between fields and none around the colon. The
    // checks take its start, two places from the middle and its end.
    EXPECT_PRED2(startsWith, s,
                 "{M_uFirstSessionNumber:1001 M_uFirstRequestNumber:2002 M_uMaxSessionCount:300 "
                 "M_uIFPCount:2 M_aVProcs:[{M_uVProcNumber:16383 M_uVProcState:1} ");
    // Unlike the JSON, the debug text includes the extension area flag and, in the character set
    // records, the hash.
    EXPECT_NE(s.find(" m_uExtensionAreaFollows:1 "), std::string::npos);
    EXPECT_NE(s.find("{M_sCharsetName:UTF8 M_uCharsetCode:191 m_uInternationalHash:9}"),
              std::string::npos);
    // The brace directly after the last value shows that no separator trails.
    EXPECT_TRUE(s.ends_with(" M_uExtendedObjectNamesInParcels:0}"));
}

// Every feature flag of items 10, 11 and 12 read from its own byte, for every
// item length from the mandatory bytes to the whole item: a flag whose byte
// did not arrive stays 0, and the reserved bytes (10/18, 11/5) feed no flag.
TEST(ConfigResponse, EveryItemFlagFromItsOwnByte) {
    // Ties a flag of the config to its place in the body. The member pointer lets a single loop
    // read the flags from a parsed config, in place of an EXPECT line for each.
    struct Flag {
        uint16_t uItem;
        size_t nByte;
        uint8_t config::*pField;
    };
    // Item 10 has no row for byte 18 and item 11 none for byte 5. These two are tested indirectly:
    // if one of them fed a flag, that flag would hold a value that does not belong to its own
    // byte.
    const Flag flags[] = {
        {10, 0, &config::M_uAtomicUpsertSupport},
        {10, 1, &config::M_uDMLArraySupport},
        {10, 2, &config::M_uMergeIntoSupport},
        {10, 3, &config::M_uOUTParamArgMarkerSupport},
        {10, 4, &config::M_uLargeDecimalAndBigintSupport},
        {10, 5, &config::M_uAGKRSupport},
        {10, 6, &config::M_uQueryBandSupport},
        {10, 7, &config::M_uFullANSIMergeSupport},
        {10, 8, &config::M_uLoggingErrorsSupport},
        {10, 9, &config::M_uColumnCorrelationSupport},
        {10, 10, &config::M_uTemporalSemanticsSupport},
        {10, 11, &config::M_uQueryBandProxyUserSupport},
        {10, 12, &config::M_uUserDefinedIndexSupport},
        {10, 13, &config::M_uTrustedSQLRequestSupport},
        {10, 14, &config::M_uMandatoryAccessControlSupport},
        {10, 15, &config::M_uUserDefinedOperatorSupport},
        {10, 16, &config::M_uXMLDataTypeAndXQuerySupport},
        {10, 17, &config::M_uTemporalEnabledLevel},
        {10, 19, &config::M_uPartitionLevelLockingSupport},
        {10, 20, &config::M_uBooleanDataTypeSupport},
        {10, 21, &config::M_uJSONDataTypeSupport},
        {10, 22, &config::M_uSecureZonesSupport},
        {10, 23, &config::M_uUnicodePassThroughSupport},
        {10, 24, &config::M_uAvroDatasetDataTypeSupport},
        {10, 25, &config::M_uCSVDatasetDataTypeSupport},
        {11, 0, &config::M_uMultipartParcelAndLOBSupport},
        {11, 1, &config::M_uAPHRequestSupport},
        {11, 2, &config::M_u1MBExtendedResponseSupport},
        {11, 3, &config::M_uSSRCursorPositioningSupport},
        {11, 4, &config::M_uUDTSupport},
        {11, 6, &config::M_uAPHResponseSupport},
        {11, 7, &config::M_uSIPResponseSupport},
        {11, 8, &config::M_uIncreasedHashBucketsSupport},
        {11, 9, &config::M_uSPDynamicResultSetsSupport},
        {11, 10, &config::M_uMSRCursorPositioningSupport},
        {11, 11, &config::M_uSIPRequestSupport},
        {11, 12, &config::M_uStructSupport},
        {11, 13, &config::M_uPeriodDataTypeSupport},
        {11, 14, &config::M_uElicitByNameSupport},
        {11, 15, &config::M_uClientAttributesParcelSupport},
        {11, 16, &config::M_uFetchRowCountParcelSupport},
        {11, 17, &config::M_uStatementIndependenceSupport},
        {11, 18, &config::M_uRNPSupport},
        {11, 19, &config::M_uArrayDataTypeSupport},
        {11, 20, &config::M_uRowDataTypeSupport},
        {11, 21, &config::M_uRedriveSupport},
        {11, 22, &config::M_uControlDataSupport},
        {11, 23, &config::M_uOverrideGeneratedValuesSupport},
        {11, 24, &config::M_uNumberDataTypeSupport},
        {11, 25, &config::M_uEnhancedStatementStatusSupport},
        {11, 26, &config::M_uQVWMFailFastSupport},
        {11, 27, &config::M_uSynaroClientAttributesSupport},
        {11, 28, &config::M_uQVWMSynaroSupport},
        {11, 29, &config::M_uSynaroStoredProcedureSupport},
        {11, 30, &config::M_uSLOBClientToServerSupport},
        {11, 31, &config::M_uSLOBServerToClientSupport},
        {11, 32, &config::M_uSynaroCDCSupport},
        {12, 0, &config::M_uLoadIdentityColumnSupport},
        {12, 1, &config::M_uParaExportNoSpoolSupport},
        {12, 2, &config::M_uCheckWorkloadSupport},
        {12, 3, &config::M_uRelayLoadXProtocolSupport},
        {12, 4, &config::M_uMonitorPartitionAsyncAbort},
        {12, 5, &config::M_uMultipleTransformSupport},
    };
    // 25 flags in item 10, 32 in item 11 and 6 in item 12. A new flag needs a row above and a new
    // total here; the total keeps a lost row from going unnoticed.
    ASSERT_EQ(std::size(flags), 63u);
    // nMandatory is the shortest accepted length, and nWhole the length that includes the last
    // known flag.
    struct Item {
        uint16_t uId;
        size_t nMandatory, nWhole;
        uint8_t uFirst;  // byte i of the item holds uFirst + i
    };
    // The runs of values do not overlap: 1 to 27, 101 to 134 and 201 to 207, with the surplus byte
    // counted. A wrong value therefore tells which item and byte it was read from.
    const Item items[] = {{10, 12, 26, 1}, {11, 3, 33, 101}, {12, 1, 6, 201}};
    for (const auto& item : items) {
        // Goes one byte beyond the whole item, so that a surplus byte is shown to feed no flag.
        // For item 10 the lengths run from 12 to 27.
        for (size_t n = item.nMandatory; n <= item.nWhole + 1; ++n) {
            SCOPED_TRACE(::testing::Message() << "item " << item.uId << " of " << n << " bytes");
            Bytes body = configFixedPart();
            // The body has this one item, so the flags of the other two items must stay 0.
            body.raw(configItem(item.uId, counting(n, item.uFirst)));
            const config cfg = parseOk(body.bytes());
            for (const auto& f : flags) {
                // Zero is expected for flags of other items and for bytes that did not arrive.
                // With item 10 at n = 20, byte 19 is there and gives 1 + 19 = 20; at n = 19 the
                // same flag must be 0, although the reserved byte 18 has arrived.
                uint8_t uWant = 0;
                if (f.uItem == item.uId && f.nByte < n) uWant = uint8_t(item.uFirst + f.nByte);
                EXPECT_EQ(cfg.*f.pField, uWant) << "item " << f.uItem << " byte " << f.nByte;
            }
        }
    }
}
