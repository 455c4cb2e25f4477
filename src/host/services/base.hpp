#pragma once
// The host's service base: holds the broker session as `ib`, and the connection guard that
// every guarded service operation passes first. The guard refuses with NotConnectedError
// when the session is absent or not connected; the call's arguments and reply are the
// operation's own.
#include <memory>

#include "lib/errors.hpp"

namespace quillon::host {

namespace broker {
class BrokerSession;
}

struct NotConnectedError : lib::RuntimeError {
    using lib::RuntimeError::RuntimeError;
};

class IBService {
public:
    explicit IBService(std::shared_ptr<broker::BrokerSession> ib) : ib(std::move(ib)) {}
    virtual ~IBService() = default;

    std::shared_ptr<broker::BrokerSession> ib;

protected:
    // The connection guard: call at the start of a guarded operation, before anything else.
    void ensure_connection() const;
};

}  // namespace quillon::host
