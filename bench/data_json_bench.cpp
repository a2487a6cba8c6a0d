// The IPC message codec against Boost.JSON's DOM on the same texts: reading a frame into a
// `Data` value against parsing it into a `boost::json::value`, and writing a `Data` value
// against serialising that parsed tree.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "../tests/ipc/data_samples.hpp"
#include "ipc/data/data_json.hpp"

namespace {

namespace ipc = libtovarind::ipc;
namespace data = libtovarind::ipc::data;

// Settings as the user interface sends them: a few dozen options, some of them long.
ipc::TextMap realistic_options() {
  ipc::TextMap m;
  // The 40 names hold one repeat: direct-server stands at index 5 and again at index 21. A new
  // name shifts the index of those after it, and with it their values below.
  const char* keys[] = {"allow-websocket", "custom-rendezvous-server", "relay-server", "api-server",
                        "key", "direct-server", "direct-access-port", "whitelist",
                        "allow-auto-disconnect", "auto-disconnect-timeout", "enable-hwcodec",
                        "enable-keyboard", "enable-clipboard", "enable-file-transfer",
                        "enable-audio", "enable-tunnel", "enable-remote-restart",
                        "enable-record-session", "enable-block-input", "allow-remote-config-modification",
                        "enable-lan-discovery", "direct-server", "allow-only-conn-window-open",
                        "approve-mode", "verification-method", "temporary-password-length",
                        "proxy-url", "proxy-username", "proxy-password", "audio-input",
                        "voice-call-input", "stop-service", "theme", "lang", "video-save-directory",
                        "enable-abr", "allow-always-software-render", "enable-udp-punch",
                        "enable-ipv6-punch", "trackpad-speed"};
  // The index picks each value's shape and, through the modulus, its length and letter, so the map
  // comes out the same on every run and timings stay comparable.
  int i = 0;
  for (const char* k : keys) {
    // Two short values, then a long one, in turn: index 0 gives "Y", index 1 gives "N", index 2
    // gives 42 times 'c'. The repeated direct-server first gets 45 times 'f' (index 5) and ends as
    // "Y" (21 % 3 == 0).
    m.insert_or_assign(k, (i % 3 == 0)   ? "Y"
                          : (i % 3 == 1) ? "N"
                                         : std::string(40 + i, 'a' + i % 26));
    // A second entry per name doubles the map: 39 distinct names give 78 entries. Index 2 stores
    // "value-15838".
    m.insert_or_assign(std::string(k) + "-extra", "value-" + std::to_string(i * 7919));
    ++i;
  }
  // Both names are already in the map with "N" (indexes 7 and 4), so these two calls replace
  // values and the count stays at 78.
  m.insert_or_assign("whitelist", "192.168.1.0/24,10.0.0.0/8,172.16.0.0/12,fd00::/8");
  m.insert_or_assign("key", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw=");
  return m;
}

// Both records of the pair are filled, the second with the whole option map as well, so this
// message is larger than the options message alone.
ipc::ConfigPair realistic_records() {
  ipc::ConfigPair p;
  p.first.id = "123456789";
  p.first.enc_id = "00" + std::string(60, 'Q');
  p.first.password = "permanent-password";
  p.first.salt = "s4lt0x";
  p.first.key_pair = {ipc::Bytes(64, 0xA5), ipc::Bytes(32, 0x5A)};
  // The address difference is the byte's index, so the first array's fill is overwritten with
  // index * 37 modulo 256: index 7 gives 259, stored as 3. The factor is odd, so all 64 bytes
  // differ; the second array keeps its single repeated value.
  for (std::uint8_t& b : p.first.key_pair.first) b = static_cast<std::uint8_t>(&b - p.first.key_pair.first.data()) * 37;
  p.first.key_confirmed = true;
  p.first.keys_confirmed = {{"rs-ny.example.com", true}, {"rs-sg.example.com", false}};
  p.second.rendezvous_server = "rs-ny.example.com:21116";
  p.second.nat_type = 1;
  p.second.serial = 3;
  p.second.unlock_pin = "246810";
  p.second.trusted_devices = "00" + std::string(1500, 'x');
  p.second.socks = ipc::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
  p.second.options = realistic_options();
  return p;
}

// texts[i] is values[i] written out, and bytes is the summed length of the texts, which the
// throughput figures are based on.
struct Corpus {
  std::vector<ipc::Data> values;
  std::vector<std::string> texts;
  std::int64_t bytes = 0;
};

// 0: one text of every variant (and the nested ones) plus the two large messages;
// 1: the large settings and configuration messages alone.
const Corpus& corpus(int which) {
  // Each corpus is a function-local static, built on the first call and kept until exit, so the
  // references the benchmarks hold stay valid.
  static const Corpus all = [] {
    Corpus c;
    c.values = kvt_test::data_samples();
    c.values.push_back(data::Options{realistic_options()});
    c.values.push_back(data::SyncConfig{realistic_records()});
    return c;
  }();
  static const Corpus large = [] {
    Corpus c;
    c.values.push_back(data::Options{realistic_options()});
    c.values.push_back(data::SyncConfig{realistic_records()});
    return c;
  }();
  Corpus& c = const_cast<Corpus&>(which == 0 ? all : large);
  if (c.texts.empty()) {
    for (const auto& v : c.values) {
      // The codec under test writes the texts, so both readers get exactly the same input. This
      // happens ahead of the timed loops, since each benchmark fetches its corpus first.
      c.texts.push_back(ipc::data_to_json(v));
      c.bytes += static_cast<std::int64_t>(c.texts.back().size());
    }
  }
  return c;
}

// One iteration must walk the whole corpus, because the totals are iterations times the corpus
// sums. The writing benchmarks are rated by the length of these texts too, whichever library
// produced the output.
void label(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(state.iterations() * c.bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.texts.size()));
  state.SetLabel(std::to_string(c.texts.size()) + " frames, " + std::to_string(c.bytes) + " B");
}

void BM_DecodeData(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      // The value is destroyed at the end of each pass, so the time covers freeing it as well as
      // building it; the Boost loop below does the same.
      auto d = ipc::decode_data(t);
      benchmark::DoNotOptimize(d);
    }
  }
  label(state, c);
}

void BM_BoostJsonParse(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      // With an error code passed in, a syntax error is reported there instead of thrown.
      boost::json::error_code ec;
      auto v = boost::json::parse(t, ec);
      benchmark::DoNotOptimize(v);
    }
  }
  label(state, c);
}

void BM_DataToJson(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& v : c.values) {
      auto s = ipc::data_to_json(v);
      benchmark::DoNotOptimize(s);
    }
  }
  label(state, c);
}

void BM_BoostJsonSerialize(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  std::vector<boost::json::value> trees;
  // The trees are parsed ahead of the loop, so only serialising is timed.
  for (const auto& t : c.texts) trees.push_back(boost::json::parse(t));
  for (auto _ : state) {
    for (const auto& v : trees) {
      auto s = boost::json::serialize(v);
      benchmark::DoNotOptimize(s);
    }
  }
  label(state, c);
}

// The same texts with every payload ahead of its tag: the buffered road.
void BM_DecodeDataPayloadFirst(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  std::vector<std::string> texts;
  std::int64_t bytes = 0;
  for (const auto& t : c.texts) {
    // This relies on the exact layout {"t":"Name","c":payload} without spaces: the name starts at
    // offset 6. In {"t":"Config","c":["salt",null]} its closing quote is at 12.
    const std::size_t name_end = t.find('"', 6);
    const std::string name = t.substr(6, name_end - 6);
    // A brace right after the name means there is no payload, and null stands in. Otherwise five
    // characters of ,"c": follow the quote, and the final brace is left off: in the 32-character
    // example the payload starts at 18 and is 32 - 12 - 7 = 13 long.
    const std::string payload =
        t[name_end + 1] == '}' ? "null" : t.substr(name_end + 6, t.size() - name_end - 7);
    texts.push_back("{\"c\":" + payload + ",\"t\":\"" + name + "\"}");
    // Counted afresh, because a frame without a payload grows by the added null member.
    bytes += static_cast<std::int64_t>(texts.back().size());
  }
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = ipc::decode_data(t);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace

// The argument selects the corpus: 0 for every sample, 1 for the two large messages.
BENCHMARK(BM_DecodeData)->Arg(0)->Arg(1);
BENCHMARK(BM_BoostJsonParse)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeDataPayloadFirst)->Arg(0)->Arg(1);
BENCHMARK(BM_DataToJson)->Arg(0)->Arg(1);
BENCHMARK(BM_BoostJsonSerialize)->Arg(0)->Arg(1);
