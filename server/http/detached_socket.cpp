// SPDX-License-Identifier: Apache-2.0
#include "server/http/detached_socket.hpp"

#include <unistd.h>

#include <utility>

namespace tidewhirl::http {

// Moving leaves -1 behind, so however often the descriptor changes hands, only its last holder
// closes it.
DetachedSocket::DetachedSocket(DetachedSocket&& other) noexcept
    : protocol_(other.protocol_), descriptor_(std::exchange(other.descriptor_, -1)) {}

DetachedSocket::~DetachedSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace tidewhirl::http
