// A value of a batch row as batchRowReader gives it (BoundBatch.h): a host
// value that the batch holds, or a value read where the caller holds it.
//
// A text, byte value or date/time text read where the caller holds it is
// borrowed (BorrowedBytes): valid while the caller's call runs. A row value
// is read, converted and dropped within that call, and what is kept of it
// is a copy: copy() here, or a conversion that copies the bytes into its
// arena (convertRowValue, BindValues.h).
#pragma once

#include <cstdint>
#include <vector>

#include "session/values/BorrowedBytes.h"
#include "session/values/HostValue.h"

namespace norvex {

class rowValue {
  public:
    rowValue() = default;  // a null
    // A value that owns what it holds (numbers, integers, doubles).
    explicit rowValue(HostValue v) : m_own(std::move(v)) {}
    // A host value held by the batch, which outlives the row.
    static rowValue held(const HostValue& v) {
        rowValue r;
        r.hold(v);
        return r;
    }
    // This value, a null or a held one, made the held value v: a reused
    // row of held values is pointed at the next row's.
    void hold(const HostValue& v) { m_pHeld = &v; }
    static rowValue text(BorrowedBytes aby) { return borrowed(form::Text, 0, aby); }
    static rowValue bytes(BorrowedBytes aby) { return borrowed(form::Bytes, 0, aby); }
    // A date or time text of the cooked type uType.
    static rowValue typedText(uint16_t uType, BorrowedBytes aby) {
        return borrowed(form::TypedText, uType, aby);
    }

    // A text String, a byte value Bytes, a date/time text Value.
    HostKind kind() const;
    bool isNull() const { return kind() == HostKind::Null; }
    // The value as the host value it is, when it borrows nothing; nullptr
    // for a borrowed text, byte value or date/time text.
    const HostValue* hostValue() const {
        if (m_pHeld) return m_pHeld;
        return m_form == form::Own ? &m_own : nullptr;
    }
    // The bytes of a borrowed value.
    const BorrowedBytes& borrowedBytes() const { return m_aby; }
    // The cooked type of a borrowed date/time text, else 0.
    uint16_t textType() const { return m_form == form::TypedText ? m_uType : 0; }
    // The value as a host value that owns (or shares) its bytes, as the
    // reader of a copied buffer gives it.
    HostValue copy() const;

  private:
    enum class form : uint8_t { Own, Text, Bytes, TypedText };
    static rowValue borrowed(form f, uint16_t uType, BorrowedBytes aby) {
        rowValue r;
        r.m_form = f;
        r.m_uType = uType;
        r.m_aby = aby;
        return r;
    }

    const HostValue* m_pHeld = nullptr;
    HostValue m_own;
    BorrowedBytes m_aby;
    uint16_t m_uType = 0;
    form m_form = form::Own;
};

using rowValues = std::vector<rowValue>;

}  // namespace norvex
