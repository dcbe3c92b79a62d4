// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct ZSTD_DCtx_s;
struct ZSTD_DDict_s;

// Decodes the subscribers' compressed messages: one zstd frame each, made
// with the event dictionary and carrying no content size.
namespace tidewhirl::tail {

class Decompressor {
public:
    // Digests the dictionary once; without one, only frames that need no
    // dictionary can be decoded.
    static Result<Decompressor> create(std::optional<std::span<const unsigned char>> dictionary);

    // The decoded message, valid until the next call. Refuses a frame made
    // with another dictionary, naming the ID the frame asks for.
    Result<std::string_view> decompress(std::string_view frame);

    // The ID of the dictionary in use; 0 for none.
    unsigned dictionary_id() const noexcept { return dict_id_; }

private:
    struct DCtxFree {
        void operator()(ZSTD_DCtx_s* ctx) const noexcept;
    };
    struct DDictFree {
        void operator()(ZSTD_DDict_s* dict) const noexcept;
    };

    Error refusal(unsigned frame_id, std::string_view reason) const;

    std::unique_ptr<ZSTD_DCtx_s, DCtxFree> ctx_;
    std::unique_ptr<ZSTD_DDict_s, DDictFree> dict_;
    unsigned dict_id_ = 0;
    std::string out_;
};

// A message never decodes to more than this.
inline constexpr std::size_t MAX_DECODED_BYTES = 64 * 1024 * 1024;

}  // namespace tidewhirl::tail
