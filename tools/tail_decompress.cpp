// SPDX-License-Identifier: Apache-2.0
#include "tools/tail_decompress.hpp"

#include <zstd.h>

#include <algorithm>

#include <fmt/format.h>

namespace tidewhirl::tail {
namespace {

// The output buffer's first size. Ten doublings take it from 64 KiB to the 64 MiB limit.
constexpr std::size_t FIRST_BUFFER = 64 * 1024;

}  // namespace

void Decompressor::DCtxFree::operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
void Decompressor::DDictFree::operator()(ZSTD_DDict* dict) const noexcept { ZSTD_freeDDict(dict); }

Result<Decompressor> Decompressor::create(std::optional<std::span<const unsigned char>> dictionary) {
    Decompressor d;
    d.ctx_.reset(ZSTD_createDCtx());
    if (!d.ctx_) return make_error("cannot create a zstd decompression context");
    if (dictionary) {
        d.dict_.reset(ZSTD_createDDict(dictionary->data(), dictionary->size()));
        if (!d.dict_) return make_error("the built-in zstd dictionary cannot be loaded");
        // The context keeps a pointer to the digested dictionary, not a copy, so dict_ must live
        // as long as ctx_ is used. Moving the Decompressor is fine: the heap object stays at its
        // address.
        const auto rc = ZSTD_DCtx_refDDict(d.ctx_.get(), d.dict_.get());
        if (ZSTD_isError(rc)) return make_error(ZSTD_getErrorName(rc));
        d.dict_id_ = ZSTD_getDictID_fromDDict(d.dict_.get());
    }
    return d;
}

Error Decompressor::refusal(unsigned frame_id, std::string_view reason) const {
    const std::string wanted = frame_id == 0 ? std::string("no dictionary ID")
                                             : fmt::format("dictionary ID {}", frame_id);
    return Error(fmt::format("cannot decode a compressed message (the frame asks for {}): {}", wanted, reason));
}

Result<std::string_view> Decompressor::decompress(std::string_view frame) {
    // The result is 0 both for a frame that names no dictionary and for a header that cannot be
    // read. Either goes on to the decoder, which reports its own error for a bad header.
    const unsigned frame_id = ZSTD_getDictID_fromFrame(frame.data(), frame.size());
    if (frame_id != 0 && frame_id != dict_id_) {
        const std::string ours = dict_id_ == 0 ? std::string("this build has no dictionary")
                                               : fmt::format("the built-in dictionary has ID {}", dict_id_);
        return std::unexpected(refusal(frame_id, ours));
    }
    // Resetting the session keeps the dictionary referenced.
    ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t produced = 0;
    for (;;) {
        // out_ keeps its size between calls, so later messages reuse the space. That is also why
        // the returned view lasts only until the next call.
        if (produced == out_.size()) {
            if (out_.size() >= MAX_DECODED_BYTES) {
                return std::unexpected(
                    refusal(frame_id, fmt::format("it decodes to more than {} bytes", MAX_DECODED_BYTES)));
            }
            // An empty buffer becomes 65536 bytes, a full one of 65536 becomes 131072, and growth
            // stops at the limit. Bytes already produced survive the resize.
            out_.resize(std::min(std::max(out_.size() * 2, FIRST_BUFFER), MAX_DECODED_BYTES));
        }
        ZSTD_outBuffer out{out_.data() + produced, out_.size() - produced, 0};
        const std::size_t rc = ZSTD_decompressStream(ctx_.get(), &out, &in);
        produced += out.pos;
        if (ZSTD_isError(rc)) return std::unexpected(refusal(frame_id, ZSTD_getErrorName(rc)));
        // Zero means the frame is complete and fully flushed. A message is exactly one frame, so
        // leftover input is an error.
        if (rc == 0) {
            if (in.pos != in.size) return std::unexpected(refusal(frame_id, "data follows the end of the frame"));
            return std::string_view(out_.data(), produced);
        }
        // With all input used and room left in the output, the decoder can only be waiting for
        // bytes that will not come. If the output is full instead, it may still hold data, so the
        // loop grows the buffer and calls again.
        if (in.pos == in.size && out.pos < out.size) return std::unexpected(refusal(frame_id, "truncated frame"));
    }
}

}  // namespace tidewhirl::tail
