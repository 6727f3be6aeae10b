// A security facade for logon tests: a scripted token exchange. Each GssCall
// answers with the next scripted step (major status and output token) and
// records its input; every other call is recorded and succeeds unless told
// to fail. The shared Script outlives the facade, so a test reads it after
// the connection is gone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/facade/Norvexsso.h"

namespace norvex::testing {

struct LogonScript {
    struct Step {
        uint32_t uMajor = 0;  // 0 complete, 1 continue needed, other: failure
        std::vector<uint8_t> abyToken;
        bool bWithError = true;  // a failing status carries an error
    };
    std::vector<Step> aSteps;
    std::string sMechName = "QV2";
    bool bGenerateCredentials = false;
    // Fails this operation ("GssSetUserMechInfo", "GssInit", "GssTerm", ...)
    // with a status that carries no error.
    std::string sFailOperation;
    // Time GssCall takes (a slow key computation).
    std::chrono::milliseconds durCallDelay{0};

    // Recorded.
    std::vector<std::vector<uint8_t>> aabyInputs;
    std::string sMech, sLogData, sHost, sUser, sPassword;
    uint8_t uCharSet = 0;
    uint32_t uNegoLevel = 0xFFFFFFFF;
    int nMechParcels = 0;
    int nTerms = 0;
    int nInits = 0;
};

class FakeLogonSecurity : public Norvexsso {
  public:
    explicit FakeLogonSecurity(std::shared_ptr<LogonScript> script) : m_s(std::move(script)) {}

    std::string FormatAvailableMechs() override { return "QV2 LDAP"; }
    QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override {
        m_s->nMechParcels++;
        return {};
    }
    QvgssStatus GssCall(std::span<const uint8_t> in, std::vector<uint8_t>& out) override {
        m_s->aabyInputs.emplace_back(in.begin(), in.end());
        if (m_s->durCallDelay.count() > 0) std::this_thread::sleep_for(m_s->durCallDelay);
        const size_t i = m_s->aabyInputs.size() - 1;
        if (i >= m_s->aSteps.size()) return {0xD0000, 1, Error::fromText("script ran out")};
        const LogonScript::Step& step = m_s->aSteps[i];
        out = step.abyToken;
        if (step.uMajor > 1) {
            return {step.uMajor, 7, step.bWithError ? Error::fromText("token refused") : Error()};
        }
        return {step.uMajor, 0, Error()};
    }
    bool GssGenCredFromLogon() override { return m_s->bGenerateCredentials; }
    QvgssStatus GssGetActualMechName(std::string& mechName) override {
        mechName = m_s->sMechName;
        return status("GssGetActualMechName");
    }
    QvgssStatus GssInit(std::string_view host, std::string_view user, std::string_view password,
                        uint32_t& maxTokenSize) override {
        m_s->nInits++;
        m_s->sHost = host;
        m_s->sUser = user;
        m_s->sPassword = password;
        maxTokenSize = 0;
        return status("GssInit");
    }
    QvgssStatus GssSetGtwNegomechLevel(uint32_t level) override {
        m_s->uNegoLevel = level;
        return status("GssSetGtwNegomechLevel");
    }
    QvgssStatus GssSetMechCharSet(uint8_t code) override {
        m_s->uCharSet = code;
        return status("GssSetMechCharSet");
    }
    QvgssStatus GssSetUserMechInfo(std::string_view mech, std::string_view logData) override {
        m_s->sMech = mech;
        m_s->sLogData = logData;
        return status("GssSetUserMechInfo");
    }
    QvgssStatus GssTerm() override {
        m_s->nTerms++;
        return status("GssTerm");
    }
    QvgssStatus GssUnwrap(std::span<const uint8_t> in, int64_t& conf, uint32_t& qop,
                          std::vector<uint8_t>& out) override {
        conf = 0;
        qop = 0;
        out.assign(in.begin(), in.end());
        return {};
    }
    QvgssStatus GssWrap(int64_t, uint32_t, std::span<const uint8_t> in, int64_t& conf,
                        std::vector<uint8_t>& out) override {
        conf = 0;
        out.assign(in.begin(), in.end());
        return {};
    }

  private:
    QvgssStatus status(const std::string& sOperation) const {
        if (sOperation == m_s->sFailOperation) return {0xD0000, 0x4000000D, Error()};
        return {};
    }
    std::shared_ptr<LogonScript> m_s;
};

}  // namespace norvex::testing
