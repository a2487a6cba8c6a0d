// Instants given as local wall-clock times, for tests that set the time zone (TZ) themselves.
#pragma once

#include <chrono>

namespace kvt_test {

// The instant at which the local clock of the zone in force shows this date and time.
std::chrono::system_clock::time_point at_local_time(int year, int month, int day, int hour,
                                                 int minute, int second, int micros = 0);

}  // namespace kvt_test
