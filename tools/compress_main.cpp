// SPDX-License-Identifier: Apache-2.0
// Compresses JSON lines with the compiled-in event dictionary, one frame per
// line as a subscriber would receive it, and writes each frame preceded by
// its 4-byte little-endian length. Lets outside decoders check the frames.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "server/wire/compression.hpp"

namespace {

bool write_frame(const std::string& frame) {
    const auto length = static_cast<std::uint32_t>(frame.size());
    const std::array<unsigned char, 4> header = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    return std::fwrite(header.data(), 1, header.size(), stdout) == header.size() &&
           std::fwrite(frame.data(), 1, frame.size(), stdout) == frame.size();
}

int compress_lines(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        const auto frame = tidewhirl::compress_event(line);
        if (!frame) {
            std::fprintf(stderr, "%s\n", frame.error().message.c_str());
            return 1;
        }
        if (!write_frame(*frame)) {
            std::perror("write");
            return 1;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Compresses JSON lines into length-prefixed zstd frames with the event dictionary",
                 "tidewhirl-compress"};
    std::string input = "-";
    app.add_option("--input,-i", input, "JSON lines, - for standard input")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    if (input == "-") return compress_lines(std::cin);
    std::ifstream file(input, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", input.c_str());
        return 1;
    }
    return compress_lines(file);
}
