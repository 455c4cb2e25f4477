#include "host/services/base.hpp"

#include "host/broker/session.hpp"

namespace quillon::host {

void IBService::ensure_connection() const {
    if (!ib) throw NotConnectedError("No broker session: the service was built without one");
    if (!ib->isConnected()) throw NotConnectedError("Broker session is not connected");
}

}  // namespace quillon::host
