/*
 * Tells a row value's kind and makes a copy that no longer borrows; both ask hostValue() first and
 * go by the form only for borrowed bytes.
 */
#include "session/values/RowValue.h"

namespace norvex {

HostKind rowValue::kind() const {
    if (const HostValue* p = hostValue()) return p->kind();
    switch (m_form) {
        case form::Text:
            return HostKind::String;
        case form::Bytes:
            return HostKind::Bytes;
        default:
            return HostKind::Value;
    }
}

HostValue rowValue::copy() const {
    if (const HostValue* p = hostValue()) return *p;
    // Only borrowed forms get here, so the caller must still hold the bytes.
    SharedBytes aby = SharedBytes::copyOf(m_aby.span());
    switch (m_form) {
        case form::Text:
            return HostValue(HostText(std::move(aby)));
        case form::Bytes:
            return HostValue(std::move(aby));
        default:
            return HostValue(NorvexValue(m_uType, std::move(aby)));
    }
}

}  // namespace norvex
