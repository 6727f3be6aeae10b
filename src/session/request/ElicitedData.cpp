// The server's requests for client data during a request: the bytes of a
// deferred LOB (elicit data) and the contents of a client file (elicit
// file), each streamed in chunks, one Elicit message per chunk.
//
// Every chunk's exchange runs under the request's context; a cancel or a
// passed deadline, whether between chunks or while the server is answering
// one, ends the transfer with the Abort in its UC form. A LOB is sent from
// the registry's own bytes and a file through one buffer of one chunk, so a
// long value is never copied whole.
#include "session/request/ElicitedData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ByteCursor.h"
#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/NetworkIO.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/NameTables.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"

namespace norvex {

namespace {

bool isBlank(char ch) { return std::strchr(" \t\r\n\f\v", ch) != nullptr && ch != '\0'; }

bool isWordByte(char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
           u >= 0x80 || ch == '_' || ch == '$' || ch == '#';
}

bool equalsIgnoringCase(std::string_view s, std::string_view sUpper) {
    return s.size() == sUpper.size() &&
           std::equal(s.begin(), s.end(), sUpper.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

// One token of a request text, as far as the search for EXTERNAL NAME
// clauses needs: blanks and comments are skipped by the caller.
struct sqlToken {
    enum class Kind { Word, String, Other } kind = Kind::Other;
    std::string_view sWord;  // Word
    std::string sValue;      // String: the literal's text, doubled quotes made single
};

// The token at s[u...] after blanks and comments, u moved past it; none at
// the end of the text (an unclosed literal or comment runs to the end).
std::optional<sqlToken> nextSqlToken(std::string_view s, size_t& u) {
    for (;;) {
        while (u < s.size() && isBlank(s[u])) ++u;
        if (u >= s.size()) return std::nullopt;
        if (s.compare(u, 2, "--") == 0) {
            u = s.find_first_of("\r\n", u);
            if (u == std::string_view::npos) u = s.size();
            continue;
        }
        if (s.compare(u, 2, "/*") == 0) {
            const size_t uEnd = s.find("*/", u + 2);
            u = uEnd == std::string_view::npos ? s.size() : uEnd + 2;
            continue;
        }
        break;
    }
    sqlToken t;
    const char ch = s[u];
    if (ch == '\'' || ch == '"') {
        // A doubled quote stands for one.
        for (++u; u < s.size(); ++u) {
            if (s[u] != ch) {
                t.sValue += s[u];
            } else if (u + 1 < s.size() && s[u + 1] == ch) {
                t.sValue += ch;
                ++u;
            } else {
                ++u;
                t.kind = ch == '\'' ? sqlToken::Kind::String : sqlToken::Kind::Other;
                return t;
            }
        }
        return std::nullopt;
    }
    if (isWordByte(ch)) {
        const size_t uStart = u;
        while (u < s.size() && isWordByte(s[u])) ++u;
        t.kind = sqlToken::Kind::Word;
        t.sWord = s.substr(uStart, u - uStart);
        return t;
    }
    ++u;
    return t;
}

// The client files of one EXTERNAL NAME text: parts separated by '!', where a
// client code (CS source, CI include, CO object) is followed by a name and
// the file.
void appendClientFiles(std::string_view sExternalName, std::vector<std::string>& asFiles) {
    std::vector<std::string_view> asParts;
    for (size_t u = 0;;) {
        const size_t v = sExternalName.find('!', u);
        asParts.push_back(sExternalName.substr(u, v == std::string_view::npos ? v : v - u));
        if (v == std::string_view::npos) break;
        u = v + 1;
    }
    for (size_t i = 0; i < asParts.size();) {
        const std::string_view sCode = asParts[i];
        const bool bClientCode = equalsIgnoringCase(sCode, "CS") ||
                                 equalsIgnoringCase(sCode, "CI") || equalsIgnoringCase(sCode, "CO");
        if (bClientCode && i + 2 < asParts.size()) {
            if (!asParts[i + 2].empty()) asFiles.emplace_back(asParts[i + 2]);
            i += 3;
        } else {
            ++i;
        }
    }
}

// The name with every symlink followed and taken against the working
// directory; none when the file cannot be found.
std::optional<std::string> resolvedPath(const std::string& sName) {
    if (sName.empty() || sName.find('\0') != std::string::npos) return std::nullopt;
    char* psz = ::realpath(sName.c_str(), nullptr);
    if (psz == nullptr) return std::nullopt;
    std::string s(psz);
    std::free(psz);
    return s;
}

uint32_t configLimit(const norvexConnection& con, uint32_t config::*pField) {
    return con.m_config ? (*con.m_config).*pField : 0;
}

// The open file of one elicit-file operation, closed on every way out.
class openFile {
  public:
    explicit openFile(int fd) : m_fd(fd) {}
    ~openFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    openFile(const openFile&) = delete;
    openFile& operator=(const openFile&) = delete;
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

Error osError(const char* sOp, const std::string& sName, int nErr) {
    return Error::fromText(Sprintf("%v %v: %v", sOp, sName, std::strerror(nErr)));
}

}  // namespace

std::vector<std::string> externalNameClientFiles(std::string_view sRequestText) {
    std::vector<std::string> asFiles;
    // The two words before the current token.
    std::string_view sWord2, sWord1;
    size_t u = 0;
    while (std::optional<sqlToken> t = nextSqlToken(sRequestText, u)) {
        if (t->kind == sqlToken::Kind::String && equalsIgnoringCase(sWord2, "EXTERNAL") &&
            equalsIgnoringCase(sWord1, "NAME")) {
            appendClientFiles(t->sValue, asFiles);
        }
        sWord2 = sWord1;
        sWord1 = t->kind == sqlToken::Kind::Word ? t->sWord : std::string_view();
    }
    return asFiles;
}

std::optional<std::string> namedClientFile(std::string_view sRequestText,
                                           const std::string& sFileName) {
    if (sFileName.empty()) return std::nullopt;
    const std::vector<std::string> asFiles = externalNameClientFiles(sRequestText);
    if (asFiles.empty()) return std::nullopt;
    const std::optional<std::string> sResolved = resolvedPath(sFileName);
    for (const std::string& sFile : asFiles) {
        // A name the request gives that does not exist is opened as given,
        // so that its failure is reported.
        if (sFile == sFileName) return sResolved.value_or(sFileName);
        if (sResolved && resolvedPath(sFile) == sResolved) return sResolved;
    }
    return std::nullopt;
}

uint64_t elicitChunkSize(uint64_t uLength, uint32_t uServerLimit) {
    if (uServerLimit <= ELICIT_CHUNK_OVERHEAD) return 0;
    return std::min<uint64_t>(uLength, uServerLimit - ELICIT_CHUNK_OVERHEAD);
}

std::optional<int32_t> parseElicitDataParcel(ByteView abyParcel) {
    Result<ByteView> abyBody = parcelBodyChecked(abyParcel);
    if (!abyBody || abyBody->size() < 4) return std::nullopt;
    return int32_t(getUint32BE(abyBody->data()));
}

std::optional<elicitFileRequest> parseElicitFileParcel(ByteView abyParcel) {
    Result<ByteView> abyBody = parcelBodyChecked(abyParcel);
    if (!abyBody) return std::nullopt;
    byteCursor cur(*abyBody);
    elicitFileRequest req;
    uint16_t uNameLength = 0;
    ByteView abyName;
    if (!cur.readU8(req.uLanguage) || !cur.readU8(req.uFileType) || !cur.readU8(req.uSupplied) ||
        !cur.skip(1) || !cur.readU16(uNameLength) || !cur.readBytes(uNameLength, abyName)) {
        return std::nullopt;
    }
    req.sFileName.assign(abyName.begin(), abyName.end());
    return req;
}

Result<std::vector<ByteView>> NorvexRows::sendElicitedChunk(const Context& ctx, ByteView abyBuffer,
                                                            ByteView abyElicitDataLength, bool bEOF,
                                                            std::vector<uint8_t>* pabyMessage) {
    norvexConnection& c = con();
    TraceScope scope(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter sendElicitedChunk %v len=%v eof=%v", String(), abyBuffer.size(),
                           bEOF);
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave sendElicitedChunk %v len=%v eof=%v", String(), abyBuffer.size(),
                           bEOF);
        });
    // The MultipartData parcel's header is written here and the chunk goes
    // straight into the message: one copy of each chunk.
    const size_t uBody = abyElicitDataLength.size() + abyBuffer.size();
    std::vector<uint8_t> abyHeader(parcelHeaderSize(uBody));
    putParcelHeader(abyHeader.data(), PCLMULTIPARTDATA, abyHeader.size(), uBody);
    const std::vector<uint8_t> abyEnd = makeParcel(PCLENDMULTIPARTDATA);
    std::vector<uint8_t> abyOwn;
    std::vector<uint8_t>& abyMessage = pabyMessage ? *pabyMessage : abyOwn;
    // A zero header that finishMessage fills in, then the parcels.
    abyMessage.reserve(MESSAGE_HEADER_LENGTH + abyHeader.size() + uBody + abyEnd.size());
    abyMessage.assign(MESSAGE_HEADER_LENGTH, 0);
    for (ByteView aby : {ByteView(abyHeader), abyElicitDataLength, abyBuffer})
        abyMessage.insert(abyMessage.end(), aby.begin(), aby.end());
    if (bEOF) abyMessage.insert(abyMessage.end(), abyEnd.begin(), abyEnd.end());
    finishMessage(c, MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ELICIT, m_uRequestNumber, abyMessage);
    // The chunk's answer may be the request's own: held to the request's limit.
    ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyMessage, ctx.canEnd(),
                                                   true, nullptr, announcedResponseLimit());
    noteAbort(r.bAbortSent, r.bAnswered);
    if (r.err) return r.err;
    // The Abort's reply is not the answer to the chunk: the request was interrupted.
    if (r.bAbortSent) return c.makeInterruptError(ctx.err(), true);
    Result<std::vector<ByteView>> aParcels = takeResponse(std::move(r.abyResponseMsg));
    if (aParcels && c.HasDebugLog()) {
        debugLogParcelHeaders("sendElicitedChunk", *aParcels);
    }
    return aParcels;
}

Result<std::vector<ByteView>> NorvexRows::sendElicitedFileChunk(const Context& ctx,
                                                                ByteView abyBuffer, bool bEOF) {
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter sendElicitedFileChunk %v len=%v eof=%v", String(),
                           abyBuffer.size(), bEOF);
        },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave sendElicitedFileChunk %v len=%v eof=%v", String(),
                           abyBuffer.size(), bEOF);
        });
    return sendElicitedChunk(ctx, abyBuffer, {}, bEOF);
}

Error NorvexRows::abortElicit(Error err) {
    (void)executeAsynchronousAbort(con(), true);
    m_bAbortSent = true;
    return err;
}

Error NorvexRows::interruptedBetweenChunks(const Context& ctx) {
    if (!ctx.done()) return {};
    return abortElicit(con().makeInterruptError(ctx.err(), true));
}

NorvexRows::elicitResult NorvexRows::processElicitDataParcel(const Context& ctx,
                                                             ByteView abyParcelHeader) {
    norvexConnection& c = con();
    elicitResult res;
    TraceScope scope(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter processElicitDataParcel %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave processElicitDataParcel %v", String()); });
    const std::optional<int32_t> nParsedToken = parseElicitDataParcel(abyParcelHeader);
    if (!nParsedToken) {
        res.errCon = abortElicit(c.makeDriverError(
            {}, "The Norvex Database sent an Elicit Data parcel without a LOB token"));
        return res;
    }
    const int32_t nToken = *nParsedToken;
    // Not registered (unknown, or already sent): an empty LOB.
    const SharedBytes abyLob = c.unRegisterDeferredLob(nToken).value_or(SharedBytes());
    const uint32_t uLimit = configLimit(c, &config::M_uMaxUsingDataSizeInBytes);
    const uint64_t uChunk = elicitChunkSize(abyLob.size(), uLimit);
    if (c.HasDebugLog()) {
        const uint16_t uFlavor = parcelFlavor(abyParcelHeader);
        debugLog(Sprintf("processElicitDataParcel: %v %v stmt=%v token=%v len=%v chunk=%v",
                         c.String(), flavorName(uFlavor), m_uStatementNumber, nToken, abyLob.size(),
                         uChunk));
    }
    if (!abyLob.empty() && uChunk == 0) {
        res.errCon = abortElicit(
            c.makeDriverError({},
                              "The Norvex Database limits elicited data to messages of %v "
                              "bytes, which leaves no room for LOB data",
                              uLimit));
        return res;
    }
    static const uint8_t s_abyFirstLength[8] = {};
    const ByteView abyValue = abyLob.span();
    std::vector<uint8_t> abyMessage;
    size_t uOffset = 0;
    for (bool bFirst = true;; bFirst = false) {
        if ((res.errCon = interruptedBetweenChunks(ctx))) return res;
        const size_t uEnd = size_t(std::min<uint64_t>(uOffset + uChunk, abyValue.size()));
        const bool bLast = uEnd == abyValue.size();
        Result<std::vector<ByteView>> aParcels = sendElicitedChunk(
            ctx, abyValue.subspan(uOffset, uEnd - uOffset),
            bFirst ? ByteView(s_abyFirstLength, sizeof s_abyFirstLength) : ByteView(), bLast,
            &abyMessage);
        if (!aParcels) {
            res.errCon = aParcels.error();
            return res;
        }
        res.aParcels = std::move(*aParcels);
        if (bLast) return res;
        const uint16_t uFirst = res.aParcels.empty() ? 0 : parcelFlavor(res.aParcels.front());
        // The server ended the request midway: its answer is the request's response.
        if (uFirst == PCLFAILURE || uFirst == PCLERROR) return res;
        if (uFirst != PCLELICITDATARECEIVED) {
            res.errCon = c.makeDriverError(
                {}, "The Norvex Database did not provide expected Received Elicit Data parcel");
            return res;
        }
        uOffset = uEnd;
    }
}

NorvexRows::elicitResult NorvexRows::processElicitFileParcel(const Context& ctx,
                                                             ByteView abyParcelHeader) {
    norvexConnection& c = con();
    elicitResult res;
    TraceScope scope(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter processElicitFileParcel %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave processElicitFileParcel %v", String()); });
    const std::optional<elicitFileRequest> req = parseElicitFileParcel(abyParcelHeader);
    if (!req) {
        res.errCon = abortElicit(
            c.makeDriverError({}, "The Norvex Database sent a malformed Elicit File parcel"));
        return res;
    }
    const std::string& sName = req->sFileName;
    if (c.HasDebugLog()) {
        const uint16_t uFlavor = parcelFlavor(abyParcelHeader);
        debugLog(
            Sprintf("processElicitFileParcel: %v %v stmt=%v language=%v type=%v supplied=%v "
                    "file=%v",
                    c.String(), flavorName(uFlavor), m_uStatementNumber, req->uLanguage,
                    req->uFileType, req->uSupplied, sName));
    }
    // A failure of the file: the server gets an empty last chunk, so the
    // exchange stays intact, and the request reports the failure.
    const auto fileFailed = [&](Error errFile) {
        res.errFile = std::move(errFile);
        Result<std::vector<ByteView>> aParcels = sendElicitedFileChunk(ctx, {}, true);
        if (aParcels) {
            res.aParcels = std::move(*aParcels);
        } else {
            res.errCon = aParcels.error();
        }
        return std::move(res);
    };
    const std::optional<std::string> sPath = namedClientFile(m_options.m_sNativeSQL, sName);
    if (!sPath) {
        return fileFailed(c.makeDriverError(
            {},
            "File %v was requested by the Norvex Database but not named by the request, so it "
            "was not read",
            sName));
    }
    // The path has every symlink resolved: one found there now was put in
    // since, and is not followed.
    int fd = -1;
    Error errOpen;
    if (sPath->find('\0') != std::string::npos) {
        errOpen = Error::fromText(Sprintf("open %v: the name holds a NUL byte", sName));
    } else if ((fd = ::open(sPath->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)) < 0) {
        errOpen = osError("open", sName, errno);
    }
    if (errOpen) {
        return fileFailed(c.makeDriverError(
            errOpen, "File %v was requested by the Norvex Database and could not be opened",
            sName));
    }
    const openFile file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return fileFailed(c.makeDriverError(osError("stat", sName, errno),
                                            "Could not obtain information for file %v", sName));
    }
    const uint64_t uSize = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    // The chunk's buffer is the client's memory: the server's request size
    // bounds it no further than max_message_body does a request's.
    const uint32_t uLimit = std::min(configLimit(c, &config::M_uMaxRequestSizeInBytes),
                                     c.m_params.M_uMaxMessageBodySize);
    const uint64_t uChunk = elicitChunkSize(uSize, uLimit);
    if (uSize > 0 && uChunk == 0) {
        res.errCon =
            abortElicit(c.makeDriverError({},
                                          "The Norvex Database limits requests to %v bytes, which "
                                          "leaves no room for the data of file %v",
                                          uLimit, sName));
        return res;
    }
    std::vector<uint8_t> abyBuffer(uChunk);
    for (uint64_t uRemaining = uSize;;) {
        if ((res.errCon = interruptedBetweenChunks(ctx))) return res;
        size_t uRead = 0;
        if (uRemaining > 0) {
            ssize_t n;
            do {
                n = ::read(file.fd(), abyBuffer.data(), size_t(std::min(uChunk, uRemaining)));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                const Error errRead =
                    n < 0 ? osError("read", sName, errno)
                          : Error::fromText(Sprintf("read %v: the file ended after %v of %v bytes",
                                                    sName, uSize - uRemaining, uSize));
                return fileFailed(
                    c.makeDriverError(errRead, "Failure reading from resource %v", sName));
            }
            uRead = size_t(n);
        }
        uRemaining -= uRead;
        const bool bLast = uRemaining == 0;
        Result<std::vector<ByteView>> aParcels =
            sendElicitedFileChunk(ctx, ByteView(abyBuffer.data(), uRead), bLast);
        if (!aParcels) {
            res.errCon = aParcels.error();
            return res;
        }
        res.aParcels = std::move(*aParcels);
        if (bLast) return res;
    }
}

Error NorvexRows::answerElicitations(const Context& ctx, std::vector<ByteView>& aParcels,
                                     Error& errFile) {
    while (!aParcels.empty()) {
        const uint16_t uFlavor = parcelFlavor(aParcels.front());
        elicitResult r;
        if (uFlavor == PCLELICITFILE) {
            r = processElicitFileParcel(ctx, aParcels.front());
        } else if (uFlavor == PCLELICITDATA) {
            r = processElicitDataParcel(ctx, aParcels.front());
        } else {
            break;
        }
        errFile = concatErrors(errFile, "Followed by ", r.errFile);
        if (r.errCon) return concatErrors(r.errCon, "Followed by ", errFile);
        aParcels = std::move(r.aParcels);
    }
    return {};
}

}  // namespace norvex
