// The parsers of the metadata parcels that follow a statement's Success or
// statement-status parcel: DataInfo(X), PrepInfo(X) and StatementInfo. They
// append to the four metadata lists of a rows object and never read past the
// parcel: a field, text or item that runs past the end is an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/results/ColumnMetadata.h"

namespace norvex {

class WireSession;

// Which of a column's texts callers see as its name. The text stays in the
// column's metadata only: names and titles may be 64 KB each, thousands of
// columns to a reply, and a second copy would double what a reply holds.
enum class ColumnNameField : uint8_t {
    Name,    // the column's name, empty when the parcel carries none
    Chosen,  // the AS-clause name, else the name, else the title
};

// Inline, as resultMetadata's clear: the response's processing (request/)
// reads and resets the metadata without linking to the parsers.
inline const std::string& columnNameOf(const columnMetadata& c, ColumnNameField field) {
    if (field == ColumnNameField::Name) return c.M_sName;
    return !c.M_sAsClauseName.empty() ? c.M_sAsClauseName
           : !c.M_sName.empty()       ? c.M_sName
                                      : c.M_sTitle;
}
// The names of the columns, one per entry of both lists.
std::vector<std::string> columnNames(std::span<const columnMetadata> aColumns,
                                     std::span<const ColumnNameField> aFields);

// The metadata of the statement whose response is being read. The three
// result-column lists always have the same length.
struct resultMetadata {
    std::vector<columnMetadata> m_aColumnMetadata;
    std::vector<columnMetadata> m_aParamMetadata;
    std::vector<ColumnNameField> m_aColumnNameFields;
    std::vector<HostKind> m_atColumnScanTypes;

    const std::string& columnName(size_t i) const {
        return columnNameOf(m_aColumnMetadata[i], m_aColumnNameFields[i]);
    }
    std::vector<std::string> columnNames() const {
        return norvex::columnNames(m_aColumnMetadata, m_aColumnNameFields);
    }
    void clear() {
        m_aColumnMetadata.clear();
        m_aParamMetadata.clear();
        m_aColumnNameFields.clear();
        m_atColumnScanTypes.clear();
    }
};

// What the parsers need of the rows object that reads the response.
struct metadataParseSettings {
    const WireSession& con;      // error makers and the log mask
    std::string sRowsText;       // the rows object's debug text for TRACE lines
    bool bNorvexValues = false;  // every column's scan type is T_NorvexValue
    bool bColumnName = false;    // column names from M_sName only
};

// Flavor 71 or 146, the whole parcel with its header.
Error parseDataInfoParcel(resultMetadata& md, const metadataParseSettings& settings,
                          uint16_t uFlavor, std::span<const uint8_t> abyParcelHeader);
// Flavor 86 or 125.
Error parsePrepInfoParcel(resultMetadata& md, const metadataParseSettings& settings,
                          uint16_t uFlavor, std::span<const uint8_t> abyParcelHeader);
// Flavor 169; the StatementInfoEnd parcel behind it is not looked at.
Error parseStatementInfoParcel(resultMetadata& md, const metadataParseSettings& settings,
                               std::span<const uint8_t> abyParcelHeader);

}  // namespace norvex
