#include "session/values/HostValue.h"

#include "session/values/BoundBatch.h"

namespace norvex {

namespace {

template <class T>
std::string listText(const std::vector<T>& a) {
    std::string s = "[";
    for (size_t i = 0; i < a.size(); ++i) {
        if (i != 0) s += ' ';
        s += std::to_string(a[i]);
    }
    return s + "]";
}

}  // namespace

HostValue::HostValue(HostBatch rows)
    : m_v(std::shared_ptr<const boundBatch>(std::make_shared<boundBatch>(std::move(rows)))) {}

HostValue::HostValue(std::shared_ptr<const batchRowSource> source)
    : m_v(std::shared_ptr<const boundBatch>(std::make_shared<boundBatch>(std::move(source)))) {}

const HostBatch& HostValue::batch() const { return boundRows().rows(); }

size_t HostValue::batchSize() const { return boundRows().size(); }

HostBatch* HostValue::soleBatch() {
    const auto& p = batchRef();
    return p.use_count() == 1 ? p->heldRows() : nullptr;
}

std::string_view hostKindName(HostKind kind) {
    switch (kind) {
        case HostKind::Null:
            return "<nil>";
        case HostKind::String:
            return "string";
        case HostKind::Bytes:
            return "[]byte";
        case HostKind::Int8:
            return "int8";
        case HostKind::Int16:
            return "int16";
        case HostKind::Int32:
            return "int32";
        case HostKind::Int64:
            return "int64";
        case HostKind::Double:
            return "float64";
        case HostKind::Value:
            return "NorvexValue";
        case HostKind::Batch:
            return "[][]any";
        case HostKind::Uint16List:
            return "[]uint16";
        case HostKind::Uint64List:
            return "[]uint64";
        case HostKind::RawBytes:
            return "sql.RawBytes";
        case HostKind::NullString:
            return "sql.NullString";
        case HostKind::NullInt64:
            return "sql.NullInt64";
        case HostKind::NullFloat64:
            return "sql.NullFloat64";
    }
    return "unknown";
}

std::string getNorvexValueTypeName(const HostValue& x) {
    if (x.kind() != HostKind::Value) return "";
    return "(" + std::string(dataTypeInfo(x.value().m_uCookedDataType).sTypeName) + ")";
}

std::string HostValue::toString() const {
    switch (kind()) {
        case HostKind::Null:
            return "<nil>";
        case HostKind::String:
            return std::string(text());
        case HostKind::Bytes:
            return Sprintf("%v", bytes().span());
        case HostKind::Int8:
            return std::to_string(int8());
        case HostKind::Int16:
            return std::to_string(int16());
        case HostKind::Int32:
            return std::to_string(int32());
        case HostKind::Int64:
            return std::to_string(int64());
        case HostKind::Double:
            return floatText(float64());
        case HostKind::Value:
            return value().String();
        case HostKind::Batch: {
            std::string s = "[";
            const HostBatch& rows = batch();
            for (size_t r = 0; r < rows.size(); ++r) {
                s += r == 0 ? "[" : " [";
                for (size_t c = 0; c < rows[r].size(); ++c) {
                    if (c != 0) s += ' ';
                    s += rows[r][c].toString();
                }
                s += ']';
            }
            return s + "]";
        }
        case HostKind::Uint16List:
            return listText(uint16List());
        case HostKind::Uint64List:
            return listText(uint64List());
        case HostKind::RawBytes:
            return Sprintf("%v", rawBytes().aby.span());
        case HostKind::NullString:
            return Sprintf("{%v %v}", nullString().v, nullString().bValid);
        case HostKind::NullInt64:
            return Sprintf("{%v %v}", nullInt64().v, nullInt64().bValid);
        case HostKind::NullFloat64:
            return Sprintf("{%v %v}", floatText(nullFloat64().v), nullFloat64().bValid);
    }
    return "";
}

namespace {

size_t rowStorageBytes(const HostRow& row) {
    return sizeof(HostRow) + row.capacity() * sizeof(HostValue);
}

}  // namespace

HostBatch keptRows::take(size_t nMax) {
    HostBatch out;
    if (m_aRows.size() <= nMax) {
        // All of them, in the list's own storage.
        out.swap(m_aRows);
        m_nKeptBytes = 0;
        return out;
    }
    out.reserve(nMax);
    for (size_t i = m_aRows.size() - nMax; i < m_aRows.size(); ++i) {
        m_nKeptBytes -= rowStorageBytes(m_aRows[i]);
        out.push_back(std::move(m_aRows[i]));
    }
    m_aRows.resize(m_aRows.size() - nMax);
    return out;
}

void keptRows::give(HostBatch batch) {
    size_t nBytes = 0;
    for (HostRow& row : batch) {
        row.clear();
        nBytes += rowStorageBytes(row);
    }
    if (m_aRows.empty() && nBytes <= MAX_KEPT_BYTES) {
        m_aRows.swap(batch);
        m_nKeptBytes = nBytes;
        return;
    }
    for (HostRow& row : batch) {
        const size_t n = rowStorageBytes(row);
        if (m_nKeptBytes + n > MAX_KEPT_BYTES) break;
        m_nKeptBytes += n;
        m_aRows.push_back(std::move(row));
    }
}

void keptRows::release() {
    HostBatch().swap(m_aRows);
    m_nKeptBytes = 0;
}

}  // namespace norvex
