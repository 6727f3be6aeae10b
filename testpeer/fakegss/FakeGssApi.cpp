// A stand-in for the system GSS-API library, for what a real KDC cannot
// produce: failing steps, odd tokens, missing entry points (built without
// gss_init_sec_context when FAKEGSS_WITHOUT_INIT_SEC_CONTEXT is set).
//
// Tokens: the first gss_init_sec_context answers "FAKE-AP-REQ" with
// CONTINUE_NEEDED; a later one takes "FAKE-AP-REP" and completes without
// output. gss_wrap gives "FW", the confidentiality byte and the message;
// gss_unwrap undoes it. Tests steer it and read what it saw through
// fakegss_control(), found with dlsym in the loaded library.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FakeGssControl.h"

#define FAKEGSS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using OM_uint32 = uint32_t;

struct OidDesc {
    OM_uint32 length;
    void* elements;
};
struct OidSetDesc {
    size_t count;
    OidDesc* elements;
};
struct BufferDesc {
    size_t length;
    void* value;
};

constexpr OM_uint32 COMPLETE = 0;
constexpr OM_uint32 CONTINUE_NEEDED = 1;
constexpr OM_uint32 DEFECTIVE_TOKEN = 9u << 16;

constexpr char AP_REQ[] = "FAKE-AP-REQ";
constexpr char AP_REP[] = "FAKE-AP-REP";

}  // namespace

namespace {

FakeGssControl g_control;

// A library buffer holding a copy of the bytes.
void fill(BufferDesc* out, const void* p, size_t n) {
    if (out == nullptr) return;
    out->length = n;
    out->value = std::malloc(n == 0 ? 1 : n);
    if (n != 0) std::memcpy(out->value, p, n);
    ++g_control.liveBuffers;
}

void copyText(char* dst, size_t cap, const void* p, size_t n) {
    const size_t k = n < cap - 1 ? n : cap - 1;
    if (k != 0) std::memcpy(dst, p, k);
    dst[k] = 0;
}

OM_uint32 failed(OM_uint32* minor, OM_uint32 major) {
    if (minor != nullptr) *minor = g_control.failMinor;
    return major;
}

OM_uint32 ok(OM_uint32* minor, OM_uint32 major = COMPLETE) {
    if (minor != nullptr) *minor = g_control.okMinor;
    return major;
}

}  // namespace

FAKEGSS_EXPORT FakeGssControl* fakegss_control() { return &g_control; }

FAKEGSS_EXPORT OM_uint32 gss_import_name(OM_uint32* minor, BufferDesc* name, OidDesc* nameType,
                                         void** output) {
    ++g_control.importCalls;
    copyText(g_control.lastName, sizeof g_control.lastName, name->value, name->length);
    g_control.lastNameTypeLength = nameType != nullptr ? nameType->length : 0;
    if (g_control.importMajor != 0) return failed(minor, g_control.importMajor);
    *output = std::malloc(1);
    ++g_control.liveNames;
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
    if (*name != nullptr) {
        std::free(*name);
        *name = nullptr;
        --g_control.liveNames;
    }
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_acquire_cred(OM_uint32* minor, void* name, OM_uint32 timeReq,
                                          OidSetDesc* mechs, int, void** cred, void** actual,
                                          OM_uint32* timeRec) {
    ++g_control.acquireCalls;
    g_control.lastAcquireHadName = name != nullptr;
    g_control.lastMechCount = mechs != nullptr ? mechs->count : 0;
    g_control.lastTimeReq = timeReq;
    if (actual != nullptr) *actual = nullptr;
    if (g_control.acquireMajor != 0) return failed(minor, g_control.acquireMajor);
    *cred = std::malloc(1);
    ++g_control.liveCreds;
    if (timeRec != nullptr) *timeRec = 3600;
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_release_cred(OM_uint32* minor, void** cred) {
    if (*cred != nullptr) {
        std::free(*cred);
        *cred = nullptr;
        --g_control.liveCreds;
    }
    return ok(minor);
}

#ifndef FAKEGSS_WITHOUT_INIT_SEC_CONTEXT
FAKEGSS_EXPORT OM_uint32 gss_init_sec_context(OM_uint32* minor, void*, void** ctx, void* target,
                                              OidDesc*, OM_uint32 reqFlags, OM_uint32 timeReq,
                                              void*, BufferDesc* input, void**, BufferDesc* output,
                                              OM_uint32* retFlags, OM_uint32* timeRec) {
    ++g_control.initCalls;
    g_control.lastReqFlags = reqFlags;
    g_control.lastInitTimeReq = timeReq;
    g_control.lastInitHadTarget = target != nullptr;
    const size_t nIn = input != nullptr ? input->length : 0;
    g_control.lastInitInputLength = nIn;
    copyText(g_control.lastInitInput, sizeof g_control.lastInitInput,
             input != nullptr ? input->value : nullptr, nIn);
    if (retFlags != nullptr) *retFlags = reqFlags;
    if (timeRec != nullptr) *timeRec = 0;
    if (g_control.initMajor != 0) {
        // A failing first call may leave a context behind, as real libraries do.
        if (*ctx == nullptr) {
            *ctx = std::malloc(1);
            ++g_control.liveContexts;
        }
        return failed(minor, g_control.initMajor);
    }
    if (*ctx == nullptr) {
        if (nIn != 0) return failed(minor, DEFECTIVE_TOKEN);
        *ctx = std::malloc(1);
        ++g_control.liveContexts;
        if (!g_control.firstInitNoOutput) fill(output, AP_REQ, sizeof AP_REQ - 1);
        return ok(minor, g_control.initCompletesAtOnce ? COMPLETE : CONTINUE_NEEDED);
    }
    if (nIn != sizeof AP_REP - 1 || std::memcmp(input->value, AP_REP, nIn) != 0) {
        return failed(minor, DEFECTIVE_TOKEN);
    }
    if (g_control.laterInitOutput) fill(output, "MORE", 4);
    return ok(minor);
}
#endif

FAKEGSS_EXPORT OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** ctx, BufferDesc*) {
    if (*ctx != nullptr) {
        std::free(*ctx);
        *ctx = nullptr;
        --g_control.liveContexts;
    }
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_wrap(OM_uint32* minor, void* ctx, int confReq, OM_uint32,
                                  BufferDesc* input, int* confState, BufferDesc* output) {
    ++g_control.wrapCalls;
    if (g_control.wrapMajor != 0) return failed(minor, g_control.wrapMajor);
    if (ctx == nullptr) return failed(minor, 8u << 16);
    const int nConf = confReq != 0 && !g_control.wrapWithoutConf ? 1 : 0;
    const size_t n = input->length;
    char* p = static_cast<char*>(std::malloc(n + 3));
    p[0] = 'F';
    p[1] = 'W';
    p[2] = static_cast<char>('0' + nConf);
    if (n != 0) std::memcpy(p + 3, input->value, n);
    output->length = n + 3;
    output->value = p;
    ++g_control.liveBuffers;
    if (confState != nullptr) *confState = nConf;
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_unwrap(OM_uint32* minor, void* ctx, BufferDesc* input,
                                    BufferDesc* output, int* confState, OM_uint32* qopState) {
    ++g_control.unwrapCalls;
    g_control.lastUnwrapAskedQop = qopState != nullptr;
    if (g_control.unwrapMajor != 0) return failed(minor, g_control.unwrapMajor);
    if (ctx == nullptr) return failed(minor, 8u << 16);
    const auto* p = static_cast<const char*>(input->value);
    if (input->length < 3 || p[0] != 'F' || p[1] != 'W') return failed(minor, DEFECTIVE_TOKEN);
    fill(output, p + 3, input->length - 3);
    if (confState != nullptr) *confState = p[2] == '1';
    return ok(minor);
}

FAKEGSS_EXPORT OM_uint32 gss_release_buffer(OM_uint32* minor, BufferDesc* buffer) {
    if (buffer != nullptr && buffer->value != nullptr) {
        std::free(buffer->value);
        buffer->value = nullptr;
        buffer->length = 0;
        --g_control.liveBuffers;
    }
    return ok(minor);
}
