/*
 * Forwards nine GSS-API calls to a library loaded at run time and owns the memory handed to it.
 * Entry points are looked up by resolveGssEntryPoints, published by useGssEntryPoints in
 * process-wide atomic pointers, and read by the wrappers, which answer "unavailable" while a
 * pointer is null. The functions in namespace qvgss unpack the owning objects and pass their raw
 * values to those wrappers. Descriptors come from the C allocator and are freed by the objects'
 * Release, while names and output values that the library made go back through the library.
 */
#include "security/mech/GssApiBinding.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "security/facade/QvgssMinorCodes.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

namespace {

// Written under the KRB5 configure lock before its flag is set; atomic so
// that a thread that reads a pointer sees either null or the whole value.
std::atomic<fn_gss_acquire_cred> fp_gss_acquire_cred{nullptr};
std::atomic<fn_gss_release_cred> fp_gss_release_cred{nullptr};
std::atomic<fn_gss_import_name> fp_gss_import_name{nullptr};
std::atomic<fn_gss_release_name> fp_gss_release_name{nullptr};
std::atomic<fn_gss_wrap> fp_gss_wrap{nullptr};
std::atomic<fn_gss_unwrap> fp_gss_unwrap{nullptr};
std::atomic<fn_gss_init_sec_context> fp_gss_init_sec_context{nullptr};
std::atomic<fn_gss_delete_sec_context> fp_gss_delete_sec_context{nullptr};
std::atomic<fn_gss_release_buffer> fp_gss_release_buffer{nullptr};

// Stores one looked-up address under its function type. The release order pairs with the acquire
// load in guarded. A null address is stored as it is and makes the matching wrapper answer
// "unavailable".
template <typename Fn>
void use(void* p, std::atomic<Fn>& fp) {
    fp.store(reinterpret_cast<Fn>(p), std::memory_order_release);
}

// The guard's answer for a missing entry point.
OM_uint32 unavailable(OM_uint32* minor) {
    // Only the minor is written here. The other output parameters of a wrapper keep what the
    // caller put in them, so callers set them to a start value first.
    if (minor != nullptr) *minor = QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;
    return GSS_S_UNAVAILABLE;
}

// The shared path of the wrappers. The pointer is loaded once into a local, so the null check and
// the call see the same value even if another thread stores a new one in between. The argument
// types are deduced from the wrapper's parameters, which therefore have to match the library's
// signature.
template <typename Fn, typename... Args>
OM_uint32 guarded(const std::atomic<Fn>& fp, OM_uint32* minor, Args... args) {
    const Fn fn = fp.load(std::memory_order_acquire);
    if (fn == nullptr) return unavailable(minor);
    return fn(minor, args...);
}

// A zeroed block of the system allocator.
template <typename T>
T* zeroed(size_t uSize) {
    // The zero fill matters: a fresh descriptor has length or count 0 and null pointers, so
    // Release can handle it at any stage of construction. The block has to go back through
    // std::free, and the result is null when memory runs out.
    return static_cast<T*>(std::calloc(1, uSize));
}

// The caller owns the copy and returns it with std::free. Callers turn away empty data beforehand,
// because malloc of size 0 may give null or a pointer, and the two could not be told apart from
// success or failure.
void* copyOf(std::span<const uint8_t> data) {
    void* p = std::malloc(data.size());
    if (p != nullptr) std::memcpy(p, data.data(), data.size());
    return p;
}

}  // namespace

// Slot i holds the address of name i in GSS_BINDING_FUNCTIONS. Nothing is published here; the
// result has no effect until it is passed to useGssEntryPoints.
GssEntryPoints resolveGssEntryPoints(void* pLibHandle) {
    GssEntryPoints a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = dlsym(pLibHandle, GSS_BINDING_FUNCTIONS[i]);
    return a;
}

// The slot numbers follow the order of GSS_BINDING_FUNCTIONS, for example slot 4 is gss_wrap. A
// change to that list has to be repeated here, since the compiler cannot notice a mismatch between
// void pointers and a call would then go through the wrong signature.
void useGssEntryPoints(const GssEntryPoints& a) {
    use(a[0], fp_gss_acquire_cred);
    use(a[1], fp_gss_release_cred);
    use(a[2], fp_gss_import_name);
    use(a[3], fp_gss_release_name);
    use(a[4], fp_gss_wrap);
    use(a[5], fp_gss_unwrap);
    use(a[6], fp_gss_init_sec_context);
    use(a[7], fp_gss_delete_sec_context);
    use(a[8], fp_gss_release_buffer);
}

// Does its own lookups on the handle and leaves the published pointers alone, so a library can be
// checked before it is put in use.
const char* missingGssFunction(void* pLibHandle) {
    for (const char* pszName : GSS_BINDING_FUNCTIONS) {
        if (dlsym(pLibHandle, pszName) == nullptr) return pszName;
    }
    return nullptr;
}

OM_uint32 qvgss_acquire_cred_wrapper(OM_uint32* minor, qvgss_name_t desiredName, OM_uint32 timeReq,
                                     qvgss_OID_set desiredMechs, qvgss_cred_usage_t credUsage,
                                     qvgss_cred_id_t* outputCred, qvgss_OID_set* actualMechs,
                                     OM_uint32* timeRec) {
    return guarded(fp_gss_acquire_cred, minor, desiredName, timeReq, desiredMechs, credUsage,
                   outputCred, actualMechs, timeRec);
}

OM_uint32 qvgss_release_cred_wrapper(OM_uint32* minor, qvgss_cred_id_t* cred) {
    return guarded(fp_gss_release_cred, minor, cred);
}

OM_uint32 qvgss_import_name_wrapper(OM_uint32* minor, qvgss_buffer_t nameBuffer, qvgss_OID nameType,
                                    qvgss_name_t* outputName) {
    return guarded(fp_gss_import_name, minor, nameBuffer, nameType, outputName);
}

OM_uint32 qvgss_release_name_wrapper(OM_uint32* minor, qvgss_name_t* name) {
    return guarded(fp_gss_release_name, minor, name);
}

OM_uint32 qvgss_wrap_wrapper(OM_uint32* minor, qvgss_ctx_id_t ctx, int confReq, qvgss_qop_t qopReq,
                             qvgss_buffer_t input, int* confState, qvgss_buffer_t output) {
    return guarded(fp_gss_wrap, minor, ctx, confReq, qopReq, input, confState, output);
}

OM_uint32 qvgss_unwrap_wrapper(OM_uint32* minor, qvgss_ctx_id_t ctx, qvgss_buffer_t input,
                               qvgss_buffer_t output, int* confState, qvgss_qop_t* qopState) {
    return guarded(fp_gss_unwrap, minor, ctx, input, output, confState, qopState);
}

// The context goes in by address because the library creates it on the first call and needs the
// same handle again on the following ones.
OM_uint32 qvgss_init_sec_context_wrapper(OM_uint32* minor, qvgss_cred_id_t cred,
                                         qvgss_ctx_id_t* ctx, qvgss_name_t target, qvgss_OID mech,
                                         OM_uint32 reqFlags, OM_uint32 timeReq,
                                         qvgss_channel_bindings_t bindings, qvgss_buffer_t input,
                                         qvgss_OID* actualMech, qvgss_buffer_t output,
                                         OM_uint32* retFlags, OM_uint32* timeRec) {
    return guarded(fp_gss_init_sec_context, minor, cred, ctx, target, mech, reqFlags, timeReq,
                   bindings, input, actualMech, output, retFlags, timeRec);
}

OM_uint32 qvgss_delete_sec_context_wrapper(OM_uint32* minor, qvgss_ctx_id_t* ctx,
                                           qvgss_buffer_t outputToken) {
    return guarded(fp_gss_delete_sec_context, minor, ctx, outputToken);
}

// Gives back the value inside the buffer only. The descriptor around it is the binding's own block
// and is freed by qvgssBuffer::Release.
OM_uint32 qvgss_release_buffer_wrapper(OM_uint32* minor, qvgss_buffer_t buffer) {
    return guarded(fp_gss_release_buffer, minor, buffer);
}

// Stores the pointer without copying and without freeing an earlier one. The descriptor's owner is
// responsible for the elements from here on.
void helper_qvgss_OID_desc_set_elements(qvgss_OID desc, OM_uint32 length, void* elements) {
    desc->length = length;
    desc->elements = elements;
}

void helper_qvgss_OID_desc_get_elements(qvgss_OID desc, OM_uint32* length, void** elements) {
    *length = desc->length;
    *elements = desc->elements;
}

// Clearing the pointer makes a second call harmless, as free accepts null.
void helper_qvgss_OID_desc_free_elements(qvgss_OID desc) {
    std::free(desc->elements);
    desc->elements = nullptr;
}

// Releasing first lets an object be filled again without leaking its old descriptor. Empty data
// stops right after that, so the object then stands for "no OID".
void NewQvgssOID(std::span<const uint8_t> data, qvgssOID& oid) {
    oid.Release();
    if (data.empty()) return;
    oid.C_qvgss_OID = zeroed<qvgss_OID_desc_struct>(qvgss_OID_size);
    if (oid.C_qvgss_OID == nullptr) return;
    helper_qvgss_OID_desc_set_elements(oid.C_qvgss_OID, static_cast<OM_uint32>(data.size()),
                                       copyOf(data));
}

// The elements go before the descriptor, which holds the only pointer to them. The final null
// matters because the destructor calls Release again after an explicit call.
void qvgssOID::Release() {
    if (C_qvgss_OID == nullptr) return;
    helper_qvgss_OID_desc_free_elements(C_qvgss_OID);
    std::free(C_qvgss_OID);
    C_qvgss_OID = nullptr;
}

// Builds a set with exactly one entry. The count becomes 1 only once the entry exists, so an early
// return leaves a set with count 0 and null elements, which Release accepts.
void NewQvgssOIDSet(std::span<const uint8_t> abyOid, qvgssOIDSet& set) {
    set.Release();
    if (abyOid.empty()) return;
    set.C_qvgss_OID_set = zeroed<qvgss_OID_set_desc_struct>(qvgss_OID_set_size);
    if (set.C_qvgss_OID_set == nullptr) return;
    qvgss_OID desc = zeroed<qvgss_OID_desc_struct>(qvgss_OID_size);
    if (desc == nullptr) return;
    helper_qvgss_OID_desc_set_elements(desc, static_cast<OM_uint32>(abyOid.size()), copyOf(abyOid));
    set.C_qvgss_OID_set->count = 1;
    set.C_qvgss_OID_set->elements = desc;
}

void qvgssOIDSet::Release() {
    if (C_qvgss_OID_set == nullptr) return;
    // Frees a single entry because NewQvgssOIDSet never makes more; a longer set would need a loop
    // over count. Sets allocated by the library do not belong in this object, since everything
    // here goes through std::free.
    if (qvgss_OID desc = C_qvgss_OID_set->elements; desc != nullptr) {
        helper_qvgss_OID_desc_free_elements(desc);
        std::free(desc);
    }
    std::free(C_qvgss_OID_set);
    C_qvgss_OID_set = nullptr;
}

// The name was allocated by the library, so the library has to free it. The status is dropped and
// the handle is cleared whatever the answer, so the name is not handed back twice.
void qvgssName::Release() {
    if (C_qvgss_name_t == nullptr) return;
    OM_uint32 minor = 0;
    (void)qvgss_release_name_wrapper(&minor, &C_qvgss_name_t);
    C_qvgss_name_t = nullptr;
}

// Release has to run before the new allocType is stored, because it uses the old one to decide how
// the old value is freed.
void NewQvgssBuffer(int64_t allocType, qvgssBuffer& buffer) {
    buffer.Release();
    buffer.allocType = allocType;
    buffer.C_qvgss_buffer_t = zeroed<qvgss_buffer_desc_struct>(qvgss_buffer_size);
}

// The buffer starts as ALLOCTYPE_NONE and gets its length and ALLOCTYPE_MALLOC only after the copy
// succeeded. Empty data therefore still yields a descriptor, with length 0 and a null value,
// rather than a null descriptor.
void NewQvgssBufferFromBytes(std::span<const uint8_t> data, qvgssBuffer& buffer) {
    NewQvgssBuffer(ALLOCTYPE_NONE, buffer);
    if (data.empty() || buffer.C_qvgss_buffer_t == nullptr) return;
    buffer.C_qvgss_buffer_t->value = copyOf(data);
    if (buffer.C_qvgss_buffer_t->value == nullptr) return;
    buffer.C_qvgss_buffer_t->length = data.size();
    buffer.allocType = ALLOCTYPE_MALLOC;
}

void qvgssBuffer::Release() {
    if (C_qvgss_buffer_t == nullptr) return;
    if (C_qvgss_buffer_t->value != nullptr) {
        // The library may use another allocator, so a value it produced must not reach std::free.
        // The descriptor itself is freed below in both cases.
        if (allocType == ALLOCTYPE_GSSAPI) {
            OM_uint32 minor = 0;
            (void)qvgss_release_buffer_wrapper(&minor, C_qvgss_buffer_t);
        } else {
            std::free(C_qvgss_buffer_t->value);
        }
    }
    std::free(C_qvgss_buffer_t);
    C_qvgss_buffer_t = nullptr;
}

// The result is independent of the buffer, so it stays valid after Release has returned the value
// to its allocator.
std::vector<uint8_t> qvgssBuffer::Bytes() const {
    if (C_qvgss_buffer_t == nullptr || C_qvgss_buffer_t->value == nullptr ||
        C_qvgss_buffer_t->length == 0) {
        return {};
    }
    const auto* p = static_cast<const uint8_t*>(C_qvgss_buffer_t->value);
    return std::vector<uint8_t>(p, p + C_qvgss_buffer_t->length);
}

namespace qvgss {

// The credential usage the driver asks for: it only ever initiates.
constexpr qvgss_cred_usage_t CRED_USAGE_INITIATE = 1;

// An object without a descriptor or handle passes null, which GSS-API reads as the default: no
// name asks for the default principal. The null argument means that the set of actual mechanisms
// is not wanted.
OM_uint32 gss_acquire_cred(OM_uint32* minor, const qvgssName& desiredName, OM_uint32 timeReq,
                           const qvgssOIDSet& desiredMechs, qvgssCredId& cred, OM_uint32* timeRec) {
    return qvgss_acquire_cred_wrapper(minor, desiredName.C_qvgss_name_t, timeReq,
                                      desiredMechs.C_qvgss_OID_set, CRED_USAGE_INITIATE,
                                      &cred.C_qvgss_cred_id_t, nullptr, timeRec);
}

OM_uint32 gss_release_cred(OM_uint32* minor, qvgssCredId& cred) {
    return qvgss_release_cred_wrapper(minor, &cred.C_qvgss_cred_id_t);
}

// The null argument tells the library that no token for the peer is wanted.
OM_uint32 gss_delete_sec_context(OM_uint32* minor, qvgssCtxId& ctx) {
    return qvgss_delete_sec_context_wrapper(minor, &ctx.C_qvgss_ctx_id_t, nullptr);
}

OM_uint32 gss_import_name(OM_uint32* minor, const qvgssBuffer& nameBuffer, const qvgssOID& nameType,
                          qvgssName& name) {
    return qvgss_import_name_wrapper(minor, nameBuffer.C_qvgss_buffer_t, nameType.C_qvgss_OID,
                                     &name.C_qvgss_name_t);
}

// The output needs its descriptor before the call, made by NewQvgssBuffer with ALLOCTYPE_GSSAPI.
// The library fills in length and value, and that kind makes Release give the value back to it.
OM_uint32 gss_wrap(OM_uint32* minor, const qvgssCtxId& ctx, int confReqFlag, qvgss_qop_t qopReq,
                   const qvgssBuffer& input, int* confState, qvgssBuffer& output) {
    return qvgss_wrap_wrapper(minor, ctx.C_qvgss_ctx_id_t, confReqFlag, qopReq,
                              input.C_qvgss_buffer_t, confState, output.C_qvgss_buffer_t);
}

OM_uint32 gss_unwrap(OM_uint32* minor, const qvgssCtxId& ctx, const qvgssBuffer& input,
                     qvgssBuffer& output, int* confState, qvgss_qop_t*) {
    return qvgss_unwrap_wrapper(minor, ctx.C_qvgss_ctx_id_t, input.C_qvgss_buffer_t,
                                output.C_qvgss_buffer_t, confState, nullptr);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, const qvgssCredId& cred, qvgssCtxId& ctx,
                               const qvgssName& target, const qvgssOID& mech, OM_uint32 reqFlags,
                               OM_uint32 timeReq, const qvgssBuffer& input, qvgssBuffer& output,
                               OM_uint32* retFlags, OM_uint32* timeRec) {
    // The two null arguments are the channel bindings and the actual mechanism, neither of which
    // is used.
    return qvgss_init_sec_context_wrapper(minor, cred.C_qvgss_cred_id_t, &ctx.C_qvgss_ctx_id_t,
                                          target.C_qvgss_name_t, mech.C_qvgss_OID, reqFlags,
                                          timeReq, nullptr, input.C_qvgss_buffer_t, nullptr,
                                          output.C_qvgss_buffer_t, retFlags, timeRec);
}

}  // namespace qvgss

}  // namespace norvex
