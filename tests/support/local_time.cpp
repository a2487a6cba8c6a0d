/*
 * Turns local calendar fields into an instant through mktime(), then adds the microseconds, which
 * std::tm cannot hold.
 */
#include "support/local_time.hpp"

#include <ctime>

namespace kvt_test {

std::chrono::system_clock::time_point at_local_time(int year, int month, int day, int hour,
                                                 int minute, int second, int micros) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime() work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

}  // namespace kvt_test
