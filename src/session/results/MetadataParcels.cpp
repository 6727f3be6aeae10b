/*
 * Decodes the column and parameter descriptions that a server reply carries and appends them to a
 * resultMetadata. Each parser unwraps its parcel with checkedBody, walks the body through a
 * byteCursor and turns the raw type code of an item into the cooked code on which later decoding
 * depends. takeTypeInfo then adds the traits of the type, and appendColumn or appendColumnFields
 * extends the name-field and scan-type lists so that the three column lists stay equally long. The
 * first failure ends the parse with an error; columns appended before it stay in the lists, so
 * filled lists are no sign of success.
 */
#include "session/results/MetadataParcels.h"

#include "base/ByteCursor.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/WireSession.h"
#include "wire/CookedTypes.h"
#include "wire/NameTables.h"
#include "wire/WireProtocol.h"

namespace norvex {

namespace {

// TRACE enter and leave lines around one parser.
TraceScope parserTrace(const metadataParseSettings& s, std::string_view sName,
                       SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    // The default pos is evaluated where parserTrace is called, so the trace lines carry the
    // position of the parser and not of this helper.
    return TraceScope(
        s.con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter %v %v", sName, s.sRowsText); },
        [&] { return Sprintf("< leave %v %v", sName, s.sRowsText); }, pos);
}

// uOffset counts from the start of the body, after the parcel header. For a broken item PrepInfo
// and StatementInfo pass the offset where the item starts, not where the reading stopped.
Error truncated(const metadataParseSettings& s, std::string_view sParcel, size_t uOffset) {
    return s.con.makeDriverError(Error(),
                                 "The Norvex Database provided a %v parcel that ends "
                                 "before its data at body offset %v",
                                 sParcel, uOffset);
}

// Summary items are refused as a whole: the parser that meets one gives up the parcel instead of
// leaving the item out of the lists.
Error summaryItems(const metadataParseSettings& s) {
    return s.con.makeDriverError(Error(), "Summary items are not supported");
}

// A text is a 2-byte length and then that many bytes, so a text of 3 bytes takes 5. When the body
// is too short the result is false and s keeps its old value.
bool readText(byteCursor& cur, std::string& s) {
    uint16_t uLen = 0;
    std::span<const uint8_t> aby;
    if (!cur.readU16(uLen) || !cur.readBytes(uLen, aby)) return false;
    // Most texts of an item are empty: no copy to make.
    if (aby.empty()) {
        s.clear();
    } else {
        // The span points into the parcel, so the text is copied to outlive it. The bytes are
        // taken as they are, without any conversion.
        s.assign(reinterpret_cast<const char*>(aby.data()), aby.size());
    }
    return true;
}

// Only the byte 'Y' sets the flag; every other value clears it and is no error. The return value
// tells whether a byte was there, not what it said.
bool readFlag(byteCursor& cur, bool& b) {
    uint8_t u = 0;
    if (!cur.readU8(u)) return false;
    b = u == 'Y';
    return true;
}

// The field is 2 bytes wide but only its low byte is kept: 0x0112 gives 0x12. Both bytes are
// consumed, which keeps the cursor in step with the next field.
bool readLow8(byteCursor& cur, uint8_t& u) {
    uint16_t u16 = 0;
    if (!cur.readU16(u16)) return false;
    u = uint8_t(u16 & 0xFF);
    return true;
}

// Takes cooked codes, so the raw code must have gone through cookedDataType first.
bool isPeriod(uint16_t uCooked) {
    return uCooked == T_PERIOD_DATE || uCooked == T_PERIOD_TIME ||
           uCooked == T_PERIOD_TIME_WITH_TIME_ZONE || uCooked == T_PERIOD_TIMESTAMP ||
           uCooked == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

// The length field of a DataInfo or PrepInfo item: 2 bytes, or 8 in the
// extended forms; DECIMAL and PERIOD types pack two numbers into it.
bool readLengthField(byteCursor& cur, bool bExtended, columnMetadata& c) {
    // M_uCookedDataType must be set before the call, because it decides how these bytes are split.
    std::span<const uint8_t> aby;
    if (!cur.readBytes(bExtended ? 8 : 2, aby)) return false;
    // In the extended form each packed number fills 4 bytes with its low byte last. A
    // DECIMAL(10,2) is 0A 02 in the short form and 00 00 00 0A 00 00 00 02 in the extended one;
    // both give precision 10 and scale 2.
    const size_t iFirst = bExtended ? 3 : 0;
    const size_t iSecond = bExtended ? 7 : 1;
    if (c.M_uCookedDataType == T_DECIMAL) {
        c.M_uPrecision = aby[iFirst];
        c.M_uScale = aby[iSecond];
        // The two bytes hold no length for a DECIMAL, so the byte count has to be derived from the
        // precision.
        c.M_uByteCount = byteCountFromDecimalPrecision(c.M_uPrecision);
    } else if (isPeriod(c.M_uCookedDataType)) {
        c.M_uByteCount = aby[iFirst];
        c.M_uScale = aby[iSecond];
    } else {
        // The high byte comes first: 01 00 gives 0 * 256 + 1, then 1 * 256 + 0 = 256. The same
        // loop serves 2 and 8 bytes, and 8 just fill the uint64_t.
        uint64_t u = 0;
        for (uint8_t b : aby) u = (u << 8) | b;
        c.M_uByteCount = u;
    }
    return true;
}

// The name field and scan type of a column placed last in m_aColumnMetadata.
void appendColumnFields(resultMetadata& md, const metadataParseSettings& s, uint16_t uCooked,
                        ColumnNameField nameField) {
    // Must run once for each column that stays in m_aColumnMetadata, since the lists are read by a
    // common index. A column dropped from that list must not get here.
    md.m_aColumnNameFields.push_back(nameField);
    md.m_atColumnScanTypes.push_back(outboundType(s.bNorvexValues, uCooked));
}

void appendColumn(resultMetadata& md, const metadataParseSettings& s, columnMetadata c,
                  ColumnNameField nameField) {
    // The type code is copied out first, because c is moved into the list before the scan type is
    // derived from it.
    const uint16_t uCooked = c.M_uCookedDataType;
    md.m_aColumnMetadata.push_back(std::move(c));
    appendColumnFields(md, s, uCooked, nameField);
}

void takeTypeInfo(columnMetadata& c, uint16_t uCode, bool bPrecScale) {
    const DataTypeInfo info = dataTypeInfo(uCode);
    c.m_bHasVarLength = info.bVariableLength;
    // With bPrecScale false the member keeps the value it had. The DataInfo and PrepInfo parsers
    // pass false, the StatementInfo parser true.
    if (bPrecScale) c.m_bHasPrecScale = info.bPrecisionAndScale;
    c.M_sTypeName = std::string(info.sTypeName);
}

std::span<const uint8_t> checkedBody(std::span<const uint8_t> abyParcel, Error& err,
                                     const metadataParseSettings& s, std::string_view sParcel) {
    // On failure err is set and an empty span returned. Callers have to test err and not the span,
    // whose emptiness alone does not tell a bad parcel from an empty body.
    Result<ByteView> body = parcelBodyChecked(abyParcel);
    if (!body) {
        err = s.con.makeDriverError(body.error(),
                                    "The Norvex Database provided a malformed %v parcel", sParcel);
        return {};
    }
    return *body;
}

// The extra fields of a FullContent item, shown in its DEBUG line.
struct statementInfoExtra {
    // The defaults stand for fields that the item did not carry: a limited item, or a full one
    // that ends early, shows zeros and empty lists.
    uint16_t uStructDepth = 0;
    uint8_t uTemporal = 0;
    std::string sAttributeName;
    uint16_t uServerDataType = 0;
    uint16_t nArrayNumberOfDimensions = 0;
    std::vector<uint32_t> auArrayMaxCardinalities;
    std::vector<uint32_t> auArrayLowerBounds;

    std::string text() const {
        return Sprintf(
            "{uStructDepth:%v uTemporal:%v sAttributeName:%v uServerDataType:%v "
            "nArrayNumberOfDimensions:%v auArrayMaxCardinalities:%v auArrayLowerBounds:%v}",
            uStructDepth, uTemporal, sAttributeName, uServerDataType, nArrayNumberOfDimensions,
            listText(auArrayMaxCardinalities), listText(auArrayLowerBounds));
    }
    // Numbers are parted by one blank, with none before the first: 1, 2 and 3 give "[1 2 3]", and
    // an empty list gives "[]".
    static std::string listText(const std::vector<uint32_t>& a) {
        std::string s = "[";
        for (size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + std::to_string(a[i]);
        return s + "]";
    }
};

// The fields are read in wire order and && stops at the first one missing, so the operands cannot
// be reordered. The item carries no texts, and the column's names stay empty.
bool readLimitedContent(byteCursor& cur, columnMetadata& c) {
    if (!cur.readU16(c.M_uRawDataType)) return false;
    c.M_uCookedDataType = cookedDataType(c.M_uRawDataType);
    return cur.readU64(c.M_uByteCount) && readLow8(cur, c.M_uPrecision) &&
           cur.readU16(c.M_uIntervalDigits) && readLow8(cur, c.M_uScale);
}

bool readFullContent(byteCursor& cur, columnMetadata& c, statementInfoExtra& x) {
    // One chain in wire order: reordering the operands would shift every later field. A failure
    // leaves the fields already read in c, which the caller then discards.
    const bool bOk = readText(cur, c.M_sDatabaseName) && readText(cur, c.M_sObjectName) &&
                     readText(cur, c.M_sName) && cur.readU16(c.M_uPosition) &&
                     readText(cur, c.M_sAsClauseName) && readText(cur, c.M_sTitle) &&
                     readText(cur, c.M_sFormat) && readText(cur, c.M_sDefaultValue) &&
                     readFlag(cur, c.M_bIdentityColumn) && readFlag(cur, c.M_bDefinitelyWritable) &&
                     readFlag(cur, c.M_bNullable) && readFlag(cur, c.M_bMayBeNull) &&
                     readFlag(cur, c.M_bSearchable) && readFlag(cur, c.M_bWritable) &&
                     cur.readU16(c.M_uRawDataType);
    if (!bOk) return false;
    c.M_uCookedDataType = cookedDataType(c.M_uRawDataType);
    if (!(cur.readU16(c.M_uUDTKind) && readText(cur, c.M_sUDTName) &&
          readText(cur, c.M_sDataTypeMiscInfo) && cur.readU64(c.M_uByteCount) &&
          readLow8(cur, c.M_uPrecision) && cur.readU16(c.M_uIntervalDigits) &&
          readLow8(cur, c.M_uScale) && cur.readU8(c.M_uServerCharsetCode) &&
          cur.readU64(c.M_uMaxCharacterCount) && readFlag(cur, c.M_bCaseSensitive) &&
          readFlag(cur, c.M_bSigned) && readFlag(cur, c.M_bKeyColumn) &&
          readFlag(cur, c.M_bUnique) && readFlag(cur, c.M_bExpression) &&
          readFlag(cur, c.M_bSortable) && cur.readU8(c.M_uSPParameterDirection))) {
        return false;
    }
    // This group is optional. Its smallest size is 7 bytes: 2 for the depth, 1 for the temporal
    // byte, 2 for the length of an empty attribute name and 2 for the server type. With fewer
    // bytes left it is skipped without an error.
    if (cur.remaining() >= 7) {
        if (!(cur.readU16(x.uStructDepth) && cur.readU8(x.uTemporal) &&
              readText(cur, x.sAttributeName) && cur.readU16(x.uServerDataType))) {
            return false;
        }
        c.M_uServerDataType = x.uServerDataType;
    }
    // The dimension count is optional too, and an item that ends before it is complete.
    if (cur.remaining() >= 2) {
        if (!cur.readU16(x.nArrayNumberOfDimensions)) return false;
        // Each dimension takes 8 bytes: a count beyond what remains is a short item.
        if (!cur.has(size_t(x.nArrayNumberOfDimensions) * 8)) return false;
        // The lists are sized only after the check above, so a wrong count cannot ask for memory
        // that the item does not back.
        x.auArrayMaxCardinalities.resize(x.nArrayNumberOfDimensions);
        x.auArrayLowerBounds.resize(x.nArrayNumberOfDimensions);
        // All maximum cardinalities come first, then all lower bounds, not pairs. Two dimensions
        // take 16 bytes: two 4-byte cardinalities, then two 4-byte bounds. The reads need no test,
        // as the bytes are known to be there.
        for (uint32_t& u : x.auArrayMaxCardinalities) cur.readU32(u);
        for (uint32_t& u : x.auArrayLowerBounds) cur.readU32(u);
    }
    return true;
}

}  // namespace

std::vector<std::string> columnNames(std::span<const columnMetadata> aColumns,
                                     std::span<const ColumnNameField> aFields) {
    std::vector<std::string> as;
    as.reserve(aFields.size());
    // Stops at the end of the shorter list, so lists of unequal length cut the result short
    // instead of reading past an end.
    for (size_t i = 0; i < aFields.size() && i < aColumns.size(); ++i) {
        as.push_back(columnNameOf(aColumns[i], aFields[i]));
    }
    return as;
}

Error parseDataInfoParcel(resultMetadata& md, const metadataParseSettings& s, uint16_t uFlavor,
                          std::span<const uint8_t> abyParcelHeader) {
    const TraceScope trace = parserTrace(s, "parseDataInfoParcel");
    const bool bExtended = uFlavor == PCLDATAINFOX;
    Error err;
    const std::span<const uint8_t> body = checkedBody(abyParcelHeader, err, s, "DataInfo");
    if (err) return err;
    byteCursor cur(body);
    uint64_t uCount = 0;
    // The column count is 4 bytes wide in the extended flavor and 2 in the other. Both are widened
    // to 64 bits, so that the size computed from the count cannot overflow.
    if (bExtended) {
        uint32_t u = 0;
        if (!cur.readU32(u)) return truncated(s, "DataInfo", cur.offset());
        uCount = u;
    } else {
        uint16_t u = 0;
        if (!cur.readU16(u)) return truncated(s, "DataInfo", cur.offset());
        uCount = u;
    }
    // Check the whole count against the body before appending anything.
    if (!cur.has(uCount * (bExtended ? 10 : 4))) return truncated(s, "DataInfo", cur.offset());
    for (uint64_t i = 1; i <= uCount; ++i) {
        columnMetadata c;
        // The results of the reads are not tested in this loop: an item is a 2-byte type plus 2 or
        // 8 bytes of length, exactly the 4 or 10 bytes per column checked above. A new field here
        // must be added to those sizes.
        cur.readU16(c.M_uRawDataType);
        c.M_uCookedDataType = cookedDataType(c.M_uRawDataType);
        readLengthField(cur, bExtended, c);
        if (s.con.HasDebugLog()) {
            debugLog(Sprintf("parseDataInfoParcel: %v nColumn=%v %v", flavorName(uFlavor), i,
                             columnMetadataText(c)));
        }
        takeTypeInfo(c, c.M_uCookedDataType, false);
        // DataInfo carries no texts: the name is the empty M_sName.
        appendColumn(md, s, std::move(c), ColumnNameField::Name);
    }
    return {};
}

Error parsePrepInfoParcel(resultMetadata& md, const metadataParseSettings& s, uint16_t uFlavor,
                          std::span<const uint8_t> abyParcelHeader) {
    const TraceScope trace = parserTrace(s, "parsePrepInfoParcel");
    const bool bExtended = uFlavor == PCLPREPINFOX;
    Error err;
    const std::span<const uint8_t> body = checkedBody(abyParcelHeader, err, s, "PrepInfo");
    if (err) return err;
    byteCursor cur(body);
    uint16_t uSummaryCount = 0;
    uint16_t uColumnCount = 0;
    // The first 8 bytes are passed over undecoded. The summary count stands before the column
    // count and is judged first.
    if (!cur.skip(8) || !cur.readU16(uSummaryCount)) return truncated(s, "PrepInfo", cur.offset());
    if (uSummaryCount != 0) return summaryItems(s);
    if (!cur.readU16(uColumnCount)) return truncated(s, "PrepInfo", cur.offset());
    // Items hold texts of varying length, so the body cannot be checked up front as in
    // parseDataInfoParcel; each item is checked as it is read. The 32-bit index can step past a
    // count of 65535 and end the loop.
    for (uint32_t i = 1; i <= uColumnCount; ++i) {
        columnMetadata c;
        const size_t uItemStart = cur.offset();
        // bOk gathers the outcome of the steps: once one has failed the later ones are not run,
        // and the single test below reports the item.
        bool bOk = cur.readU16(c.M_uRawDataType);
        c.M_uCookedDataType = cookedDataType(c.M_uRawDataType);
        bOk = bOk && readLengthField(cur, bExtended, c);
        if (bOk && bExtended) {
            uint8_t uFlags = 0;
            bOk = cur.readU8(c.M_uServerCharsetCode) && cur.readU8(uFlags);
            // Only the top bit of the flag byte is used: 0x80 and 0xC0 both mean case sensitive,
            // 0x40 does not.
            c.M_bCaseSensitive = (uFlags & 0x80) != 0;
        }
        bOk = bOk && readText(cur, c.M_sName) && readText(cur, c.M_sFormat) &&
              readText(cur, c.M_sTitle);
        if (!bOk) return truncated(s, "PrepInfo", uItemStart);
        if (s.con.HasDebugLog()) {
            debugLog(Sprintf("parsePrepInfoParcel: %v nColumn=%v %v", flavorName(uFlavor), i,
                             columnMetadataText(c)));
        }
        // An input parameter is decoded in full, which moves the cursor to the next item, but it
        // is no result column and enters none of the lists.
        if (isInParam(c.M_uRawDataType)) continue;
        takeTypeInfo(c, c.M_uCookedDataType, false);
        appendColumn(md, s, std::move(c), ColumnNameField::Name);
    }
    return {};
}

Error parseStatementInfoParcel(resultMetadata& md, const metadataParseSettings& s,
                               std::span<const uint8_t> abyParcelHeader) {
    const TraceScope trace = parserTrace(s, "parseStatementInfoParcel");
    Error err;
    const std::span<const uint8_t> body = checkedBody(abyParcelHeader, err, s, "StatementInfo");
    if (err) return err;
    byteCursor cur(body);
    uint16_t uRunContentType = 0;
    uint64_t nColumn = 0;
    columnMetadata scratch;  // an item that no list keeps, decoded for its DEBUG line
    while (cur.remaining() > 0) {
        // An item is three 2-byte numbers, 6 bytes in all, followed by uLength bytes of content.
        // Taking the content as its own span moves cur to the next item however much of it is
        // decoded.
        const size_t uItemStart = cur.offset();
        uint16_t uLayout = 0, uContent = 0, uLength = 0;
        std::span<const uint8_t> abyItem;
        if (!cur.readU16(uLayout) || !cur.readU16(uContent) || !cur.readU16(uLength) ||
            !cur.readBytes(uLength, abyItem)) {
            return truncated(s, "StatementInfo", uItemStart);
        }
        // Tested before the layout, so a summary item is refused whatever its layout.
        if (uContent == CONTENT_TYPE_RS_SUMMARY) return summaryItems(s);
        const auto logItem = [&](std::string_view sDetail) {
            debugLog(Sprintf(
                "parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v", uLayout,
                layoutTypeName(uLayout), uContent, contentTypeName(uContent), sDetail));
        };
        // Items of the other layouts carry nothing that is decoded.
        if (uLayout != LAYOUT_TYPE_FULL_CONTENT && uLayout != LAYOUT_TYPE_LIMITED_CONTENT) {
            if (s.con.HasDebugLog()) logItem("");
            continue;
        }
        // Counts within a run of equal content types: two result columns and then a parameter
        // marker are numbered 1, 2, 1. The number serves the DEBUG line only.
        nColumn = uContent == uRunContentType ? nColumn + 1 : 1;
        uRunContentType = uContent;
        // A kept item is decoded where its list keeps it, and taken back
        // when it is refused or dropped.
        const bool bParam = uContent == CONTENT_TYPE_PARAM_MARKER;
        const bool bKept =
            bParam || uContent == CONTENT_TYPE_RS_COLUMN || uContent == CONTENT_TYPE_AGK_COLUMN ||
            uContent == CONTENT_TYPE_SP_PARAMETER || uContent == CONTENT_TYPE_SPRS_COLUMN;
        std::vector<columnMetadata>* const pList = !bKept   ? nullptr
                                                   : bParam ? &md.m_aParamMetadata
                                                            : &md.m_aColumnMetadata;
        // scratch is shared by all unkept items, so it is reset first; otherwise fields of an
        // earlier item would show up in the DEBUG line of this one.
        if (!pList) scratch = columnMetadata{};
        // c refers into the list itself and is valid only until that list grows or shrinks. After
        // takeBack it must not be used.
        columnMetadata& c = pList ? pList->emplace_back() : scratch;
        const auto takeBack = [&] {
            if (pList) pList->pop_back();
        };
        statementInfoExtra x;
        // The item has its own cursor, so a text length that is too large ends at the item's edge
        // and cannot reach into the next item.
        byteCursor item(abyItem);
        if ((uLayout == LAYOUT_TYPE_FULL_CONTENT && !readFullContent(item, c, x)) ||
            (uLayout == LAYOUT_TYPE_LIMITED_CONTENT && !readLimitedContent(item, c))) {
            takeBack();
            return truncated(s, "StatementInfo", uItemStart);
        }
        // In a NUMBER, 0x80 marks a precision or scale without a number of its own: the precision
        // becomes 40 and the scale 0. Other types keep 0x80 as it is.
        if (c.M_uCookedDataType == T_NUMBER) {
            if (c.M_uPrecision == 0x80) c.M_uPrecision = 40;
            if (c.M_uScale == 0x80) c.M_uScale = 0;
        }
        if (s.con.HasDebugLog()) {
            logItem(Sprintf(" nColumn=%v %v %v", nColumn, columnMetadataText(c), x.text()));
        }
        if (!pList) continue;
        // The server's own type code wins when the item carried one. A limited item leaves it
        // unset, and then the cooked code decides.
        takeTypeInfo(c, c.M_uServerDataType != 0 ? c.M_uServerDataType : c.M_uCookedDataType, true);
        // Parameter markers, input parameters too, go to the parameter list only.
        if (bParam) continue;
        // Tested only after the DEBUG line, so dropped input parameters are logged as well.
        // takeBack removes the metadata entry before the other two lists are touched, which keeps
        // the lengths equal.
        if (isInParam(c.M_uRawDataType)) {
            takeBack();
            continue;
        }
        appendColumnFields(md, s, c.M_uCookedDataType,
                           s.bColumnName ? ColumnNameField::Name : ColumnNameField::Chosen);
    }
    return {};
}

}  // namespace norvex
