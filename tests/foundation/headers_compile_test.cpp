// Each of these headers compiles on its own, in any order.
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
