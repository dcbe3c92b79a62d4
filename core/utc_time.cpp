// SPDX-License-Identifier: Apache-2.0
#include "core/utc_time.hpp"

#include "core/decimal.hpp"

namespace tidewhirl {

// Splits a count of UTC seconds into calendar date and time of day and writes both as zero-padded
// fields, each starting where the last one ended, once the year is known to fit four digits.
bool write_utc_seconds(std::chrono::sys_seconds time, char* out) noexcept {
    using namespace std::chrono;
    // Rounds down, not toward zero, so one second before 1970 gives 1969-12-31 and 23:59:59.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999) return false;
    const hh_mm_ss clock{time - day};
    out = write_padded_decimal(static_cast<unsigned>(y), 4, out);
    *out++ = '-';
    out = write_padded_decimal(static_cast<unsigned>(date.month()), 2, out);
    *out++ = '-';
    out = write_padded_decimal(static_cast<unsigned>(date.day()), 2, out);
    *out++ = 'T';
    out = write_padded_decimal(static_cast<unsigned>(clock.hours().count()), 2, out);
    *out++ = ':';
    out = write_padded_decimal(static_cast<unsigned>(clock.minutes().count()), 2, out);
    *out++ = ':';
    write_padded_decimal(static_cast<unsigned>(clock.seconds().count()), 2, out);
    return true;
}

}  // namespace tidewhirl
