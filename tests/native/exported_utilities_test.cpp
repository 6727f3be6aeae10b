// The exported functions that need no connection, called through the shared
// library as a wrapper calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "native/JsonObjects.h"
#include "norvexsql.h"
#include "support/CaptureStdout.h"

using namespace norvex;

namespace {

// The library's functions by name, from the shared library itself.
class Library {
  public:
    // No dlclose matches this open: RTLD_NODELETE keeps the library mapped until the process ends,
    // so a function address from fn stays valid. A failed load leaves m_h null, which ok()
    // reports.
    Library() : m_h(::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
    template <class F>
    F* fn(const char* sName) const {
        // F is a function type, so the result is a plain function pointer. It is null when the
        // load failed or the name is not exported, and LIBFN dereferences it unchecked.
        return m_h ? reinterpret_cast<F*>(::dlsym(m_h, sName)) : nullptr;
    }
    bool ok() const { return m_h != nullptr; }

  private:
    void* m_h;
};

// Loaded at the first call and shared by the tests after it; a function-local static is
// initialised once, even with several threads.
const Library& lib() {
    static const Library s;
    return s;
}

// The signature comes from the header's declaration, so arguments are checked at compile time,
// while the address is looked up by name at run time.
#define LIBFN(name) (*lib().fn<decltype(::name)>(#name))

// The text is copied before the library frees it. Null gives "" as an empty text does, so callers
// test the pointer itself to tell whether there was an error.
std::string takeText(char* pc) {
    std::string s = pc ? pc : "";
    LIBFN(goFreePointer)(0, pc);
    return s;
}

}  // namespace

TEST(ExportedUtilities, CombineJSONMergesWithSortedKeys) {
    ASSERT_TRUE(lib().ok()) << ::dlerror();
    struct Case {
        const char *a, *b, *want;
    } cases[] = {
        {R"({"user":"a","log":"1"})", R"({"log":"3","host":"h"})",
         R"({"host":"h","log":"3","user":"a"})"},
        {"{}", "{}", "{}"},
        {R"({"x":"<&>"})", R"({"n":1.5,"m":[1,{"b":true,"a":null}],"big":1e21,"small":1e-7})",
         R"({"big":1e+21,"m":[1,{"a":null,"b":true}],"n":1.5,"small":1e-7,"x":"\u003c\u0026\u003e"})"},
        {R"({"k":"first","k":"second"})", "{}", R"({"k":"second"})"},
    };
    for (const Case& c : cases) {
        char* pcError = nullptr;
        char* pcCombined = nullptr;
        LIBFN(goCombineJSON)(const_cast<char*>(c.a), const_cast<char*>(c.b), &pcError, &pcCombined);
        // The streamed takeText is evaluated only when the check fails, so it never frees a text
        // that a later line still uses.
        EXPECT_EQ(pcError, nullptr) << takeText(pcError);
        EXPECT_EQ(takeText(pcCombined), c.want);
    }
}

TEST(ExportedUtilities, CombineJSONRefusesWhatIsNotAnObject) {
    // In order: an array, a bare string, an escape JSON does not know (\q) inside a password,
    // empty input and a truncated object.
    for (const char* sBad : {"[1]", "\"text\"", "{\"password\":\"se\\qcret\"}", "", "{\"a\":"}) {
        char* pcError = nullptr;
        char* pcCombined = reinterpret_cast<char*>(0x1);  // must stay untouched
        LIBFN(goCombineJSON)
        (const_cast<char*>(sBad), const_cast<char*>("{}"), &pcError, &pcCombined);
        ASSERT_NE(pcError, nullptr) << sBad;
        const std::string sError = takeText(pcError);
        // The error must not quote the input: "cret" is what follows the bad escape in the
        // password.
        EXPECT_EQ(sError.find("cret"), std::string::npos) << sError;
        EXPECT_EQ(pcCombined, reinterpret_cast<char*>(0x1));
    }
}

TEST(ExportedUtilities, RgoReturnsTextsAsCountAndAddress) {
    char* a = const_cast<char*>(R"({"b":"2"})");
    char* b = const_cast<char*>(R"({"a":"1"})");
    // Start values that success never gives, so the zeros checked below prove that the call wrote
    // them.
    int nError = -1, nCombined = -1;
    unsigned long long uError = 99, uCombined = 0;
    LIBFN(rgoCombineJSON)(&a, &b, &nError, &uError, &nCombined, &uCombined);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(uError, 0u);
    const std::string sWant = R"({"a":"1","b":"2"})";
    // The count includes the closing zero: 17 characters give 18.
    ASSERT_EQ(nCombined, int(sWant.size() + 1));
    // Filled with 'x' so that the closing zero can only come from the library's copy.
    std::string sDest(size_t(nCombined), 'x');
    void* pDest = sDest.data();
    LIBFN(rgoFreeCharPointer)(nullptr, &nCombined, &uCombined, &pDest);
    EXPECT_EQ(sDest, sWant + std::string(1, '\0'));

    char* bad = const_cast<char*>("nope");
    // The outputs still hold the first call's count and freed address. A failure here must reset
    // them to 0, whereas goCombineJSON leaves its result untouched.
    LIBFN(rgoCombineJSON)(&bad, &b, &nError, &uError, &nCombined, &uCombined);
    ASSERT_GT(nError, 1);
    EXPECT_EQ(nCombined, 0);
    EXPECT_EQ(uCombined, 0u);
    std::string sErr(size_t(nError), '\0');
    void* pErr = sErr.data();
    LIBFN(rgoFreeCharPointer)(nullptr, &nError, &uError, &pErr);
    EXPECT_EQ(sErr.back(), '\0');
    // No zero stands inside the text, so the count and the C string's length agree.
    EXPECT_EQ(std::strlen(sErr.c_str()) + 1, size_t(nError));
}

TEST(ExportedUtilities, ParseParamsGivesTheLogMaskAndImmediateFlag) {
    char* pcError = nullptr;
    unsigned long long uLog = 77;
    LIBFN(goParseParams)
    (const_cast<char*>(R"({"host":"h","log":"6","logmech":"NONE"})"), &pcError, &uLog);
    EXPECT_EQ(pcError, nullptr) << takeText(pcError);
    EXPECT_EQ(uLog, 6u);
    uLog = 77;
    LIBFN(jsgoParseParams)(const_cast<char*>(R"({"nonsense":"1"})"), &pcError, &uLog);
    ASSERT_NE(pcError, nullptr);
    EXPECT_NE(takeText(pcError).find("unknown connection parameter"), std::string::npos);
    EXPECT_EQ(uLog, 77u);  // untouched on failure

    char* p = const_cast<char*>(R"({"host":"h","immediate":"false","log":"1"})");
    int nError = -1, nImmediate = -1;
    unsigned long long uError = 5;
    LIBFN(rgoParseParams)(&p, &nError, &uError, &uLog, &nImmediate);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(uError, 0u);
    EXPECT_EQ(uLog, 1u);
    EXPECT_EQ(nImmediate, 0);
    p = const_cast<char*>(R"({"host":"h","immediate":"true"})");
    LIBFN(rgoParseParams)(&p, &nError, &uError, &uLog, &nImmediate);
    EXPECT_EQ(nImmediate, 1);
}

TEST(ExportedUtilities, RandomBytesAndFreeing) {
    char* pcError = nullptr;
    void* pRandom = nullptr;
    LIBFN(goGetRandomBytes)(0, 0, &pcError, &pRandom);
    EXPECT_EQ(pcError, nullptr);
    EXPECT_NE(pRandom, nullptr);  // zero bytes, still a freeable address
    LIBFN(goFreePointer)(0, pRandom);

    unsigned char aby[64] = {};
    LIBFN(goGetRandomBytes)(0, 64, &pcError, &pRandom);
    ASSERT_NE(pRandom, nullptr);
    std::memcpy(aby, pRandom, 64);
    // A block from a go function may be released through the jsgo one.
    LIBFN(jsgoFreePointer)(0, pRandom);
    int nZero = 0;
    for (unsigned char b : aby) nZero += b == 0;
    // About 64/256 = 0.25 zero bytes are expected, so 16 is out of reach by chance, while a block
    // left all zero would count 64.
    EXPECT_LT(nZero, 16);

    pRandom = reinterpret_cast<void*>(0x1);
    LIBFN(goGetRandomBytes)(0, -1, &pcError, &pRandom);
    ASSERT_NE(pcError, nullptr);
    EXPECT_NE(takeText(pcError).find("negative"), std::string::npos);
    EXPECT_EQ(pRandom, reinterpret_cast<void*>(0x1));

    unsigned long long uLog = 0;
    int nCount = 16, nError = -1;
    unsigned long long uError = 1;
    void* pBlock = nullptr;
    LIBFN(rgoGetRandomBytes)(&uLog, &nCount, &nError, &uError, &pBlock);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(uError, 0u);
    unsigned char dest[16];
    // The address travels as a number, itself passed by pointer. The destination is passed
    // directly, not through a pointer to it as in rgoFreeCharPointer, and must hold nCount bytes.
    unsigned long long uPtr = reinterpret_cast<uintptr_t>(pBlock);
    LIBFN(rgoFreeRawPointer)(&uLog, &nCount, &uPtr, dest);

    // NULL is accepted; jsgoFreePointer's lines stand around goFreePointer's.
    const std::string sOut = test::captureStdout([] {
        LIBFN(goFreePointer)(1, nullptr);
        LIBFN(jsgoFreePointer)(1, nullptr);
        LIBFN(goFreePointer)(0, nullptr);
    });
    EXPECT_NE(sOut.find("NATSIDE-TRACE"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("> enter jsgoFreePointer\n"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("< leave jsgoFreePointer\n"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("< leave goFreePointer p=0x0"), std::string::npos) << sOut;
    size_t nLines = 0;
    for (char c : sOut) nLines += c == '\n';
    // Two lines from goFreePointer, four from jsgoFreePointer with the inner call's two, and none
    // from the call with log mask 0: 6.
    EXPECT_EQ(nLines, 6u) << sOut;
}

TEST(JsonObjects, DefaultMembersStayOnlyWhereTheInputLacksThem) {
    const JsonMembers defaults = {{"norvex_values", "true"}};
    EXPECT_EQ(*addDefaultValuesToJSON(R"({"norvex_values":"false"})", defaults),
              R"({"norvex_values":"false"})");
    EXPECT_EQ(*addDefaultValuesToJSON("{}", defaults), R"({"norvex_values":"true"})");
    // Keys are compared with case, so "Norvex_Values" does not count as the default's key and both
    // members stay.
    EXPECT_EQ(*addDefaultValuesToJSON(R"({"Norvex_Values":"x"})", defaults),
              R"({"Norvex_Values":"x","norvex_values":"true"})");
    EXPECT_FALSE(addDefaultValuesToJSON("[]", defaults).ok());
}
