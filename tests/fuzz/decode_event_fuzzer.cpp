// SPDX-License-Identifier: Apache-2.0
// Arbitrary frame bodies through decode_event. Every accepted body must
// survive the trip through its output form: encode, decode again to an equal
// event, and encode that to the very same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/event_decoder.hpp"
#include "core/event_encoder.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace tidewhirl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);
    const auto event = decode_event(body);
    if (!event) {
        fuzz::check(event.error().message.find(" at line ") != std::string::npos, "error text lacks its position",
                    event.error().message);
        return 0;
    }

    const std::string text = encode_event(*event);
    fuzz::check(fuzz::is_valid_utf8(text), "output form is not valid UTF-8", text);

    std::string appended = "[";
    encode_event_to(*event, appended);
    fuzz::check(appended.size() == text.size() + 1 && appended.compare(1, std::string::npos, text) == 0,
                "encode_event_to differs from encode_event", appended, text);

    const auto again = decode_event(text);
    if (!again) fuzz::fail("output form does not decode", text, again.error().message);
    if (!(*again == *event)) fuzz::fail("output form decodes to a different event", body, text);
    const std::string text_again = encode_event(*again);
    fuzz::check(text_again == text, "re-encoding changes the text", text, text_again);
    return 0;
}
