// SPDX-License-Identifier: Apache-2.0
#include "server/wire/compression.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <memory>

#ifdef TIDEWHIRL_DICTIONARY_PATH
// The dictionary bytes, assembled straight from the file into read-only data;
// the build records the file as a dependency of this object.
asm(".pushsection .rodata.tidewhirl_event_dictionary,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl tidewhirl_event_dictionary_bytes\n"
    ".hidden tidewhirl_event_dictionary_bytes\n"
    ".type tidewhirl_event_dictionary_bytes, @object\n"
    "tidewhirl_event_dictionary_bytes:\n"
    ".incbin \"" TIDEWHIRL_DICTIONARY_PATH
    "\"\n"
    "tidewhirl_event_dictionary_end:\n"
    ".size tidewhirl_event_dictionary_bytes, tidewhirl_event_dictionary_end - tidewhirl_event_dictionary_bytes\n"
    ".balign 8\n"
    ".globl tidewhirl_event_dictionary_size\n"
    ".hidden tidewhirl_event_dictionary_size\n"
    ".type tidewhirl_event_dictionary_size, @object\n"
    "tidewhirl_event_dictionary_size:\n"
    ".quad tidewhirl_event_dictionary_end - tidewhirl_event_dictionary_bytes\n"
    ".size tidewhirl_event_dictionary_size, 8\n"
    ".popsection\n");

extern "C" [[gnu::visibility("hidden")]] const unsigned char tidewhirl_event_dictionary_bytes[];
extern "C" [[gnu::visibility("hidden")]] const std::uint64_t tidewhirl_event_dictionary_size;
#endif

namespace tidewhirl {
namespace {

constexpr const char* NO_DICTIONARY = "zstd dictionary not vendored — compress=true unavailable";

struct CDictFree {
    void operator()(ZSTD_CDict* dict) const noexcept { ZSTD_freeCDict(dict); }
};
struct CCtxFree {
    void operator()(ZSTD_CCtx* cctx) const noexcept { ZSTD_freeCCtx(cctx); }
};
using CDictPtr = std::unique_ptr<ZSTD_CDict, CDictFree>;
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

std::unexpected<Error> zstd_error(std::size_t code) { return make_error(ZSTD_getErrorName(code)); }
std::unexpected<Error> zstd_error(ZSTD_ErrorCode code) { return make_error(ZSTD_getErrorString(code)); }

// The dictionary digested once for level 3 and shared read-only by every
// thread's context. Null without a dictionary, or if libzstd refuses the
// bytes.
const ZSTD_CDict* digested_dictionary() {
    static const CDictPtr cdict = []() -> CDictPtr {
        const auto bytes = event_dictionary();
        if (!bytes) return nullptr;
        return CDictPtr(ZSTD_createCDict(bytes->data(), bytes->size(), COMPRESSION_LEVEL));
    }();
    return cdict.get();
}

// One context per thread, reused message after message: resetting the
// session keeps its tables allocated, so a message costs no allocation and
// no dictionary load.
ZSTD_CCtx* thread_context() {
    thread_local const CCtxPtr cctx(ZSTD_createCCtx());
    return cctx.get();
}

// Starts a new frame on `cctx`: the dictionary (which also fixes the level),
// no checksum, no content size even though the size is known, and the
// dictionary ID in the header.
std::size_t begin_frame(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict) {
    const std::size_t steps[] = {
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only),       ZSTD_CCtx_refCDict(cctx, cdict),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0), ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 1),
    };
    for (const auto rc : steps) {
        if (ZSTD_isError(rc)) return rc;
    }
    return 0;
}

}  // namespace

std::optional<std::span<const unsigned char>> event_dictionary() noexcept {
#ifdef TIDEWHIRL_DICTIONARY_PATH
    return std::span<const unsigned char>(tidewhirl_event_dictionary_bytes,
                                          static_cast<std::size_t>(tidewhirl_event_dictionary_size));
#else
    return std::nullopt;
#endif
}

bool dict_available() noexcept { return event_dictionary().has_value(); }

Result<std::string> compress_event(std::string_view json) {
    if (!dict_available()) return make_error(NO_DICTIONARY);
    const ZSTD_CDict* cdict = digested_dictionary();
    if (cdict == nullptr) return zstd_error(ZSTD_error_dictionary_corrupted);
    ZSTD_CCtx* cctx = thread_context();
    if (cctx == nullptr) return zstd_error(ZSTD_error_memory_allocation);

    if (const auto rc = begin_frame(cctx, cdict); ZSTD_isError(rc)) return zstd_error(rc);

    // With room for the worst case the frame is finished in one call.
    std::string frame;
    std::size_t remaining = 0;
    frame.resize_and_overwrite(ZSTD_compressBound(json.size()), [&](char* data, std::size_t capacity) {
        ZSTD_outBuffer out{data, capacity, 0};
        ZSTD_inBuffer in{json.data(), json.size(), 0};
        remaining = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        return ZSTD_isError(remaining) ? 0 : out.pos;
    });
    if (ZSTD_isError(remaining)) return zstd_error(remaining);
    if (remaining != 0) return make_error("incomplete frame");
    return frame;
}

}  // namespace tidewhirl
