// Each of these headers compiles on its own, in any order.
#include <gtest/gtest.h>

#include <type_traits>

#include "bulk/BulkInterfaces.h"
#include "foundation/BindMetadata.h"
#include "foundation/ConParams.h"
#include "foundation/DriverErrorCodes.h"
#include "foundation/NorvexConnection.h"
#include "foundation/ParsedURL.h"
#include "security/Norvexsso.h"
#include "security/QvgssLogger.h"
#include "security/QvgssStatus.h"

using namespace norvex;

TEST(Headers, ConnectionIsTheSecurityLogger) {
    static_assert(std::is_base_of_v<QvgssLogger, norvexConnection>);
    static_assert(std::is_abstract_v<Norvexsso>);
    EXPECT_EQ(NorvexGSSMajorVersion, 20);
}
