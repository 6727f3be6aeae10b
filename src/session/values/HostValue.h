// Host values: the values that cross between the driver and its callers.
//
// Null, text, bytes, signed 8-, 16-, 32- or 64-bit integers, double, or a
// typed database value; and the generic SQL layer's forms: raw bytes (a
// second byte-sequence form) and nullable text, 64-bit integer and double
// (a value with a validity flag; not valid means NULL). A batch of bound rows travels as one value
// holding the list of rows; a bulk export's column descriptions as lists of unsigned 16- and 64-bit
// numbers. Each kind has a stable name for log lines and messages ("%T" places).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "session/values/NorvexValue.h"
#include "session/values/SharedBytes.h"

namespace norvex {

class HostValue;
using HostRow = std::vector<HostValue>;
using HostBatch = std::vector<HostRow>;
class boundBatch;
class batchRowSource;

enum class HostKind : uint8_t {
    Null,
    String,
    Bytes,
    Int8,
    Int16,
    Int32,
    Int64,
    Double,
    Value,  // a NorvexValue
    Batch,
    Uint16List,
    Uint64List,
    RawBytes,
    NullString,
    NullInt64,
    NullFloat64,
};

// A text: characters of its own, or a run of a shared buffer (a bound text
// cut from the copy of the caller's bind buffer, so that a long text is not
// copied again). Either way it reads as one UTF-8 text.
class HostText {
  public:
    HostText() = default;
    HostText(std::string s) : m_s(std::move(s)) {}
    explicit HostText(SharedBytes aby) : m_shared(std::move(aby)) {}

    std::string_view view() const {
        return m_shared.data() ? m_shared.view() : std::string_view(m_s);
    }
    // The shared bytes of a text cut from a shared buffer, else nullptr.
    const SharedBytes* shared() const { return m_shared.data() ? &m_shared : nullptr; }

    friend bool operator==(const HostText& a, const HostText& b) { return a.view() == b.view(); }

  private:
    std::string m_s;
    SharedBytes m_shared;
};

// The generic SQL layer's second byte-sequence form.
struct RawBytes {
    SharedBytes aby;
    bool operator==(const RawBytes&) const = default;
};

// A value with a validity flag; not valid means NULL (the value is then
// meaningless).
template <class T>
struct Nullable {
    T v{};
    bool bValid = false;
    bool operator==(const Nullable&) const = default;
};
using NullString = Nullable<std::string>;
using NullInt64 = Nullable<int64_t>;
using NullFloat64 = Nullable<double>;

// "<nil>", "string", "[]byte", "int8", "int16", "int32", "int64", "float64",
// "NorvexValue", "[][]any", "[]uint16", "[]uint64", "sql.RawBytes",
// "sql.NullString", "sql.NullInt64", "sql.NullFloat64".
std::string_view hostKindName(HostKind kind);

// For a typed value "(" + the name of its cooked data type + ")", such as
// "(INTEGER)"; the empty text for any other value. Follows a kind name in
// DEBUG lines and messages.
std::string getNorvexValueTypeName(const HostValue& x);

class HostValue {
  public:
    HostValue() = default;  // null
    HostValue(std::nullptr_t) {}
    HostValue(std::string s) : m_v(HostText(std::move(s))) {}
    HostValue(std::string_view s) : m_v(HostText(std::string(s))) {}
    HostValue(const char* s) : m_v(HostText(std::string(s))) {}
    HostValue(HostText s) : m_v(std::move(s)) {}
    HostValue(SharedBytes aby) : m_v(std::move(aby)) {}
    HostValue(int8_t n) : m_v(n) {}
    HostValue(int16_t n) : m_v(n) {}
    HostValue(int32_t n) : m_v(n) {}
    HostValue(int64_t n) : m_v(n) {}
    HostValue(double d) : m_v(d) {}
    HostValue(NorvexValue v) : m_v(std::move(v)) {}
    // The batch is held as const; its sole holder may take its rows back
    // (soleBatch).
    HostValue(HostBatch rows);
    // A batch whose rows are read from the source on demand (BoundBatch.h).
    explicit HostValue(std::shared_ptr<const batchRowSource> source);
    HostValue(std::vector<uint16_t> a)
        : m_v(std::make_shared<const std::vector<uint16_t>>(std::move(a))) {}
    HostValue(std::vector<uint64_t> a)
        : m_v(std::make_shared<const std::vector<uint64_t>>(std::move(a))) {}
    HostValue(RawBytes a) : m_v(std::move(a)) {}
    HostValue(NullString n) : m_v(std::move(n)) {}
    HostValue(NullInt64 n) : m_v(n) {}
    HostValue(NullFloat64 n) : m_v(n) {}

    // Bytes owned by the value itself.
    static HostValue bytes(std::vector<uint8_t> aby) {
        return HostValue(SharedBytes(std::move(aby)));
    }

    HostKind kind() const { return HostKind(m_v.index()); }
    std::string_view kindName() const { return hostKindName(kind()); }
    bool isNull() const { return kind() == HostKind::Null; }

    // Accessors; each is valid only for its own kind.
    std::string_view text() const { return std::get<HostText>(m_v).view(); }
    const HostText& hostText() const { return std::get<HostText>(m_v); }
    const SharedBytes& bytes() const { return std::get<SharedBytes>(m_v); }
    int8_t int8() const { return std::get<int8_t>(m_v); }
    int16_t int16() const { return std::get<int16_t>(m_v); }
    int32_t int32() const { return std::get<int32_t>(m_v); }
    int64_t int64() const { return std::get<int64_t>(m_v); }
    double float64() const { return std::get<double>(m_v); }
    const NorvexValue& value() const { return std::get<NorvexValue>(m_v); }
    // Becomes the typed value v, whatever it held.
    void setValue(NorvexValue&& v) { m_v.emplace<NorvexValue>(std::move(v)); }
    // The typed value moved out; the host value is left a null.
    NorvexValue takeValue() {
        NorvexValue v = std::move(std::get<NorvexValue>(m_v));
        m_v.emplace<std::monostate>();
        return v;
    }
    // Every row of a batch: a batch read on demand decodes them all at the
    // first call, so that a caller needing only some rows or the count reads
    // them through batchRowReader or batchSize.
    const HostBatch& batch() const;
    size_t batchSize() const;
    const boundBatch& boundRows() const { return *batchRef(); }
    const std::shared_ptr<const boundBatch>& batchRef() const {
        return std::get<std::shared_ptr<const boundBatch>>(m_v);
    }
    // A batch that no other value shares, to take its rows from; nullptr when
    // another value holds it too (its rows are then not to be touched), or
    // when its rows were never decoded.
    HostBatch* soleBatch();
    const std::vector<uint16_t>& uint16List() const {
        return *std::get<std::shared_ptr<const std::vector<uint16_t>>>(m_v);
    }
    const std::vector<uint64_t>& uint64List() const {
        return *std::get<std::shared_ptr<const std::vector<uint64_t>>>(m_v);
    }
    const RawBytes& rawBytes() const { return std::get<RawBytes>(m_v); }
    const NullString& nullString() const { return std::get<NullString>(m_v); }
    const NullInt64& nullInt64() const { return std::get<NullInt64>(m_v); }
    const NullFloat64& nullFloat64() const { return std::get<NullFloat64>(m_v); }

    // The "%v" form: null "<nil>", text as it is, bytes as "[1 2 3]",
    // numbers in decimal (a double in its shortest form), a typed value its
    // text form, lists as "[a b]", a nullable form as "{value valid}".
    std::string toString() const;

  private:
    friend struct HostValueTestAccess;
    // The order of the alternatives is that of HostKind.
    std::variant<std::monostate, HostText, SharedBytes, int8_t, int16_t, int32_t, int64_t, double,
                 NorvexValue, std::shared_ptr<const boundBatch>,
                 std::shared_ptr<const std::vector<uint16_t>>,
                 std::shared_ptr<const std::vector<uint64_t>>, RawBytes, NullString, NullInt64,
                 NullFloat64>
        m_v;
    static_assert(std::variant_size_v<decltype(m_v)> == size_t(HostKind::NullFloat64) + 1,
                  "one alternative per kind, in the order of HostKind");
};

// Rows that a connection keeps from one batch for the next, emptied but with
// their storage: a stream of batches then allocates no row after its first,
// and the memory of its rows is not handed back to the system and faulted in
// again batch after batch. At most MAX_KEPT_BYTES of row storage are kept;
// release() drops all of it (keptBatchStorage says when). Used by one
// thread at a time (the connection's).
class keptRows {
  public:
    static constexpr size_t MAX_KEPT_BYTES = size_t(16) << 20;

    // At most nMax kept rows, all empty; fewer (none) when fewer are kept.
    HostBatch take(size_t nMax = SIZE_MAX);
    // Keeps the batch's rows, emptied, as far as the bound allows.
    void give(HostBatch batch);
    void release();
    // The number of rows kept now.
    size_t rowCount() const { return m_aRows.size(); }

  private:
    friend struct KeptBatchTestAccess;
    HostBatch m_aRows;
    size_t m_nKeptBytes = 0;
};

}  // namespace norvex
