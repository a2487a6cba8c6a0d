// Writing and reading rendezvous envelopes with the hand-written codec, against the classes
// protoc generates from the same schema, on the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvt_common/rendezvous/envelope.hpp"
#include "rendezvous_test.pb.h"

namespace rv = kvt_common::rendezvous;
namespace gen = kvt_test::rendezvous;

namespace {

// The NAT-type probe's reply with a server list of 8 names.
std::vector<std::uint8_t> reply_bytes() {
  rv::RendezvousEnvelope e;
  // The body is filled in place through this reference, so the assignments below land in the
  // envelope itself.
  auto& reply = e.set_body<rv::nat_probe_reply_field>();
  reply.port = 51234;
  auto& update = reply.server_update.emplace();
  update.serial = 42;
  for (int i = 0; i < 8; ++i) {
    update.servers.push_back("rs-" + std::to_string(i) + ".relay.tovarind.example:21116");
  }
  // The result is dereferenced without a test, so the sample has to stay one the writer accepts.
  return *rv::write_envelope(e);
}

// A body with every field set, long texts, and unknown fields of every wire type in both the
// envelope and the body.
std::vector<std::uint8_t> large_bytes() {
  // Built with the generated class because its reflection interface can add fields the schema does
  // not know.
  gen::RendezvousEnvelope g;
  auto* b = g.mutable_body8();
  const std::string text(1024, 'x');
  b->set_field1(text);
  b->set_field2(-7);
  b->set_field3(text);
  b->set_field4(123456);
  b->set_field5(text);
  b->set_field6(text);
  b->set_field7(99);
  b->set_field8(true);
  b->set_field9(-1);
  b->set_field10(std::string(4096, '\xAB'));
  // Both sets belong to g and are edited in place; they are written out together with the known
  // fields.
  auto* unknown = b->GetReflection()->MutableUnknownFields(b);
  auto* outer = g.GetReflection()->MutableUnknownFields(&g);
  // Within the body each kind has its own range of numbers (30-37, 40-47, 50-57, 60-67), so none
  // repeats. In the envelope the varints run 1 to 5 and then 1 to 3 again, so three numbers occur
  // twice. Texts and blobs add up to 14,336 bytes: 8,192 known, 2,048 unknown in the body and
  // 4,096 in the envelope.
  for (int i = 0; i < 8; ++i) {
    unknown->AddVarint(30 + i, 1000u * i);
    unknown->AddFixed32(40 + i, 7u * i);
    unknown->AddFixed64(50 + i, 11u * i);
    unknown->AddLengthDelimited(60 + i, std::string(256, 'u'));
    outer->AddVarint(1 + (i % 5), i);
    outer->AddLengthDelimited(30 + i, std::string(512, 'o'));
  }
  const std::string s = g.SerializeAsString();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

void ours_write(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  // Parsed once ahead of the loop, so only writing is timed, and from the same bytes that the
  // generated counterpart starts from.
  const rv::RendezvousEnvelope e = *rv::parse_envelope(bytes);
  for (auto _ : state) {
    auto out = rv::write_envelope(e);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void generated_serialize(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  gen::RendezvousEnvelope g;
  g.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  for (auto _ : state) {
    // A new string per iteration keeps its allocation in the measurement; one declared outside the
    // loop would keep its capacity from pass to pass.
    std::string out;
    g.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void ours_parse(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    auto e = rv::parse_envelope(bytes);
    if (!e) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&*e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void generated_parse(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    // The message is constructed anew each time. A reused one would be cleared by the parse but
    // could keep its memory, which would time something other than a first read.
    gen::RendezvousEnvelope g;
    if (!g.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Both inputs are built during static initialisation, before any benchmark runs, and are only read
// afterwards.
const std::vector<std::uint8_t> reply = reply_bytes();
const std::vector<std::uint8_t> large = large_bytes();

// Each Ours and Generated pair is handed the same vector, so its two byte rates can be compared
// directly. A new input needs all four wrappers and their registrations.
void BM_Reply_Write_Ours(benchmark::State& s) { ours_write(s, reply); }
void BM_Reply_Write_Generated(benchmark::State& s) { generated_serialize(s, reply); }
void BM_Reply_Parse_Ours(benchmark::State& s) { ours_parse(s, reply); }
void BM_Reply_Parse_Generated(benchmark::State& s) { generated_parse(s, reply); }
void BM_Large_Write_Ours(benchmark::State& s) { ours_write(s, large); }
void BM_Large_Write_Generated(benchmark::State& s) { generated_serialize(s, large); }
void BM_Large_Parse_Ours(benchmark::State& s) { ours_parse(s, large); }
void BM_Large_Parse_Generated(benchmark::State& s) { generated_parse(s, large); }

}  // namespace

BENCHMARK(BM_Reply_Write_Ours);
BENCHMARK(BM_Reply_Write_Generated);
BENCHMARK(BM_Reply_Parse_Ours);
BENCHMARK(BM_Reply_Parse_Generated);
BENCHMARK(BM_Large_Write_Ours);
BENCHMARK(BM_Large_Write_Generated);
BENCHMARK(BM_Large_Parse_Ours);
BENCHMARK(BM_Large_Parse_Generated);
