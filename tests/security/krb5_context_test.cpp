// The KRB5 context against a fake GSS-API library, for what a real KDC
// cannot produce: a missing library or entry point, failing library steps,
// defective server tokens, a confirmation in place of the server's answer.
// The library is loaded once per process, so each scenario runs in a
// process of its own (a death test that must exit with 0).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeGssControl.h"
#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"
#include "security/facade/QvgssMechTables.h"
#include "security/mech/Gssp2Gss.h"
#include "security/qvat/QvatTokenHeader.h"
#include "support/LibraryLoaded.h"

namespace norvex {
namespace {

using testing::CapturingLogger;
using testing::fromHex;
using testing::libraryLoaded;
using testing::toHex;
using Bytes = std::vector<uint8_t>;

// Runs fn in a new process with QVGSS_KRB5_KRB5LIB set to pszLibrary (unset
// for nullptr) and, when sLibraryPath is given, the loader's library path
// starting with that folder; the process fails when any expectation in fn
// failed.
void inOwnProcess(const char* pszLibrary, const std::function<void()>& fn,
                  const std::string& sLibraryPath = "") {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The loader reads its path when the process starts: the new process
    // gets it from this one's environment.
    const char* pszOld = std::getenv("LD_LIBRARY_PATH");
    const std::optional<std::string> sOld =
        pszOld != nullptr ? std::optional<std::string>(pszOld) : std::nullopt;
    if (!sLibraryPath.empty()) {
        ::setenv("LD_LIBRARY_PATH", (sOld ? sLibraryPath + ":" + *sOld : sLibraryPath).c_str(), 1);
    }
    EXPECT_EXIT(
        {
            if (pszLibrary != nullptr) {
                ::setenv("QVGSS_KRB5_KRB5LIB", pszLibrary, 1);
            } else {
                ::unsetenv("QVGSS_KRB5_KRB5LIB");
            }
            fn();
            std::fflush(stdout);
            // The new process ran the test from its start and so made a
            // folder of its own, which its loader never read and which no
            // destructor removes after _Exit.
            if (!sLibraryPath.empty()) std::filesystem::remove_all(sLibraryPath);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    if (sOld) {
        ::setenv("LD_LIBRARY_PATH", sOld->c_str(), 1);
    } else {
        ::unsetenv("LD_LIBRARY_PATH");
    }
}

// A folder in which the system library's run-time name is pszLibrary, for
// the loader's path; removed with the object.
struct runTimeNameFolder {
    std::string sDir;
    explicit runTimeNameFolder(const char* pszLibrary) {
        std::string sTemplate = ::testing::TempDir() + "fakegss_XXXXXX";
        if (::mkdtemp(sTemplate.data()) == nullptr) return;
        sDir = sTemplate;
        std::filesystem::create_symlink(pszLibrary, sDir + "/libgssapi_krb5.so.2");
    }
    ~runTimeNameFolder() {
        if (!sDir.empty()) std::filesystem::remove_all(sDir);
    }
};

// The fake library's switches and record, from the copy the driver loaded.
FakeGssControl& control() {
    void* h = dlopen(NORVEX_FAKEGSS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr);
    auto fn = reinterpret_cast<FakeGssControlFn>(dlsym(h, "fakegss_control"));
    EXPECT_NE(fn, nullptr);
    static FakeGssControl s_none{};
    return fn != nullptr ? *fn() : s_none;
}

std::string firstLine(const Error& err) { return err.text().substr(0, err.text().find('\n')); }

std::string statusText(uint32_t uMajor, uint32_t uMinor) {
    return formatQvgssStatusErrOnly(QvgssStatus{uMajor, uMinor, Error()});
}

// A header from the server (1) or the client (0).
Bytes header(uint8_t uType, uint8_t uVar, uint32_t uLength, uint32_t uCaps, uint8_t uSide = 1) {
    Bytes h{2, uType, uVar, uSide, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    h[4] = uint8_t(uLength >> 24);
    h[5] = uint8_t(uLength >> 16);
    h[6] = uint8_t(uLength >> 8);
    h[7] = uint8_t(uLength);
    h[9] = uint8_t(uCaps >> 24);
    h[10] = uint8_t(uCaps >> 16);
    h[11] = uint8_t(uCaps >> 8);
    h[12] = uint8_t(uCaps);
    return h;
}

Bytes serverReply(uint8_t uVar, uint32_t uCaps, std::string_view sBody = "FAKE-AP-REP") {
    Bytes out = header(1, uVar, uint32_t(sBody.size()), uCaps);
    out.insert(out.end(), sBody.begin(), sBody.end());
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One context, configured and with a credential, driven step by step.
struct Driven {
    CapturingLogger log;
    gssSecContext ctx{log};
    uint32_t uFlags = 0, uTime = 0;
    bool bTrailer = false;
    Bytes out;

    QvgssStatus acquire(std::string_view sName) {
        EXPECT_EQ(ctx.gsspConfigure().Major, GSS_S_COMPLETE);
        return ctx.gsspAcquireCred("KRB5", 1, sName, uTime);
    }
    QvgssStatus step(const Bytes& in) {
        return ctx.gsspInitSecContext("NORVEX/dbhost", in, uFlags, uTime, bTrailer, out);
    }
};

TEST(Krb5Library, LogsOnWithLogonDataAndReleasesEverything) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        Driven d;
        EXPECT_FALSE(libraryLoaded(NORVEX_FAKEGSS_LIBRARY));
        ASSERT_EQ(d.acquire("alice@example.com@@S3cret\\@x user=bob profile=\"p 1\"").Major, 0u);
        EXPECT_TRUE(libraryLoaded(NORVEX_FAKEGSS_LIBRARY));
        FakeGssControl& c = control();
        // The principal: user "@" upper-cased domain under the principal name type.
        EXPECT_STREQ(c.lastName, "alice@EXAMPLE.COM");
        EXPECT_EQ(c.lastNameTypeLength, 10u);
        EXPECT_EQ(c.lastMechCount, 1u);
        EXPECT_EQ(c.lastTimeReq, 0u);
        EXPECT_EQ(d.uTime, 3600u);
        EXPECT_EQ(d.ctx.extraLogdata, "profile=p 1 user=bob ");
        // The password is masked, and so are the property values.
        const std::string sLog = d.log.all();
        EXPECT_NE(sLog.find("gssIntAcquireCred: user: alice domain: example.com password: *** "
                            "mapExtra map[profile:*** user:***]"),
                  std::string::npos)
            << sLog;
        EXPECT_EQ(sLog.find("S3cret"), std::string::npos);

        // First token: header {1, 1, caps 2} and the library's token; the trailer follows.
        QvgssStatus st = d.step({});
        EXPECT_EQ(st.Major, GSS_S_CONTINUE_NEEDED);
        EXPECT_TRUE(d.bTrailer);
        EXPECT_EQ(toHex(d.out), toHex(fromHex("02010100 0000000B 03000000 02000000")) +
                                    toHex(text("FAKE-AP-REQ")));
        EXPECT_EQ(c.lastReqFlags, 0x3Fu);
        EXPECT_EQ(c.lastInitTimeReq, 0u);
        EXPECT_STREQ(c.lastName, "NORVEX/dbhost");
        EXPECT_EQ(c.lastInitInputLength, 0u);
        EXPECT_FALSE(d.ctx.gsspIsEstablished());

        // The server takes logon data: one token with two headers.
        st = d.step(serverReply(1, CAP_LOGDATA));
        EXPECT_EQ(st.Major, GSS_S_COMPLETE);
        EXPECT_EQ(st.Minor, GSSP2GSS_S_COMPLETE);
        EXPECT_FALSE(d.bTrailer);
        EXPECT_STREQ(c.lastInitInput, "FAKE-AP-REP");
        const std::string sWrapped = "FW1profile=p 1 user=bob ";
        const Bytes inner = header(3, 0xFF, uint32_t(sWrapped.size()), 0, 0);
        Bytes want = header(1, 5, uint32_t(inner.size() + sWrapped.size()), 0, 0);
        want.insert(want.end(), inner.begin(), inner.end());
        want.insert(want.end(), sWrapped.begin(), sWrapped.end());
        EXPECT_EQ(toHex(d.out), toHex(want));
        EXPECT_TRUE(d.ctx.gsspIsEstablished());
        // Established with no input: complete, nothing sent.
        st = d.step({});
        EXPECT_EQ(st.Major, GSS_S_COMPLETE);
        EXPECT_TRUE(d.out.empty());
        EXPECT_EQ(c.initCalls, 2);

        // Wrap and unwrap; the library is never asked for the QOP state.
        int64_t nConf = 0;
        uint32_t uQop = 9;
        Bytes wrapped, clear;
        ASSERT_EQ(d.ctx.gsspWrap(1, 77, text("request"), nConf, wrapped).Major, 0u);
        EXPECT_EQ(nConf, 1);
        EXPECT_EQ(toHex(Bytes(wrapped.begin(), wrapped.begin() + 16)),
                  toHex(fromHex("0203FF00 0000000A 03000000 00000000")));
        ASSERT_EQ(d.ctx.gsspUnwrap(wrapped, nConf, uQop, clear).Major, 0u);
        EXPECT_EQ(clear, text("request"));
        EXPECT_EQ(uQop, 0u);
        EXPECT_FALSE(c.lastUnwrapAskedQop);
        // Bytes beyond MsgLength go to the library with the rest; fewer fail.
        Bytes longer = wrapped;
        longer.push_back('!');
        ASSERT_EQ(d.ctx.gsspUnwrap(longer, nConf, uQop, clear).Major, 0u);
        EXPECT_EQ(clear, text("request!"));
        wrapped.pop_back();
        st = d.ctx.gsspUnwrap(wrapped, nConf, uQop, clear);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, 0u);

        EXPECT_EQ(d.ctx.gsspReleaseCred().Major, 0u);
        EXPECT_EQ(d.ctx.gsspDeleteContext().Major, 0u);
        EXPECT_EQ(c.liveCreds, 0);
        EXPECT_EQ(c.liveContexts, 0);
        EXPECT_EQ(c.liveNames, 0);
        EXPECT_EQ(c.liveBuffers, 0);
        // Released handles are not released again.
        EXPECT_EQ(d.ctx.gsspReleaseCred().Major, 0u);
        EXPECT_EQ(d.ctx.gsspDeleteContext().Major, 0u);
    });
}

TEST(Krb5Library, ServerWithoutLogonDataCapability) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        {
            // No extra logon data: the library's completion completes the context.
            Driven d;
            ASSERT_EQ(d.acquire("").Major, 0u);
            EXPECT_FALSE(control().lastAcquireHadName);
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            const QvgssStatus st = d.step(serverReply(1, 0));
            EXPECT_EQ(st.Major, GSS_S_COMPLETE);
            EXPECT_TRUE(d.out.empty());
            EXPECT_TRUE(d.ctx.gsspIsEstablished());
        }
        {
            // Logon data the server cannot take.
            Driven d;
            ASSERT_EQ(d.acquire("profile=p").Major, 0u);
            EXPECT_FALSE(control().lastAcquireHadName);
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            const QvgssStatus st = d.step(serverReply(1, 0));
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES);
            EXPECT_FALSE(d.ctx.gsspIsEstablished());
        }
        {
            // Capability without logon data: the wrap of zero bytes still goes.
            Driven d;
            ASSERT_EQ(d.acquire("bob").Major, 0u);
            EXPECT_STREQ(control().lastName, "bob");
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            ASSERT_EQ(d.step(serverReply(1, CAP_LOGDATA)).Major, GSS_S_COMPLETE);
            EXPECT_EQ(toHex(d.out), toHex(fromHex("02010500 00000013 03000000 00000000"
                                                  "0203FF00 00000003 03000000 00000000")) +
                                        toHex(text("FW1")));
        }
        EXPECT_EQ(control().liveBuffers, 0);
        EXPECT_EQ(control().liveNames, 0);
        // The destructor gave back what was not released.
        EXPECT_EQ(control().liveContexts, 0);
        EXPECT_EQ(control().liveCreds, 0);
    });
}

TEST(Krb5Library, ConfirmationInPlaceOfTheServerAnswer) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        Driven d;
        ASSERT_EQ(d.acquire("").Major, 0u);
        ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
        const QvgssStatus st = d.step(header(1, CONFMSG, 0, 0));
        EXPECT_EQ(st.Major, GSS_S_COMPLETE);
        EXPECT_EQ(st.Minor, GSSP2GSS_S_COMPLETE);
        EXPECT_TRUE(d.out.empty());
        EXPECT_TRUE(d.ctx.gsspIsEstablished());
        EXPECT_EQ(control().initCalls, 1);
        EXPECT_NE(d.log.all().find("mutual authentication was not verified"), std::string::npos);
        // In state 4 a token with input runs the library again.
        const QvgssStatus st2 = d.step(header(1, CONFMSG, 0, 0));
        EXPECT_EQ(st2.Major, GSS_S_FAILURE);
        EXPECT_EQ(control().initCalls, 2);
    });
}

TEST(Krb5Library, DefectiveServerTokens) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        struct Case {
            const char* pszName;
            Bytes in;
            uint32_t uMajor, uMinor;
        };
        const Case cases[] = {
            {"empty", {}, GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN},
            {"15 bytes", fromHex("02010101 00000000 03000000 020000"), GSS_S_FAILURE,
             GSSP2GSS_ERR_INVALID_INPUT},
            {"version 1", fromHex("01010100 00000000 03000000 02000000"), GSS_S_FAILURE,
             GSSP2GSS_ERR_NOT_SUPPORTED_VERSION},
            // The library refuses a token it cannot read: its own minor.
            {"library refuses", serverReply(1, 2, "garbage"), GSS_S_FAILURE, 0x1234},
        };
        control().failMinor = 0x1234;
        for (const Case& c : cases) {
            Driven d;
            ASSERT_EQ(d.acquire("").Major, 0u);
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            const QvgssStatus st = d.step(c.in);
            EXPECT_EQ(st.Major, c.uMajor) << c.pszName;
            EXPECT_EQ(st.Minor, c.uMinor) << c.pszName;
            ASSERT_TRUE(st.Err) << c.pszName;
            EXPECT_EQ(firstLine(st.Err), statusText(c.uMajor, c.uMinor)) << c.pszName;
            EXPECT_FALSE(d.bTrailer) << c.pszName;
            EXPECT_TRUE(d.out.empty()) << c.pszName;
        }
        {
            // A later library token where logon data must follow.
            control().laterInitOutput = 1;
            Driven d;
            ASSERT_EQ(d.acquire("").Major, 0u);
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            const QvgssStatus st = d.step(serverReply(1, CAP_LOGDATA));
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_NE(d.log.all().find("gssIntInitSecContext output token should be zero length!"),
                      std::string::npos);
            // Without the capability the token goes as a later context token.
            Driven d2;
            ASSERT_EQ(d2.acquire("").Major, 0u);
            ASSERT_EQ(d2.step({}).Major, GSS_S_CONTINUE_NEEDED);
            ASSERT_EQ(d2.step(serverReply(1, 0)).Major, GSS_S_COMPLETE);
            EXPECT_EQ(toHex(d2.out),
                      toHex(fromHex("02010200 00000004 03000000 00000000")) + toHex(text("MORE")));
        }
    });
}

TEST(Krb5Library, EachFailingLibraryStep) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        FakeGssControl& c = control();
        c.failMinor = 0x96C73A07;
        struct Case {
            const char* pszName;
            uint32_t FakeGssControl::*pSwitch;
            uint32_t uMajor, uMinor;  // what the context reports
        };
        const Case cases[] = {
            {"import", &FakeGssControl::importMajor, GSS_S_FAILURE, GSSP2GSS_ERR_CANT_INQUIRE_CRED},
            {"acquire", &FakeGssControl::acquireMajor, GSS_S_FAILURE,
             GSSP2GSS_ERR_CANT_INQUIRE_CRED},
        };
        for (const Case& k : cases) {
            c.*k.pSwitch = GSS_S_NO_CRED;
            Driven d;
            const QvgssStatus st = d.acquire("alice");
            c.*k.pSwitch = 0;
            EXPECT_EQ(st.Major, k.uMajor) << k.pszName;
            EXPECT_EQ(st.Minor, k.uMinor) << k.pszName;
            ASSERT_TRUE(st.Err) << k.pszName;
            EXPECT_EQ(firstLine(st.Err), statusText(k.uMajor, k.uMinor));
            // Caused by the library's own status.
            EXPECT_NE(st.Err.text().find("Caused by " + statusText(GSS_S_NO_CRED, 0x96C73A07)),
                      std::string::npos)
                << st.Err.text();
        }
        {
            // The target name does not import; then the library step fails.
            Driven d;
            ASSERT_EQ(d.acquire("").Major, 0u);
            c.importMajor = GSS_S_BAD_NAME;
            QvgssStatus st = d.step({});
            c.importMajor = 0;
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, 0x96C73A07u);
            EXPECT_TRUE(d.bTrailer);
            // The failed first call left its context: the next call is a later one.
            st = d.step({});
            EXPECT_EQ(st.Major, GSS_S_DEFECTIVE_TOKEN);
            EXPECT_FALSE(d.bTrailer);
        }
        {
            Driven d;
            ASSERT_EQ(d.acquire("").Major, 0u);
            c.initMajor = GSS_S_FAILURE;
            const QvgssStatus st = d.step({});
            c.initMajor = 0;
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, 0x96C73A07u);
            EXPECT_NE(d.log.all().find("gssIntInitSecContext returned an error: Major=0xd0000 "
                                       "Minor=0x96c73a07"),
                      std::string::npos);
        }
        {
            // Wrap and unwrap pass the library's status on; a failed wrap
            // stops the logon-data token.
            Driven d;
            ASSERT_EQ(d.acquire("user=bob").Major, 0u);
            ASSERT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
            c.wrapMajor = GSS_S_CONTEXT_EXPIRED;
            QvgssStatus st = d.step(serverReply(1, CAP_LOGDATA));
            EXPECT_EQ(st.Major, GSS_S_CONTEXT_EXPIRED);
            EXPECT_EQ(st.Minor, 0x96C73A07u);
            EXPECT_FALSE(d.ctx.gsspIsEstablished());
            int64_t nConf = 5;
            uint32_t uQop = 0;
            Bytes out;
            st = d.ctx.gsspWrap(1, 0, text("x"), nConf, out);
            c.wrapMajor = 0;
            EXPECT_EQ(st.Major, GSS_S_CONTEXT_EXPIRED);
            EXPECT_TRUE(out.empty());
            EXPECT_NE(d.log.all().find("KRB5 gssIntWrap failed"), std::string::npos);
            c.unwrapMajor = GSS_S_BAD_MIC;
            st = d.ctx.gsspUnwrap(serverReply(3, 0, "FW1x"), nConf, uQop, out);
            c.unwrapMajor = 0;
            EXPECT_EQ(st.Major, GSS_S_BAD_MIC);
            EXPECT_EQ(st.Minor, 0x96C73A07u);
        }
        {
            // Before any credential: the library step refuses, after the context was made.
            CapturingLogger log;
            gssSecContext ctx(log);
            ASSERT_EQ(ctx.gsspConfigure().Major, 0u);
            uint32_t uFlags = 0, uTime = 0;
            bool bTrailer = false;
            Bytes out;
            const QvgssStatus st =
                ctx.gsspInitSecContext("NORVEX/h", {}, uFlags, uTime, bTrailer, out);
            EXPECT_EQ(st.Major, GSS_S_FAILURE);
            EXPECT_EQ(st.Minor, GSSP2GSS_ERR_INVALID_INPUT);
            EXPECT_TRUE(ctx.gssCtx);
        }
        EXPECT_EQ(c.liveBuffers, 0);
        EXPECT_EQ(c.liveNames, 0);
        EXPECT_EQ(c.liveContexts, 0);
        EXPECT_EQ(c.liveCreds, 0);
    });
}

// Without QVGSS_KRB5_KRB5LIB and without the platform's path (as on Debian
// and Ubuntu), the library is found by its run-time name; so it is when
// QVGSS_KRB5_KRB5LIB names a library that lacks an entry point the binding
// calls, which does not count as loaded.
TEST(Krb5Library, FoundByItsRunTimeName) {
    const runTimeNameFolder dir(NORVEX_FAKEGSS_LIBRARY);
    ASSERT_FALSE(dir.sDir.empty());
    for (const char* pszLibrary : {static_cast<const char*>(nullptr),
                                   static_cast<const char*>(NORVEX_FAKEGSS_NOINIT_LIBRARY)}) {
        SCOPED_TRACE(pszLibrary ? pszLibrary : "unset");
        inOwnProcess(
            pszLibrary,
            [] {
                Driven d;
                ASSERT_EQ(d.acquire("alice").Major, 0u);
                EXPECT_TRUE(libraryLoaded("libgssapi_krb5.so.2"));
                EXPECT_EQ(d.step({}).Major, GSS_S_CONTINUE_NEEDED);
                EXPECT_EQ(control().initCalls, 1);
            },
            dir.sDir);
    }
}

// When no name gives a library with every entry point (the process itself
// has none), configure fails with the names tried and why each did not
// serve, and the next configure tries again.
TEST(Krb5Library, NoUsableLibrary) {
    const runTimeNameFolder dir(NORVEX_FAKEGSS_NOINIT_LIBRARY);
    ASSERT_FALSE(dir.sDir.empty());
    inOwnProcess(
        "/nonexistent/libgssapi_krb5.so",
        [] {
            CapturingLogger log;
            norvexssoSecurity sec(log);
            sec.commonMechs = {"KRB5"};
            ASSERT_EQ(sec.GssSetUserMechInfo("krb5", "").Major, 0u);
            uint32_t uMax = 0;
            const QvgssStatus st = sec.GssInit("dbhost", "", "", uMax);
            EXPECT_EQ(st.Minor, QVGSS_ERR_DISABLE_MECH);
            ASSERT_TRUE(st.Err);
            const std::string sText = st.Err.text();
            for (const char* psz :
                 {"ConfigureWarning: gssp2gss: MIT KRB5 Library dlopen failed (tried "
                  "/nonexistent/libgssapi_krb5.so: /nonexistent/libgssapi_krb5.so: cannot open "
                  "shared object file",
                  "; /usr/lib64/libgssapi_krb5.so: ",
                  "; libgssapi_krb5.so.2: lacks gss_init_sec_context; the process itself: lacks "
                  "gss_acquire_cred)"}) {
                EXPECT_NE(sText.find(psz), std::string::npos) << psz << "\n" << sText;
            }
            // The library without every entry point went back.
            EXPECT_FALSE(libraryLoaded("libgssapi_krb5.so.2"));
            gssSecContext again(log);
            EXPECT_EQ(again.gsspConfigure().Minor, QVGSS_ERR_DISABLE_MECH);
            EXPECT_FALSE(libraryLoaded("libgssapi_krb5.so.2"));
        },
        dir.sDir);
}

// Threads that configure at once, each loading the library outside the
// configure lock, all find it configured; one load is put in use, and its
// entry points serve every thread's credential.
TEST(Krb5Library, ThreadsConfiguringAtOnceAllUseOneLoad) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        constexpr int THREADS = 8;
        std::vector<std::unique_ptr<Driven>> a;
        for (int i = 0; i < THREADS; ++i) a.push_back(std::make_unique<Driven>());
        std::atomic<int> nWaiting{THREADS};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                // Started together, as near as threads start.
                nWaiting.fetch_sub(1);
                while (nWaiting.load() > 0) std::this_thread::yield();
                EXPECT_EQ(a[size_t(i)]->ctx.gsspConfigure().Major, GSS_S_COMPLETE);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(libraryLoaded(NORVEX_FAKEGSS_LIBRARY));
        for (auto& d : a) EXPECT_EQ(d->acquire("alice").Major, 0u);
        EXPECT_EQ(control().acquireCalls, THREADS);
    });
}

// A second GssInit releases the context the first one set up.
TEST(Krb5Library, GssInitReleasesTheContextItReplaces) {
    inOwnProcess(NORVEX_FAKEGSS_LIBRARY, [] {
        CapturingLogger log;
        norvexssoSecurity sec(log);
        sec.commonMechs = {"KRB5"};
        ASSERT_EQ(sec.GssSetUserMechInfo("KRB5", "").Major, 0u);
        uint32_t uMax = 0;
        ASSERT_EQ(sec.GssInit("dbhost", "", "", uMax).Major, 0u);
        EXPECT_EQ(sec.targetName, "NORVEX/dbhost");
        Bytes out;
        ASSERT_EQ(sec.GssCall({}, out).Major, GSS_S_CONTINUE_NEEDED);
        // The mechanism trailer follows the first token: the Kerberos OID, then
        // no legacy QOP, the count 0, the trailer length 17 and version 1.
        EXPECT_EQ(toHex(Bytes(out.end() - 17, out.end())),
                  toHex(fromHex("06092A864886F712010202 00 00000011 01")));
        FakeGssControl& c = control();
        EXPECT_EQ(c.liveContexts, 1);
        EXPECT_EQ(c.liveCreds, 1);
        ASSERT_EQ(sec.GssInit("dbhost", "", "", uMax).Major, 0u);
        EXPECT_EQ(c.liveContexts, 0);
        EXPECT_EQ(c.liveCreds, 1);
        EXPECT_EQ(sec.GssTerm().Major, 0u);
        EXPECT_EQ(c.liveCreds, 0);
    });
}

}  // namespace
}  // namespace norvex
