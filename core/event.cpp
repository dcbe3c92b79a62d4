/*
 * Switches that turn an event kind or an operation into its JSON name; a value that matches no
 * enumerator falls past the switch and gives "unknown".
 */
#include "core/event.hpp"

namespace tidewhirl {

const char* to_string(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::commit: return "commit";
        case EventKind::identity: return "identity";
        case EventKind::account: return "account";
    }
    return "unknown";
}

const char* to_string(Operation operation) noexcept {
    switch (operation) {
        case Operation::create: return "create";
        case Operation::update: return "update";
        case Operation::delete_: return "delete";
    }
    return "unknown";
}

}  // namespace tidewhirl
