// Trusted devices: the list lives in the secondary record as encrypted JSON; a process-wide
// cache holds the decoded list once it has been read or set.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "config_records_lazy.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/log/log.hpp"
#include "kvt_common/config/password_security.hpp"

namespace kvt_common::config {

KVT_LOG_TARGET("kvt_common::config");

namespace json = boost::json;

namespace {

struct TrustedDeviceCache {
  std::shared_mutex mutex;
  std::vector<TrustedDevice> devices;
  bool loaded = false;
};

TrustedDeviceCache& trusted_devices_cache() {
  static TrustedDeviceCache& cache = *new TrustedDeviceCache;
  return cache;
}

std::mutex& clock_mutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::function<std::int64_t()>& clock_source() {
  static std::function<std::int64_t()> source;
  return source;
}

// The JSON reader keeps the last of two equal keys; a device that names one of its fields twice
// must make the list unreadable, so a first pass looks at the keys of every device object. Other
// keys are ignored, so their repeats are too, at any depth.
class DuplicateKeyCheck {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return push(false); }
  bool on_array_end(std::size_t, json::error_code&) { return pop(); }
  bool on_object_begin(json::error_code&) { return push(true); }
  bool on_object_end(std::size_t, json::error_code&) { return pop(); }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    const std::string key = std::move(key_);
    key_.clear();
    Level& level = stack_.back();
    if (!level.device) return true;
    constexpr std::string_view fields[] = {"hwid", "time", "id", "name", "platform"};
    for (unsigned i = 0; i < 5; ++i) {
      if (key != fields[i]) continue;
      const unsigned bit = 1u << i;
      if (level.seen & bit) {
        ec = json::make_error_code(json::error::syntax);
        return false;
      }
      level.seen |= bit;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Each open array or object; a device is an object directly inside the top-level array.
  struct Level {
    bool device = false;
    unsigned seen = 0;  // the fields met so far, one bit each
  };
  bool push(bool object) {
    stack_.push_back({object && stack_.size() == 1, 0});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  std::vector<Level> stack_;
  std::string key_;
};

bool has_duplicate_keys(std::string_view text) {
  json::basic_parser<DuplicateKeyCheck> parser(json::parse_options{});
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  return ec.failed();
}

std::optional<Bytes> read_hwid(const json::value& v) {
  if (const auto* s = v.if_string()) return Bytes(s->begin(), s->end());
  const auto* a = v.if_array();
  if (!a) return std::nullopt;
  Bytes out;
  for (const auto& e : *a) {
    std::int64_t n;
    if (const auto* i = e.if_int64())
      n = *i;
    else if (const auto* u = e.if_uint64())
      n = *u > 255 ? 256 : static_cast<std::int64_t>(*u);
    else
      return std::nullopt;
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<std::int64_t> read_time(const json::value& v) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64())
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::string> read_string(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->begin(), s->end());
  return std::nullopt;
}

std::optional<TrustedDevice> read_device(const json::value& v) {
  const json::value* fields[5];
  if (const auto* o = v.if_object()) {
    const char* names[5] = {"hwid", "time", "id", "name", "platform"};
    for (int i = 0; i < 5; ++i) {
      fields[i] = o->if_contains(names[i]);
      if (!fields[i]) return std::nullopt;
    }
  } else if (const auto* a = v.if_array()) {
    if (a->size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &(*a)[i];
  } else {
    return std::nullopt;
  }
  auto hwid = read_hwid(*fields[0]);
  auto time = read_time(*fields[1]);
  auto id = read_string(*fields[2]);
  auto name = read_string(*fields[3]);
  auto platform = read_string(*fields[4]);
  if (!hwid || !time || !id || !name || !platform) return std::nullopt;
  return TrustedDevice{std::move(*hwid), *time, std::move(*id), std::move(*name),
                       std::move(*platform)};
}

std::vector<TrustedDevice> without_expired(std::vector<TrustedDevice> devices, std::int64_t now) {
  std::erase_if(devices, [now](const TrustedDevice& d) { return trusted_device_expired(d, now); });
  return devices;
}

}  // namespace

namespace detail {

std::int64_t now_ms() {
  {
    std::lock_guard lock(clock_mutex());
    if (clock_source()) return clock_source()();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::function<std::int64_t()> set_now_ms_source(std::function<std::int64_t()> source) {
  std::lock_guard lock(clock_mutex());
  std::swap(clock_source(), source);
  return source;
}

void forget_trusted_devices() {
  auto& cache = trusted_devices_cache();
  std::unique_lock lock(cache.mutex);
  cache.devices.clear();
  cache.loaded = false;
}

}  // namespace detail

bool trusted_device_expired(const TrustedDevice& device, std::int64_t now_ms) {
  // Compared as "time < now - lifetime" so that a time near the integer's end cannot overflow.
  return device.time < now_ms - trusted_device_lifetime_ms;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  json::array list;
  list.reserve(devices.size());
  for (const auto& d : devices) {
    json::array hwid;
    hwid.reserve(d.hwid.size());
    for (auto b : d.hwid) hwid.emplace_back(static_cast<std::int64_t>(b));
    json::object o;
    o.emplace("hwid", std::move(hwid));
    o.emplace("time", d.time);
    o.emplace("id", d.id);
    o.emplace("name", d.name);
    o.emplace("platform", d.platform);
    list.emplace_back(std::move(o));
  }
  return json::serialize(list);
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  if (has_duplicate_keys(text)) return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::nullopt;
  const auto* list = v.if_array();
  if (!list) return std::nullopt;
  std::vector<TrustedDevice> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    auto d = read_device(e);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

void set_trusted_devices(std::vector<TrustedDevice> devices) {
  devices = without_expired(std::move(devices), detail::now_ms());
  std::string text = trusted_devices_to_json(devices);
  if (text.size() > trusted_devices_max_json) {
    KVT_ERROR("Trusted devices too large: {}", text.size());
    return;
  }
  std::string stored = password_security::encrypt_or_original(text, trusted_devices_max_json);
  auto& shared = shared_config2();
  std::unique_lock lock(shared.mutex);
  shared.value.trusted_devices = std::move(stored);
  store_config2(shared.value);
  auto& cache = trusted_devices_cache();
  std::unique_lock cache_lock(cache.mutex);
  cache.devices = std::move(devices);
  cache.loaded = true;
}

std::vector<TrustedDevice> get_trusted_devices() {
  auto& cache = trusted_devices_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (cache.loaded) return cache.devices;
  }
  std::string stored;
  {
    auto& shared = shared_config2();
    std::shared_lock lock(shared.mutex);
    stored = shared.value.trusted_devices;
  }
  auto plain = password_security::decrypt_or_original(stored);
  if (!plain.decrypted) return {};
  std::vector<TrustedDevice> devices = trusted_devices_from_json(plain.value).value_or(
      std::vector<TrustedDevice>{});
  std::size_t before = devices.size();
  devices = without_expired(std::move(devices), detail::now_ms());
  if (devices.size() != before) set_trusted_devices(devices);
  std::unique_lock lock(cache.mutex);
  cache.devices = devices;
  cache.loaded = true;
  return devices;
}

std::string get_trusted_devices_json() { return trusted_devices_to_json(get_trusted_devices()); }

void remove_trusted_devices(const std::vector<Bytes>& hwids) {
  auto devices = get_trusted_devices();
  // A request may name a million ids, while the stored list is bounded by its size limit: the
  // devices are sorted by id once and every named id is looked up among them, instead of each
  // device being compared with every id. Ordered by length first, then by bytes, two ids are
  // equivalent exactly when they are equal.
  const auto less = [](const Bytes& a, const Bytes& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::vector<std::size_t> by_id(devices.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::sort(by_id.begin(), by_id.end(),
            [&](std::size_t a, std::size_t b) { return less(devices[a].hwid, devices[b].hwid); });
  std::vector<bool> named(devices.size());
  for (const Bytes& hwid : hwids) {
    const auto before = [&](std::size_t i, const Bytes& h) { return less(devices[i].hwid, h); };
    auto at = std::lower_bound(by_id.begin(), by_id.end(), hwid, before);
    // Devices of one id are marked together, so a marked one means its id was named before.
    for (; at != by_id.end() && !named[*at] && !less(hwid, devices[*at].hwid); ++at)
      named[*at] = true;
  }
  std::vector<TrustedDevice> kept;
  kept.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (!named[i]) kept.push_back(std::move(devices[i]));
  set_trusted_devices(std::move(kept));
}

}  // namespace kvt_common::config
