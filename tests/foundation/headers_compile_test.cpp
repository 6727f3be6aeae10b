// Where the session, security and wire headers meet: the connection is the
// security package's logger and the facade an interface. That each header
// compiles on its own is the build's check: norvex_headers_alone compiles
// every header of src/ and include/ as the only include of its own unit.
#include <gtest/gtest.h>

#include <type_traits>

#include "security/facade/Norvexsso.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"
#include "session/BulkInterfaces.h"
#include "session/connection/NorvexConnection.h"
#include "wire/BindMetadata.h"
#include "wire/DriverErrorCodes.h"
#include "wire/params/ConParams.h"
#include "wire/params/ParsedURL.h"

using namespace norvex;

TEST(Headers, ConnectionIsTheSecurityLogger) {
    static_assert(std::is_base_of_v<QvgssLogger, norvexConnection>);
    static_assert(std::is_abstract_v<Norvexsso>);
    EXPECT_EQ(NorvexGSSMajorVersion, 20);
}
