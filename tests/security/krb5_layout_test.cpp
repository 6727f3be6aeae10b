// The descriptors of the GSS-API binding against the system's own header
// (the test tree may include it; the driver never does). Kept apart from the
// driver's status headers, whose names the system header defines as macros.
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "security/mech/GssApiBinding.h"

namespace norvex {
namespace {

// The library reads and writes these descriptors: their layout must be the
// system header's.
TEST(Krb5Binding, DescriptorsHaveTheLibraryLayout) {
    static_assert(sizeof(OM_uint32) == sizeof(::OM_uint32));
    static_assert(sizeof(qvgss_OID_desc_struct) == sizeof(gss_OID_desc));
    static_assert(offsetof(qvgss_OID_desc_struct, length) == offsetof(gss_OID_desc, length));
    static_assert(offsetof(qvgss_OID_desc_struct, elements) == offsetof(gss_OID_desc, elements));
    static_assert(sizeof(qvgss_OID_set_desc_struct) == sizeof(gss_OID_set_desc));
    static_assert(offsetof(qvgss_OID_set_desc_struct, count) == offsetof(gss_OID_set_desc, count));
    static_assert(offsetof(qvgss_OID_set_desc_struct, elements) ==
                  offsetof(gss_OID_set_desc, elements));
    static_assert(sizeof(qvgss_buffer_desc_struct) == sizeof(gss_buffer_desc));
    static_assert(offsetof(qvgss_buffer_desc_struct, length) == offsetof(gss_buffer_desc, length));
    static_assert(offsetof(qvgss_buffer_desc_struct, value) == offsetof(gss_buffer_desc, value));
    static_assert(sizeof(qvgss_channel_bindings_struct) ==
                  sizeof(struct gss_channel_bindings_struct));
    static_assert(offsetof(qvgss_channel_bindings_struct, application_data) ==
                  offsetof(struct gss_channel_bindings_struct, application_data));
    static_assert(
        std::is_same_v<fn_gss_wrap, OM_uint32 (*)(OM_uint32*, qvgss_ctx_id_t, int, qvgss_qop_t,
                                                  qvgss_buffer_t, int*, qvgss_buffer_t)>);
    EXPECT_EQ(qvgss_OID_size, sizeof(gss_OID_desc));
    EXPECT_EQ(qvgss_OID_set_size, sizeof(gss_OID_set_desc));
    EXPECT_EQ(qvgss_buffer_size, sizeof(gss_buffer_desc));
    // The major status the guards answer with.
    EXPECT_EQ(GSS_S_UNAVAILABLE, 0x00100000u);
}

}  // namespace
}  // namespace norvex
