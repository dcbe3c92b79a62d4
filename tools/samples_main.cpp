// SPDX-License-Identifier: Apache-2.0
// Writes sample events as JSON lines in the subscribers' output form, for
// dictionary training and offline measurements; or, with --accounts, the
// account identifiers the events are drawn from, one a line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "core/event_encoder.hpp"
#include "tools/sample_events.hpp"

namespace {

// Closing goes through the smart pointer, which skips its deleter for a null handle, so a failed
// open needs no special case. Standard output belongs to the process and stays open.
struct FileCloser {
    void operator()(std::FILE* file) const noexcept {
        if (file != stdout) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns 0 or an errno value, as write_accounts does. One string serves the whole loop, so it
// must be emptied before each event; otherwise a line would repeat those before it.
int write_samples(std::FILE* out, std::uint64_t seed, std::uint64_t count) {
    tidewhirl::samples::SampleGenerator generator(seed);
    std::string line;
    for (std::uint64_t i = 0; i < count; ++i) {
        line.clear();
        tidewhirl::encode_event_to(generator.next(), line);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return errno;
    }
    // Small writes may sit in the stdio buffer, so a full disk can surface only here. The flush
    // has to be checked because FileCloser drops the result of fclose.
    return std::fflush(out) == 0 ? 0 : errno;
}

int write_accounts(std::FILE* out, std::uint64_t seed) {
    const tidewhirl::samples::SampleGenerator generator(seed);
    // Each identifier is copied out of the returned list, so the newline is added to the copy.
    for (std::string did : generator.account_dids()) {
        did += '\n';
        if (std::fwrite(did.data(), 1, did.size(), out) != did.size()) return errno;
    }
    return std::fflush(out) == 0 ? 0 : errno;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes deterministic sample events as JSON lines", "tidewhirl-samples"};
    std::uint64_t seed = 1;
    std::uint64_t count = 100'000;
    std::string output = "-";
    bool accounts = false;
    app.add_option("--seed", seed, "Generator seed")->capture_default_str();
    app.add_option("--count", count, "Number of events")->capture_default_str();
    app.add_option("--output,-o", output, "Output file, - for standard output")->capture_default_str();
    app.add_flag("--accounts", accounts, "Write the account pool's identifiers, most active first, instead of events");
    CLI11_PARSE(app, argc, argv);

    // Binary mode keeps line ends as written; an existing file is truncated.
    File out(output == "-" ? stdout : std::fopen(output.c_str(), "wb"));
    if (!out) {
        std::fprintf(stderr, "cannot open %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    // With --accounts the count plays no part: the list's length decides the output.
    const int err = accounts ? write_accounts(out.get(), seed) : write_samples(out.get(), seed, count);
    if (err != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", output.c_str(), std::strerror(err));
        return 1;
    }
    return 0;
}
