// A request text prepared on a connection. It holds no server resource:
// the request runs when a rows object is made for it.
#pragma once

#include <string>

namespace norvex {

class norvexConnection;

struct norvexStatement {
    norvexConnection* m_con = nullptr;
    std::string m_sRequestText;
};

}  // namespace norvex
