// The rows object's metadata parsers: the parcels are read by the parsers of
// MetadataParcels.h into the rows object's four metadata lists.
#include "base/Log.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/MetadataParcels.h"
#include "session/results/NorvexRows.h"

namespace norvex {

namespace {

// Runs a parser on the rows object's metadata, moved out and back.
template <class Parse>
Error parseInto(const NorvexRows& rows, resultMetadata& target, Parse&& parse) {
    resultMetadata md = std::move(target);
    // The rows object's text serves only TRACE lines: not built when they are off.
    const metadataParseSettings settings{
        rows.con(), rows.con().HasTraceLog() ? rows.String() : std::string(),
        rows.m_options.m_bNorvexValues, rows.m_options.m_bColumnName};
    Error err = parse(md, settings);
    target = std::move(md);
    return err;
}

}  // namespace

Error NorvexRows::parseDataInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader) {
    return parseInto(*this, m_metadata, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parseDataInfoParcel(md, s, uFlavor, abyParcelHeader);
    });
}

Error NorvexRows::parsePrepInfoParcel(uint16_t uFlavor, ByteView abyParcelHeader) {
    return parseInto(*this, m_metadata, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parsePrepInfoParcel(md, s, uFlavor, abyParcelHeader);
    });
}

Error NorvexRows::parseStatementInfoParcel(ByteView abyParcelHeader) {
    return parseInto(*this, m_metadata, [&](resultMetadata& md, const metadataParseSettings& s) {
        return norvex::parseStatementInfoParcel(md, s, abyParcelHeader);
    });
}

}  // namespace norvex
