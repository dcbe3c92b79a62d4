// SPDX-License-Identifier: Apache-2.0
#include "core/utc_time.hpp"

namespace tidewhirl {

namespace {

// Writes the `width` low decimal digits of v, zero-padded, and returns the end.
char* write_digits(unsigned v, int width, char* out) noexcept {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    return out + width;
}

}  // namespace

bool write_utc_seconds(std::chrono::sys_seconds time, char* out) noexcept {
    using namespace std::chrono;
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999) return false;
    const hh_mm_ss clock{time - day};
    out = write_digits(static_cast<unsigned>(y), 4, out);
    *out++ = '-';
    out = write_digits(static_cast<unsigned>(date.month()), 2, out);
    *out++ = '-';
    out = write_digits(static_cast<unsigned>(date.day()), 2, out);
    *out++ = 'T';
    out = write_digits(static_cast<unsigned>(clock.hours().count()), 2, out);
    *out++ = ':';
    out = write_digits(static_cast<unsigned>(clock.minutes().count()), 2, out);
    *out++ = ':';
    write_digits(static_cast<unsigned>(clock.seconds().count()), 2, out);
    return true;
}

}  // namespace tidewhirl
