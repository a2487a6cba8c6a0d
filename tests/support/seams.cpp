#include "support/seams.hpp"

#include <cstdlib>
#include <ctime>

namespace kvt_test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(previous_); }

void ScopedEnv::set(const std::optional<std::string>& value) {
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : tz_("TZ", zone) { ::tzset(); }

ScopedTimeZone::ReadZoneAtEnd::~ReadZoneAtEnd() { ::tzset(); }

void ScopedTimeZone::set(const std::string& zone) {
  tz_.set(zone);
  ::tzset();
}

}  // namespace kvt_test
