// The session layer's connection record: the exchange's part plus the request,
// LOB and bulk state, all starting empty.
#include <gtest/gtest.h>

#include <type_traits>

#include "session/connection/NorvexConnection.h"

using namespace norvex;

TEST(ConnectionRecord, SessionPartStartsEmpty) {
    static_assert(std::is_base_of_v<WireSession, norvexConnection>);
    norvexConnection con(ConParams{});
    EXPECT_TRUE(con.m_bAutoCommit);
    EXPECT_FALSE(con.m_socket);  // frame state lives with the socket
    EXPECT_TRUE(con.m_mapRequestToErrors.empty());
    EXPECT_TRUE(con.m_mapRequestToManager.empty());
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
    EXPECT_EQ(con.m_nDeferredLobToken, 0);
}
