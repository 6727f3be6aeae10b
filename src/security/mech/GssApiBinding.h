// The thin layer between the security package and the system GSS-API
// library (RFC 2744), which the KRB5 mechanism loads at run time. The driver
// carries its own declarations of the descriptors and of the nine functions
// it calls, so that it builds and runs without the library or its headers.
//
// Low level: the descriptors with the library's layout, one process-wide
// pointer per library function (filled by useGssEntryPoints), and
// one guard per function that answers GSS_S_UNAVAILABLE when the pointer is
// null. Package side: objects that own what is handed to the library, each
// released by its Release (also on destruction), and call functions with the
// library's names in namespace qvgss that pass their values to the guards.
// Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace norvex {

using OM_uint32 = uint32_t;

struct qvgss_OID_desc_struct {
    OM_uint32 length;
    void* elements;  // the DER content bytes, without tag and length
};
using qvgss_OID = qvgss_OID_desc_struct*;

struct qvgss_OID_set_desc_struct {
    size_t count;
    qvgss_OID elements;
};
using qvgss_OID_set = qvgss_OID_set_desc_struct*;

struct qvgss_buffer_desc_struct {
    size_t length;
    void* value;
};
using qvgss_buffer_t = qvgss_buffer_desc_struct*;

// Declared for the signature only: the binding always passes none.
struct qvgss_channel_bindings_struct {
    OM_uint32 initiator_addrtype;
    qvgss_buffer_desc_struct initiator_address;
    OM_uint32 acceptor_addrtype;
    qvgss_buffer_desc_struct acceptor_address;
    qvgss_buffer_desc_struct application_data;
};
using qvgss_channel_bindings_t = qvgss_channel_bindings_struct*;

// Opaque handles owned by the library; null means none.
struct qvgss_name_struct;
struct qvgss_cred_id_struct;
struct qvgss_ctx_id_struct;
using qvgss_name_t = qvgss_name_struct*;
using qvgss_cred_id_t = qvgss_cred_id_struct*;
using qvgss_ctx_id_t = qvgss_ctx_id_struct*;
using qvgss_cred_usage_t = int;
using qvgss_qop_t = OM_uint32;

inline constexpr size_t qvgss_OID_size = sizeof(qvgss_OID_desc_struct);
inline constexpr size_t qvgss_OID_set_size = sizeof(qvgss_OID_set_desc_struct);
inline constexpr size_t qvgss_buffer_size = sizeof(qvgss_buffer_desc_struct);

// The library's functions, with their RFC 2744 signatures.
using fn_gss_acquire_cred = OM_uint32 (*)(OM_uint32*, qvgss_name_t, OM_uint32, qvgss_OID_set,
                                          qvgss_cred_usage_t, qvgss_cred_id_t*, qvgss_OID_set*,
                                          OM_uint32*);
using fn_gss_release_cred = OM_uint32 (*)(OM_uint32*, qvgss_cred_id_t*);
using fn_gss_import_name = OM_uint32 (*)(OM_uint32*, qvgss_buffer_t, qvgss_OID, qvgss_name_t*);
using fn_gss_release_name = OM_uint32 (*)(OM_uint32*, qvgss_name_t*);
using fn_gss_wrap = OM_uint32 (*)(OM_uint32*, qvgss_ctx_id_t, int, qvgss_qop_t, qvgss_buffer_t,
                                  int*, qvgss_buffer_t);
using fn_gss_unwrap = OM_uint32 (*)(OM_uint32*, qvgss_ctx_id_t, qvgss_buffer_t, qvgss_buffer_t,
                                    int*, qvgss_qop_t*);
using fn_gss_init_sec_context = OM_uint32 (*)(OM_uint32*, qvgss_cred_id_t, qvgss_ctx_id_t*,
                                              qvgss_name_t, qvgss_OID, OM_uint32, OM_uint32,
                                              qvgss_channel_bindings_t, qvgss_buffer_t, qvgss_OID*,
                                              qvgss_buffer_t, OM_uint32*, OM_uint32*);
using fn_gss_delete_sec_context = OM_uint32 (*)(OM_uint32*, qvgss_ctx_id_t*, qvgss_buffer_t);
using fn_gss_release_buffer = OM_uint32 (*)(OM_uint32*, qvgss_buffer_t);

// The nine entry points that the binding calls.
inline constexpr const char* GSS_BINDING_FUNCTIONS[] = {
    "gss_acquire_cred",  "gss_release_cred", "gss_import_name",      "gss_release_name",
    "gss_wrap",          "gss_unwrap",       "gss_init_sec_context", "gss_delete_sec_context",
    "gss_release_buffer"};

// The nine entry points of a loaded library (dlsym), in the order above;
// one the library lacks is null. Looked up outside any lock of ours.
using GssEntryPoints = std::array<void*, std::size(GSS_BINDING_FUNCTIONS)>;
GssEntryPoints resolveGssEntryPoints(void* pLibHandle);
// Puts entry points looked up before in use. Written under the KRB5
// configure lock.
void useGssEntryPoints(const GssEntryPoints& aEntryPoints);

// The first of the nine entry points that the handle does not resolve, or
// nullptr when it resolves them all.
const char* missingGssFunction(void* pLibHandle);

// The guards: the library's answer, or {GSS_S_UNAVAILABLE,
// QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH in the minor} when the entry point is missing.
OM_uint32 qvgss_acquire_cred_wrapper(OM_uint32* minor, qvgss_name_t desiredName, OM_uint32 timeReq,
                                     qvgss_OID_set desiredMechs, qvgss_cred_usage_t credUsage,
                                     qvgss_cred_id_t* outputCred, qvgss_OID_set* actualMechs,
                                     OM_uint32* timeRec);
OM_uint32 qvgss_release_cred_wrapper(OM_uint32* minor, qvgss_cred_id_t* cred);
OM_uint32 qvgss_import_name_wrapper(OM_uint32* minor, qvgss_buffer_t nameBuffer, qvgss_OID nameType,
                                    qvgss_name_t* outputName);
OM_uint32 qvgss_release_name_wrapper(OM_uint32* minor, qvgss_name_t* name);
OM_uint32 qvgss_wrap_wrapper(OM_uint32* minor, qvgss_ctx_id_t ctx, int confReq, qvgss_qop_t qopReq,
                             qvgss_buffer_t input, int* confState, qvgss_buffer_t output);
OM_uint32 qvgss_unwrap_wrapper(OM_uint32* minor, qvgss_ctx_id_t ctx, qvgss_buffer_t input,
                               qvgss_buffer_t output, int* confState, qvgss_qop_t* qopState);
OM_uint32 qvgss_init_sec_context_wrapper(OM_uint32* minor, qvgss_cred_id_t cred,
                                         qvgss_ctx_id_t* ctx, qvgss_name_t target, qvgss_OID mech,
                                         OM_uint32 reqFlags, OM_uint32 timeReq,
                                         qvgss_channel_bindings_t bindings, qvgss_buffer_t input,
                                         qvgss_OID* actualMech, qvgss_buffer_t output,
                                         OM_uint32* retFlags, OM_uint32* timeRec);
OM_uint32 qvgss_delete_sec_context_wrapper(OM_uint32* minor, qvgss_ctx_id_t* ctx,
                                           qvgss_buffer_t outputToken);
OM_uint32 qvgss_release_buffer_wrapper(OM_uint32* minor, qvgss_buffer_t buffer);

void helper_qvgss_OID_desc_set_elements(qvgss_OID desc, OM_uint32 length, void* elements);
void helper_qvgss_OID_desc_get_elements(qvgss_OID desc, OM_uint32* length, void** elements);
void helper_qvgss_OID_desc_free_elements(qvgss_OID desc);

// What a buffer's value is and how it goes back.
inline constexpr int64_t ALLOCTYPE_NONE = 0;    // no value
inline constexpr int64_t ALLOCTYPE_MALLOC = 1;  // the binding's own copy
inline constexpr int64_t ALLOCTYPE_GSSAPI = 2;  // the library's, through gss_release_buffer

// An object identifier; no descriptor stands for "no OID".
class qvgssOID {
  public:
    qvgssOID() = default;
    ~qvgssOID() { Release(); }
    qvgssOID(const qvgssOID&) = delete;
    qvgssOID& operator=(const qvgssOID&) = delete;

    void Release();

    qvgss_OID C_qvgss_OID = nullptr;
};
void NewQvgssOID(std::span<const uint8_t> data, qvgssOID& oid);

// A set of one object identifier; no descriptor stands for "no set".
class qvgssOIDSet {
  public:
    qvgssOIDSet() = default;
    ~qvgssOIDSet() { Release(); }
    qvgssOIDSet(const qvgssOIDSet&) = delete;
    qvgssOIDSet& operator=(const qvgssOIDSet&) = delete;

    void Release();

    qvgss_OID_set C_qvgss_OID_set = nullptr;
};
void NewQvgssOIDSet(std::span<const uint8_t> abyOid, qvgssOIDSet& set);

// A name the library made (gss_import_name).
class qvgssName {
  public:
    qvgssName() = default;
    ~qvgssName() { Release(); }
    qvgssName(const qvgssName&) = delete;
    qvgssName& operator=(const qvgssName&) = delete;

    void Release();

    qvgss_name_t C_qvgss_name_t = nullptr;
};

// A counted buffer: an input the binding copied, or an output the library fills.
class qvgssBuffer {
  public:
    qvgssBuffer() = default;
    ~qvgssBuffer() { Release(); }
    qvgssBuffer(const qvgssBuffer&) = delete;
    qvgssBuffer& operator=(const qvgssBuffer&) = delete;

    void Release();
    // A copy of the value; empty when there is none.
    std::vector<uint8_t> Bytes() const;

    int64_t allocType = ALLOCTYPE_NONE;
    qvgss_buffer_t C_qvgss_buffer_t = nullptr;
};
// An empty descriptor of the given kind (ALLOCTYPE_GSSAPI for outputs).
void NewQvgssBuffer(int64_t allocType, qvgssBuffer& buffer);
// A copy of the data, without a terminating NUL; empty data gives no value.
void NewQvgssBufferFromBytes(std::span<const uint8_t> data, qvgssBuffer& buffer);

// The library's credential and context handles; they go back through
// gss_release_cred and gss_delete_sec_context, which also clear them.
struct qvgssCredId {
    qvgss_cred_id_t C_qvgss_cred_id_t = nullptr;
};
struct qvgssCtxId {
    qvgss_ctx_id_t C_qvgss_ctx_id_t = nullptr;
};

// The package-side calls: the objects' low-level values go to the guards in
// RFC 2744 order and the library's major status comes back unchanged.
namespace qvgss {

OM_uint32 gss_acquire_cred(OM_uint32* minor, const qvgssName& desiredName, OM_uint32 timeReq,
                           const qvgssOIDSet& desiredMechs, qvgssCredId& cred, OM_uint32* timeRec);
OM_uint32 gss_release_cred(OM_uint32* minor, qvgssCredId& cred);
OM_uint32 gss_delete_sec_context(OM_uint32* minor, qvgssCtxId& ctx);
OM_uint32 gss_import_name(OM_uint32* minor, const qvgssBuffer& nameBuffer, const qvgssOID& nameType,
                          qvgssName& name);
OM_uint32 gss_wrap(OM_uint32* minor, const qvgssCtxId& ctx, int confReqFlag, qvgss_qop_t qopReq,
                   const qvgssBuffer& input, int* confState, qvgssBuffer& output);
// qopState is not passed on: the library is never asked for it.
OM_uint32 gss_unwrap(OM_uint32* minor, const qvgssCtxId& ctx, const qvgssBuffer& input,
                     qvgssBuffer& output, int* confState, qvgss_qop_t* qopState);
OM_uint32 gss_init_sec_context(OM_uint32* minor, const qvgssCredId& cred, qvgssCtxId& ctx,
                               const qvgssName& target, const qvgssOID& mech, OM_uint32 reqFlags,
                               OM_uint32 timeReq, const qvgssBuffer& input, qvgssBuffer& output,
                               OM_uint32* retFlags, OM_uint32* timeRec);

}  // namespace qvgss

}  // namespace norvex
