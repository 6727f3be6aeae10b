// The switches and the record of the fake GSS-API library (FakeGssApi.cpp),
// shared with the tests that load it.
#pragma once

#include <cstddef>
#include <cstdint>

// Everything a test sets or reads. Zeros: every call succeeds.
struct FakeGssControl {
    // A major status other than 0 makes the step fail with it and failMinor.
    uint32_t importMajor, acquireMajor, initMajor, wrapMajor, unwrapMajor;
    uint32_t failMinor;
    // The minor status of every successful call.
    uint32_t okMinor;
    // The first init call completes at once (no server answer needed).
    int initCompletesAtOnce;
    // A later init call still produces an output token.
    int laterInitOutput;
    // The first init call produces no output token.
    int firstInitNoOutput;
    // gss_wrap reports no confidentiality.
    int wrapWithoutConf;
    // Seen: the last imported name, name type length, acquire's mechanism
    // count and lifetime, init's flags, time and input, calls per function.
    char lastName[256];
    uint32_t lastNameTypeLength;
    size_t lastMechCount;
    uint32_t lastTimeReq;
    uint32_t lastReqFlags;
    uint32_t lastInitTimeReq;
    int lastInitHadTarget;
    int lastAcquireHadName;
    char lastInitInput[256];
    size_t lastInitInputLength;
    int lastUnwrapAskedQop;
    int initCalls, wrapCalls, unwrapCalls, acquireCalls, importCalls;
    // Live objects: names, credentials, contexts, library buffers.
    int liveNames, liveCreds, liveContexts, liveBuffers;
};

// The library's entry point for tests: dlsym(handle, "fakegss_control").
using FakeGssControlFn = FakeGssControl* (*)();
