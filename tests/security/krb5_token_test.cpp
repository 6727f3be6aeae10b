// The KRB5 mechanism's fixed parts, without a GSS-API library: the 16-byte
// token header, its codes, the binding's guards and buffer objects, and the
// context's checks that come before any library call.
#include <gtest/gtest.h>

#include <cstddef>

#include "security/SecurityTestUtil.h"
#include "security/facade/QvgssMechTables.h"
#include "security/mech/GssApiBinding.h"
#include "security/mech/GssIntCalls.h"
#include "security/mech/Gssp2Gss.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;
using Bytes = std::vector<uint8_t>;

// Every row runs with its own logger and an empty output buffer. Type and variant land in bytes 1
// and 2, behind a version byte 2 that no argument sets, and the length follows big-endian in bytes
// 4 to 7, so 300 becomes 0000012C. Byte 8 holds the flags: 7 when nConf is 1, but 3 for both 0 and
// 0xFF.
TEST(Krb5TokenHeader, BuildsTheProtocolLayout) {
    struct Case {
        uint8_t uType, uVar;
        int64_t nConf;
        // The capabilities straddle two words, filling bytes 9 to 12 right after the flags byte.
        // 0xA1B2C3D4 therefore shows as A1B2C3 at the end of the third word and D4 at the start of
        // the fourth, and the value 2 appears only in byte 12.
        uint32_t uLength, uCaps;
        const char* pszWant;
    };
    const Case cases[] = {
        // The protocol's example: first context token of 300 bytes.
        {1, 1, 0xFF, 300, 2, "02010100 0000012C 03000000 02000000"},
        // Capabilities 0xFF are written as 0; a confidentiality request gives flags 7.
        {1, 1, 0xFF, 300, 0xFF, "02010100 0000012C 03000000 00000000"},
        {1, 1, 1, 300, 2, "02010100 0000012C 07000000 02000000"},
        {1, 1, 0, 300, 2, "02010100 0000012C 03000000 02000000"},
        // Later context token, logon-data token, wrap token.
        {1, 2, 0xFF, 0x01020304, 0xFF, "02010200 01020304 03000000 00000000"},
        {1, 5, 0xFF, 77, 0xFF, "02010500 0000004D 03000000 00000000"},
        {3, 0xFF, 0xFF, 0, 0xFF, "0203FF00 00000000 03000000 00000000"},
        // All capability bytes in place.
        {1, 1, 0xFF, 1, 0xA1B2C3D4, "02010100 00000001 03A1B2C3 D4000000"},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        Bytes hdr;
        const QvgssStatus st =
            gssIntBuildTokenHdr(log, c.uType, c.uVar, c.nConf, c.uLength, c.uCaps, hdr);
        EXPECT_EQ(st.Major, GSS_S_COMPLETE);
        EXPECT_EQ(st.Minor, 0u);
        // Converting the expected text to bytes and back drops its grouping blanks, so both sides
        // are in the one form that toHex produces.
        EXPECT_EQ(toHex(hdr), toHex(fromHex(c.pszWant))) << c.pszWant;
        // First and last line are compared, so nothing may be logged before the enter line or
        // after the leave line. That only works because the logger is new for each row.
        EXPECT_EQ(log.lines.front(), "TRACE > enter gssIntBuildTokenHdr");
        EXPECT_EQ(log.lines.back(), "TRACE < leave gssIntBuildTokenHdr");
    }
}

TEST(Krb5TokenHeader, ReadsOnlyTheVersion) {
    CapturingLogger log;
    gssV2TokenHeader hdr;
    // The server's answer: sub-type 1, capabilities 2, bytes after the header ignored.
    const Bytes aby = fromHex("02010101 0000000B 03000000 02ABCDEF 4641");
    QvgssStatus st = gssIntRetrieveHeader(log, aby, hdr);
    ASSERT_EQ(st.Major, GSS_S_COMPLETE);
    EXPECT_EQ(hdr.Version, 2);
    EXPECT_EQ(hdr.MsgType, 1);
    EXPECT_EQ(hdr.ByteVar, 1);
    EXPECT_EQ(hdr.ClientOrServer, 1);
    EXPECT_EQ(hdr.MsgLength, 11u);
    EXPECT_EQ(hdr.Flags, 3);
    // Capabilities are read from bytes 9 to 12 (00 00 00 02), which leaves bytes 13 to 15 (AB CD
    // EF) for ResForExp.
    EXPECT_EQ(hdr.Capabilities, 2u);
    EXPECT_EQ(hdr.ResForExp[0], 0xAB);
    EXPECT_EQ(hdr.ResForExp[2], 0xEF);

    struct Case {
        const char* pszIn;
        uint32_t uMinor;
    };
    // The size rows fail with the input error and the version rows with the version error. The
    // rows with versions 1 and 3 hold at least the full 16 bytes, so their length cannot be the
    // cause.
    const Case bad[] = {
        {"02010101 0000000B 03000000 02ABCD", GSSP2GSS_ERR_INVALID_INPUT},  // 15 bytes
        {"", GSSP2GSS_ERR_INVALID_INPUT},
        {"01010101 0000000B 03000000 02ABCDEF", GSSP2GSS_ERR_NOT_SUPPORTED_VERSION},
        {"03010101 0000000B 03000000 02ABCDEF 00", GSSP2GSS_ERR_NOT_SUPPORTED_VERSION},
    };
    for (const Case& c : bad) {
        st = gssIntRetrieveHeader(log, fromHex(c.pszIn), hdr);
        EXPECT_EQ(st.Major, GSS_S_FAILURE) << c.pszIn;
        EXPECT_EQ(st.Minor, c.uMinor) << c.pszIn;
        ASSERT_TRUE(st.Err) << c.pszIn;
        // Only the first line of the error text is compared, since further lines may follow it. If
        // there is no newline, find gives npos and substr returns the whole text.
        EXPECT_EQ(st.Err.text().substr(0, st.Err.text().find('\n')),
                  formatQvgssStatusErrOnly(QvgssStatus{GSS_S_FAILURE, c.uMinor, Error()}));
    }
}

TEST(Krb5TokenHeader, CodesAndObjectIdentifiers) {
    EXPECT_EQ(GSSP2GSS_S_COMPLETE, 0x230002BCu);
    EXPECT_EQ(GSSP2GSS_ERR_INVALID_HANDLE, 0xE30002BFu);
    EXPECT_EQ(GSSP2GSS_ERR_INVALID_TOKEN, 0xE30002C0u);
    EXPECT_EQ(GSSP2GSS_ERR_INVALID_BUFFER, 0xE30002C1u);
    EXPECT_EQ(GSSP2GSS_ERR_INVALID_INPUT, 0xE30002C2u);
    EXPECT_EQ(GSSP2GSS_ERR_CANT_INQUIRE_CRED, 0xE30002CAu);
    EXPECT_EQ(GSSP2GSS_ERR_NOT_SUPPORTED_VERSION, 0xE30002DCu);
    EXPECT_EQ(GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES, 0xE30002F9u);
    EXPECT_EQ(QVGSS_ERR_DISABLE_MECH, 0xA100012Bu);
    EXPECT_EQ(QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH, 0xE1000067u);
    EXPECT_EQ(toHex(abyKRB5OID()), "2a864886f712010202");
    // The principal-name identifier is the nine bytes of the mechanism identifier with one more
    // byte, 01, at the end.
    EXPECT_EQ(toHex(abyPrincipalNameOID()), "2a864886f71201020201");
    // The request flags: delegation, mutual, replay, sequence, conf, integ.
    EXPECT_EQ(gKrb5MechInfoData().desiredServices | GSS_C_MUTUAL_FLAG, 0x3Fu);
    EXPECT_EQ(gKrb5MechInfoData().mechProperties.DesiredCredentialTime, 0u);
}

// No library is loaded in this process: every guard answers unavailable
// and touches nothing but the minor status.
TEST(Krb5Binding, GuardsOfMissingEntryPoints) {
    // The guards have different signatures, so each row hides its own behind a lambda that takes
    // just the minor-status pointer. The lambdas capture by reference: all rows share the locals
    // below, and the checks after the loop see a change made by any of them.
    struct Case {
        const char* pszName;
        std::function<OM_uint32(OM_uint32*)> call;
    };
    qvgss_name_t name = nullptr;
    qvgss_cred_id_t cred = nullptr;
    qvgss_ctx_id_t ctx = nullptr;
    qvgss_buffer_desc_struct buffer{0, nullptr};
    // The starting values are not zero, so a guard that cleared its outputs would be noticed as
    // well as one that filled them.
    int nConf = 7;
    OM_uint32 uTime = 9;
    const Case cases[] = {
        {"acquire",
         [&](OM_uint32* m) {
             return qvgss_acquire_cred_wrapper(m, nullptr, 0, nullptr, 1, &cred, nullptr, &uTime);
         }},
        {"release_cred", [&](OM_uint32* m) { return qvgss_release_cred_wrapper(m, &cred); }},
        {"import",
         [&](OM_uint32* m) { return qvgss_import_name_wrapper(m, &buffer, nullptr, &name); }},
        {"release_name", [&](OM_uint32* m) { return qvgss_release_name_wrapper(m, &name); }},
        {"wrap",
         [&](OM_uint32* m) { return qvgss_wrap_wrapper(m, ctx, 1, 0, &buffer, &nConf, &buffer); }},
        {"unwrap",
         [&](OM_uint32* m) {
             return qvgss_unwrap_wrapper(m, ctx, &buffer, &buffer, &nConf, nullptr);
         }},
        {"init",
         [&](OM_uint32* m) {
             return qvgss_init_sec_context_wrapper(m, cred, &ctx, name, nullptr, 0, 0, nullptr,
                                                   &buffer, nullptr, &buffer, &uTime, &uTime);
         }},
        {"delete",
         [&](OM_uint32* m) { return qvgss_delete_sec_context_wrapper(m, &ctx, nullptr); }},
        {"release_buffer", [&](OM_uint32* m) { return qvgss_release_buffer_wrapper(m, &buffer); }},
    };
    for (const Case& c : cases) {
        // Reset for each row, so the code found afterwards was written by this guard and not left
        // over from the one before.
        OM_uint32 uMinor = 0;
        EXPECT_EQ(c.call(&uMinor), 0x00100000u) << c.pszName;
        EXPECT_EQ(uMinor, 0xE1000067u) << c.pszName;
    }
    EXPECT_EQ(nConf, 7);
    EXPECT_EQ(uTime, 9u);
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_EQ(buffer.value, nullptr);
}

TEST(Krb5Binding, BinderObjectsOwnTheirCopies) {
    // Empty input still yields a descriptor, with length 0 and a null value. The identifier and
    // identifier-set objects further down differ: for empty input their pointer itself stays null.
    qvgssBuffer empty;
    NewQvgssBufferFromBytes({}, empty);
    ASSERT_NE(empty.C_qvgss_buffer_t, nullptr);
    EXPECT_EQ(empty.C_qvgss_buffer_t->length, 0u);
    EXPECT_EQ(empty.C_qvgss_buffer_t->value, nullptr);
    EXPECT_EQ(empty.allocType, ALLOCTYPE_NONE);
    EXPECT_TRUE(empty.Bytes().empty());

    const Bytes abyName = {'N', 'O', 'R', 'V', 'E', 'X', '/', 'h'};
    qvgssBuffer name;
    NewQvgssBufferFromBytes(abyName, name);
    EXPECT_EQ(name.allocType, ALLOCTYPE_MALLOC);
    EXPECT_EQ(name.C_qvgss_buffer_t->length, abyName.size());  // no terminating NUL
    // A different address shows that the bytes were copied, so the object does not depend on
    // abyName staying alive.
    EXPECT_NE(name.C_qvgss_buffer_t->value, static_cast<const void*>(abyName.data()));
    EXPECT_EQ(name.Bytes(), abyName);
    name.Release();
    // Release resets the pointer to null, which is what lets a second Release and a later call of
    // Bytes() work on the same object.
    EXPECT_EQ(name.C_qvgss_buffer_t, nullptr);
    name.Release();  // a second release does nothing
    EXPECT_TRUE(name.Bytes().empty());

    // A library output buffer left empty releases only its descriptor.
    qvgssBuffer output;
    NewQvgssBuffer(ALLOCTYPE_GSSAPI, output);
    EXPECT_TRUE(output.Bytes().empty());
    output.Release();

    qvgssOID none;
    NewQvgssOID({}, none);
    EXPECT_EQ(none.C_qvgss_OID, nullptr);
    qvgssOID oid;
    NewQvgssOID(abyKRB5OID(), oid);
    ASSERT_NE(oid.C_qvgss_OID, nullptr);
    OM_uint32 uLength = 0;
    void* pElements = nullptr;
    // The helper hands back length and address through its output arguments, and the hex
    // comparison below reads exactly that many bytes from the address.
    helper_qvgss_OID_desc_get_elements(oid.C_qvgss_OID, &uLength, &pElements);
    EXPECT_EQ(uLength, 9u);
    EXPECT_EQ(toHex({static_cast<const uint8_t*>(pElements), uLength}), "2a864886f712010202");
    oid.Release();
    oid.Release();

    qvgssOIDSet noSet;
    NewQvgssOIDSet({}, noSet);
    EXPECT_EQ(noSet.C_qvgss_OID_set, nullptr);
    qvgssOIDSet set;
    NewQvgssOIDSet(abyKRB5OID(), set);
    ASSERT_NE(set.C_qvgss_OID_set, nullptr);
    // One identifier makes a set with count 1, whose elements pointer leads to a single descriptor
    // with the nine-byte length.
    EXPECT_EQ(set.C_qvgss_OID_set->count, 1u);
    EXPECT_EQ(set.C_qvgss_OID_set->elements->length, 9u);
}

// What the context refuses before it reaches the library.
TEST(Krb5Context, RefusalsBeforeAnyLibraryCall) {
    // One context serves all the steps, so each refusal must leave it without credential and
    // handle for the next step to fail for the expected reason.
    CapturingLogger log;
    gssSecContext ctx(log);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // address after 0x varies between runs.
    EXPECT_EQ(ctx.String().rfind("gssSecContext: 0x", 0), 0u);
    EXPECT_TRUE(ctx.cI.conf && ctx.cI.integ && ctx.cI.replay && ctx.cI.sequence);
    EXPECT_EQ(ctx.gsspGetMechInfo(), &gKrb5MechInfoData());

    uint32_t uTime = 5;
    for (const char* psz : {"alice@@pw authcid=x", "password=x", "u user=password=1"}) {
        QvgssStatus st = ctx.gsspAcquireCred("KRB5", 1, psz, uTime);
        EXPECT_EQ(st.Major, GSS_S_FAILURE) << psz;
        EXPECT_EQ(st.Minor, 16u) << psz;
        EXPECT_FALSE(ctx.gssCred) << psz;
    }

    // The outputs start with recognisable values, so the checks can tell that a refused wrap
    // empties the buffer and a refused unwrap sets the QOP to 0.
    int64_t nConf = 3;
    uint32_t uQop = 4;
    Bytes out{1};
    QvgssStatus st = ctx.gsspWrap(1, 0, Bytes{1, 2}, nConf, out);
    // In the GSS-API status layout this is a calling error in the top byte joined with a routine
    // error in the byte below it.
    EXPECT_EQ(st.Major, 0x01080000u);
    EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INVALID_HANDLE);
    EXPECT_TRUE(out.empty());
    // Parentheses make this twenty bytes of value 2, not the two bytes 20 and 2. It is longer than
    // a header and starts with version 2, yet the answer is still the invalid handle.
    st = ctx.gsspUnwrap(Bytes(20, 2), nConf, uQop, out);
    EXPECT_EQ(st.Major, 0x01080000u);
    EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INVALID_HANDLE);
    EXPECT_EQ(uQop, 0u);

    // A first call with an input token creates nothing.
    uint32_t uFlags = 9;
    // Starts as false because the call must set it to true even when it fails, while flags and
    // time go back to 0.
    bool bTrailer = false;
    st = ctx.gsspInitSecContext("NORVEX/h", Bytes{2, 1}, uFlags, uTime, bTrailer, out);
    EXPECT_EQ(st.Major, GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INVALID_TOKEN);
    EXPECT_TRUE(bTrailer);
    EXPECT_EQ(uFlags, 0u);
    EXPECT_EQ(uTime, 0u);
    EXPECT_FALSE(ctx.gssCtx);
    EXPECT_FALSE(ctx.gsspIsEstablished());
}

}  // namespace
}  // namespace norvex
