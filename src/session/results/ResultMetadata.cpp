// The rows object's metadata parsers: the parcels are read by the parsers of
// MetadataParcels.h into the rows object's four metadata lists.
#include "base/Log.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/MetadataParcels.h"
#include "session/results/NorvexRows.h"

namespace norvex {

namespace {

// Runs a parser on the rows object's lists, moved out and back.
template <class Parse>
Error parseInto(NorvexRows& rows, Parse&& parse) {
    resultMetadata md;
    md.m_aColumnMetadata = std::move(rows.m_aColumnMetadata);
    md.m_aParamMetadata = std::move(rows.m_aParamMetadata);
    md.m_asColumnNames = std::move(rows.m_asColumnNames);
    md.m_atColumnScanTypes = std::move(rows.m_atColumnScanTypes);
    const metadataParseSettings settings{rows.con(), rows.String(), rows.m_options.m_bNorvexValues,
                                         rows.m_options.m_bColumnName};
    Error err = parse(md, settings);
    rows.m_aColumnMetadata = std::move(md.m_aColumnMetadata);
    rows.m_aParamMetadata = std::move(md.m_aParamMetadata);
    rows.m_asColumnNames = std::move(md.m_asColumnNames);
    rows.m_atColumnScanTypes = std::move(md.m_atColumnScanTypes);
    return err;
}

}  // namespace

Error NorvexRows::parseDataInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader) {
    return parseInto(*this, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parseDataInfoParcel(md, s, uFlavor, abyParcelHeader);
    });
}

Error NorvexRows::parsePrepInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader) {
    return parseInto(*this, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parsePrepInfoParcel(md, s, uFlavor, abyParcelHeader);
    });
}

Error NorvexRows::parseStatementInfoParcel(ByteView abyParcelHeader) {
    return parseInto(*this, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parseStatementInfoParcel(md, s, abyParcelHeader);
    });
}

}  // namespace norvex
