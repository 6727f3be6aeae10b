// What a request's error list holds in memory, for the tests that check that
// a batch whose every row failed keeps its list small.
#pragma once

#include <cstddef>
#include <string>

#include "session/connection/RequestErrors.h"

namespace norvex {

struct RequestErrorsTestAccess {
    // The bytes the list holds, its own and its strings' buffers.
    static size_t storedBytes(const RequestErrors& list) {
        size_t u = sizeof(list);
        for (const std::string& s : list.m_asTexts) u += sizeof(s) + s.capacity();
        if (list.m_batch) {
            const RequestErrors::Batch& b = *list.m_batch;
            u += sizeof(b) + b.sVersion.capacity() + b.sDriverStack.capacity() +
                 b.sDatabaseStack.capacity() + b.aRuns.capacity() * sizeof(RequestErrors::Run);
            for (const std::string& s : b.asMessages) u += sizeof(s) + s.capacity();
        }
        return u;
    }
};

}  // namespace norvex
