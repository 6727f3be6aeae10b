#include "session/values/HostValue.h"

#include <cstring>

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
            return text();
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
    }
    return "";
}

bool operator==(const HostValue& a, const HostValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case HostKind::Batch:
            return a.batch() == b.batch();
        case HostKind::Uint16List:
            return a.uint16List() == b.uint16List();
        case HostKind::Uint64List:
            return a.uint64List() == b.uint64List();
        case HostKind::Double: {
            // Bit patterns, so that NaN equals itself in tests.
            const double x = a.float64();
            const double y = b.float64();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return a.m_v == b.m_v;
    }
}

}  // namespace norvex
