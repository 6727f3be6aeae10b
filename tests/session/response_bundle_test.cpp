// The head of a response bundle: statement fields, metadata, the position of
// the first record, warnings, and batch statement errors. Responses are
// written with the test peer's server-side parcel builders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "support/RowsFixture.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"

using namespace norvex;
using namespace norvex::testpeer;

namespace {

// Runs a response through the rows object in three steps: the bytes are taken and split into
// parcels, processEndRequest sees the whole parcel list, and only then is the head processed.
// Tests that check cancelsOnClose rely on that middle step having run. A test can set fields on
// rows before calling process, which is how batch mode and LOB options are switched on.
struct Fixture : norvex::testing::RowsOnConnection {
    // Takes the parcels as a response and processes its head.
    Error process(const std::vector<Bytes>& aabyParcels) {
        PeerHeader h;
        // Any value would do as long as it is not the default; SuccessAndEndRequestOnly reads 7
        // back from the rows object.
        h.uRequestNumber = 7;
        auto parcels = rows->takeResponse(peerMessage(h, aabyParcels));
        EXPECT_TRUE(parcels.ok());
        rows->processEndRequest(*parcels);
        return rows->processResponseBundle(norvex::Context::background(), {}, *parcels);
    }
};

// Reads the first two header bytes as a big-endian number and drops the top bit, so 0x800A and
// 0x000A both give 10. A header shorter than two bytes gives 0, which no test expects, so a
// missing current parcel shows up as a failed comparison and not as a read past the end.
uint16_t flavorOf(ByteView aby) { return aby.size() < 2 ? 0 : getUint16BE(aby.data()) & 0x7FFF; }

// Describes exactly one column by a type and a length, with no name. The leading 1 is the column
// count, so it must change if more pairs are ever written.
Bytes dataInfo(uint16_t uType, uint16_t uLength) {
    Bytes d;
    peerPut16(d, 1);
    peerPut16(d, uType);
    peerPut16(d, uLength);
    return peerParcel(71, d);
}

// Also describes one column, but carries its name, which lets a test tell whether this parcel or a
// dataInfo parcel was parsed. Three strings follow the type and length, each behind a 16-bit size,
// and the middle one is empty. With "col" the body is 16 fixed bytes plus 5, 2 and 5, so 28 in
// all.
Bytes prepInfo(uint16_t uType, uint16_t uLength, const std::string& sName) {
    Bytes d(8, 0);
    peerPut16(d, 0);
    peerPut16(d, 1);
    peerPut16(d, uType);
    peerPut16(d, uLength);
    for (const std::string& s : {sName, std::string(), sName}) {
        peerPut16(d, uint16_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return peerParcel(86, d);
}

// The status byte comes first and is the only thing that makes the statement unsuccessful; the
// count is 64 bits wide here. The fixed layout adds up to 28 bytes, so a field written with the
// wrong width shifts everything after it.
Bytes statementStatus(uint8_t uStatus, uint16_t uActivityType, uint64_t uCount) {
    Bytes d{uStatus, 0, 0, 0};
    peerPut32(d, 1);
    peerPut16(d, 0);
    peerPut16(d, uActivityType);
    peerPut64(d, uCount);
    peerPut32(d, 0);
    peerPut32(d, 0);
    return peerParcel(205, d);
}

// The tests that use this constant look at its flavor, 10, and never decode the five body bytes.
const Bytes RECORD = peerParcel(10, {0, 0, 0, 0, 1});

}  // namespace

// The parcel names statement 1, activity count 5 and activity type 2, and each is read back
// through its own accessor. Because the end request arrives in the same response, nothing is left
// to cancel on close.
TEST(ResponseBundle, SuccessAndEndRequestOnly) {
    Fixture f;
    ASSERT_TRUE(f.process({peerSuccessParcel(1, 5, 0, 2), peerEndRequestParcel()}).ok());
    EXPECT_EQ(f.rows->statementNumber(), 1u);
    EXPECT_EQ(f.rows->activityType(), 2);
    EXPECT_EQ(f.rows->activityCount(), 5u);
    EXPECT_EQ(NorvexRowsTestAccess::requestNumber(*f.rows), 7u);
    EXPECT_TRUE(f.rows->metadata().m_aColumnMetadata.empty());
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*f.rows));
}

// The empty parcel 172 sits between the success and the metadata, and must neither end the head
// nor count as metadata. Type 497 is reported as 496, so the cooked type differs from the one on
// the wire. Processing stops with the record as the current parcel, not past it.
TEST(ResponseBundle, ResultSetMarkerIsPassedOver) {
    Fixture f;
    ASSERT_TRUE(f.process({peerSuccessParcel(1, 1, 0, 1), peerParcel(172, {}), dataInfo(497, 4),
                           RECORD, peerEndRequestParcel()})
                    .ok());
    ASSERT_EQ(f.rows->metadata().m_aColumnMetadata.size(), 1u);
    EXPECT_EQ(f.rows->metadata().m_aColumnMetadata[0].M_uCookedDataType, 496);
    EXPECT_EQ(flavorOf(NorvexRowsTestAccess::currentParcelHeader(*f.rows)), 10);
}

// The two metadata parcels disagree on type and length, and only the first has a name. A list
// holding exactly "col" shows that the second parcel neither added a column nor replaced the first
// one.
TEST(ResponseBundle, PrepInfoThenDataInfoParsesOnlyPrepInfo) {
    Fixture f;
    ASSERT_TRUE(f.process({peerSuccessParcel(1, 1, 0, 1), prepInfo(449, 10, "col"),
                           dataInfo(497, 4), RECORD, peerEndRequestParcel()})
                    .ok());
    EXPECT_EQ(f.rows->metadata().columnNames(), std::vector<std::string>{"col"});
    EXPECT_EQ(flavorOf(NorvexRowsTestAccess::currentParcelHeader(*f.rows)), 10);
}

// The wording depends on where the parcel turns up: 169 after a success is refused as metadata,
// while a record with no success before it is refused as a response parcel. Both messages give the
// parcel's name and number.
TEST(ResponseBundle, UnexpectedParcels) {
    {
        Fixture f;
        Error err = f.process({peerSuccessParcel(1, 1, 0, 1), peerParcel(169, {0, 4, 0, 2, 0, 0}),
                               peerEndRequestParcel()});
        EXPECT_NE(err.text().find("unexpected metadata parcel PCLSTATEMENTINFO 169"),
                  std::string::npos)
            << err.text();
    }
    {
        Fixture f;
        Error err = f.process({RECORD});
        EXPECT_NE(err.text().find("unexpected response parcel PCLRECORD 10"), std::string::npos)
            << err.text();
    }
}

// Both responses hold a failure parcel and an end request. Code 3514 leaves the call successful
// and is kept as a warning with its own prefix, whereas 2801 comes back as the error. The second
// half uses a new fixture so the stored warning cannot leak into it.
TEST(ResponseBundle, FailureCodesThatAreWarnings) {
    Fixture f;
    Error err = f.process({peerFailureParcel(9, 1, 3514, "user warning"), peerEndRequestParcel()});
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(NorvexRowsTestAccess::warningCode(*f.rows), 3514);
    EXPECT_EQ(NorvexRowsTestAccess::warningMessage(*f.rows),
              "[Norvex Database] [Warning 3514] user warning");
    EXPECT_FALSE(NorvexRowsTestAccess::cancelsOnClose(*f.rows));

    Fixture g;
    err = g.process({peerFailureParcel(49, 1, 2801, "duplicate"), peerEndRequestParcel()});
    EXPECT_NE(err.text().find("[Norvex Database] [Error 2801] duplicate"), std::string::npos);
}

// Status 1 produces error 549, but the error is returned only after the head has been read: the
// column is there and the position is at the record. Returning early would fail the last two
// checks.
TEST(ResponseBundle, NonSuccessfulStatusStillReadsItsMetadata) {
    Fixture f;
    Error err =
        f.process({statementStatus(1, 1, 0), dataInfo(449, 8), RECORD, peerEndRequestParcel()});
    EXPECT_NE(err.text().find("[Error 549]"), std::string::npos) << err.text();
    EXPECT_EQ(f.rows->metadata().m_aColumnMetadata.size(), 1u);
    EXPECT_EQ(flavorOf(NorvexRowsTestAccess::currentParcelHeader(*f.rows)), 10);
}

// A batch error is filed under the segment's start row plus the statement number, so statements 2
// and 4 after start row 10 become rows 12 and 14. The call itself succeeds and the count of 3 from
// the success parcel stands.
TEST(ResponseBundle, BatchStatementErrorsByRow) {
    Fixture f;
    NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
    NorvexRowsTestAccess::batchSegmentStartRow(*f.rows) = 10;
    NorvexRowsTestAccess::batchSegmentRowCount(*f.rows) = 5;
    Error err = f.process({peerSuccessParcel(1, 3, 0, 2), peerFailureParcel(192, 2, 2801, "dup"),
                           peerFailureParcel(192, 4, 3807, "gone"), peerEndRequestParcel()});
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(f.rows->activityCount(), 3u);
    ASSERT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).size(), 2u);
    EXPECT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).at(12).m_uErrorCode, 2801);
    EXPECT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).at(14).m_sErrorMsg, "gone");
}

// A server that names statements the segment does not have (up to 65535,
// with long texts) sizes nothing: their errors are not kept.
TEST(ResponseBundle, ErrorsOfStatementsBeyondTheSegmentAreNotKept) {
    Fixture f;
    NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
    NorvexRowsTestAccess::batchSegmentStartRow(*f.rows) = 0;
    NorvexRowsTestAccess::batchSegmentRowCount(*f.rows) = 3;
    std::vector<Bytes> aParcels{peerFailureParcel(192, 2, 2801, "dup")};
    // Statement 4 is the first one outside a segment of three rows. The step of 997 gives 66
    // parcels, the last for statement 64809. The counter is 32 bits wide because a 16-bit one
    // would wrap after that and never end the loop.
    for (uint32_t u = 4; u <= 65535; u += 997)
        aParcels.push_back(peerFailureParcel(192, uint16_t(u), 2801, std::string(60000, 'e')));
    aParcels.push_back(peerEndRequestParcel());
    EXPECT_TRUE(f.process(aParcels).ok());
    ASSERT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).size(), 1u);
    EXPECT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).count(2), 1u);
}

// The response is again a success and an end request, which without these LOB options clears
// cancelsOnClose. With them the flag stays set, so closing the rows still has something to
// release.
TEST(ResponseBundle, KeptLobResponseIsNeverMarkedReleased) {
    Fixture f;
    f.rows->m_options.m_bUseLOB = true;
    f.rows->m_options.m_byLOBSelect = 'S';
    ASSERT_TRUE(f.process({peerSuccessParcel(1, 0, 0, 2), peerEndRequestParcel()}).ok());
    EXPECT_TRUE(NorvexRowsTestAccess::cancelsOnClose(*f.rows));
}

// Statement 10 after start row 65530 is row 65540. Sums kept in 16 bits would wrap to row 4.
TEST(ResponseBundle, BatchRowNumbersAboveSixteenBits) {
    Fixture f;
    NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
    NorvexRowsTestAccess::batchSegmentStartRow(*f.rows) =
        65530;  // the segment's first row is row 65531
    NorvexRowsTestAccess::batchSegmentRowCount(*f.rows) = 10;
    Error err = f.process({peerSuccessParcel(1, 1, 0, 2), peerFailureParcel(192, 10, 2801, "dup"),
                           peerEndRequestParcel()});
    EXPECT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).size(), 1u);
    EXPECT_EQ(NorvexRowsTestAccess::batchStatementErrors(*f.rows).count(65540), 1u);
}

// The segment covers rows 16384 to 32766, and 16383 + 0 falls just before it. The failure must
// therefore come back as the call's error and leave the row map empty.
TEST(ResponseBundle, SegmentFailureWithoutStatementNamesNoRow) {
    Fixture f;
    NorvexRowsTestAccess::processingBatchRequest(*f.rows) = true;
    NorvexRowsTestAccess::batchSegmentStartRow(*f.rows) = 16383;
    NorvexRowsTestAccess::batchSegmentRowCount(*f.rows) = 16383;
    // Statement 0 would otherwise land on the last row of the segment before.
    Error err = f.process({peerFailureParcel(9, 0, 3130, "request refused")});
    EXPECT_TRUE(err.isError());
    EXPECT_TRUE(NorvexRowsTestAccess::batchStatementErrors(*f.rows).empty());
}

// Records are read from the bundle: one in multipart pieces is joined into
// the rows object's own storage, and one followed in its bundle by a parcel
// that continues nothing is read where it lies; each reads as its bytes.
TEST(ResponseBundle, RecordsReadWhereTheyLieOrJoinedFromPieces) {
    Fixture f;
    const Bytes abyA = {0, 0, 0, 0, 1};
    const Bytes abyB = {0, 0, 0, 0, 2};
    const Bytes abyC = {0, 0, 0, 0, 3};
    // The first record is split after two bytes into two 144 parcels and closed by an empty 145,
    // so the closing piece adds nothing to the joined bytes. The other two records are whole.
    ASSERT_TRUE(f.process({peerSuccessParcel(1, 3, 0, 1), dataInfo(497, 4),
                           peerParcel(144, Bytes(abyB.begin(), abyB.begin() + 2)),
                           peerParcel(144, Bytes(abyB.begin() + 2, abyB.end())),
                           peerParcel(145, {}), peerParcel(10, abyA), peerParcel(10, abyC),
                           peerEndStatementParcel(1), peerEndRequestParcel()})
                    .ok());
    const ByteView response = NorvexRowsTestAccess::responseBytes(*f.rows);
    const auto inResponse = [&](ByteView v) {
        return v.data() >= response.data() &&
               v.data() + v.size() <= response.data() + response.size();
    };
    // Gives the record as a copy, or no bytes when the call fails or yields something other than a
    // record. The expected records all have five bytes, so that empty result fails the comparison.
    const auto next = [&]() -> Bytes {
        Result<NorvexRows::rowKind> kind = f.rows->nextRecord(norvex::Context::background());
        EXPECT_TRUE(kind.ok()) << kind.error().text();
        if (!kind.ok() || *kind != NorvexRows::rowKind::Record) return {};
        const ByteView v = f.rows->recordBytes();
        return Bytes(v.begin(), v.end());
    };
    EXPECT_EQ(next(), abyB);
    EXPECT_FALSE(inResponse(f.rows->recordBytes()));
    EXPECT_EQ(f.rows->recordBytes().data(), NorvexRowsTestAccess::recordStorage(*f.rows).data());
    EXPECT_EQ(next(), abyA);
    // The joined record before this one used the object's storage; a whole record must go back to
    // pointing into the response.
    EXPECT_TRUE(inResponse(f.rows->recordBytes()));
    EXPECT_EQ(next(), abyC);
    EXPECT_TRUE(inResponse(f.rows->recordBytes()));
    Result<NorvexRows::rowKind> end = f.rows->nextRecord(norvex::Context::background());
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, NorvexRows::rowKind::End);
}
