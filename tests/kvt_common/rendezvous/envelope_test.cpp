// The rendezvous envelope codec, checked against byte strings written out by hand and against
// two encoders that share none of its code: protoc (text format to binary and back) and the C++
// classes protoc generates from tests/kvt_common/rendezvous/rendezvous_test.proto.
#include "kvt_common/rendezvous/envelope.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "rendezvous_test.pb.h"
#include "support/peers.hpp"

namespace {

namespace rv = kvt_common::rendezvous;
namespace pb = google::protobuf;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that hex numbers and characters can be mixed in one list without narrowing errors;
// each is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string string_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Comparing hex text instead of byte vectors makes a mismatch readable: bytes A2 and 01 become "A2
// 01".
std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) {
    static const char digits[] = "0123456789ABCDEF";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A failed write is recorded here and gives empty bytes, so the calling test carries on with its
// other cases.
Bytes write(const rv::RendezvousEnvelope& e) {
  auto r = rv::write_envelope(e);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? *r : Bytes{};
}

// On failure the message shows the input in hex with the codec's own error, and the caller goes on
// with an empty envelope.
rv::RendezvousEnvelope parse_ok(const Bytes& b) {
  auto r = rv::parse_envelope(b);
  EXPECT_TRUE(r.has_value()) << hex(b) << ": " << (r.has_value() ? "" : r.error().message);
  return r.has_value() ? *r : rv::RendezvousEnvelope{};
}

rv::RendezvousEnvelope nat_request(std::int32_t serial) {
  rv::RendezvousEnvelope e;
  e.set_body<rv::nat_probe_request_field>().serial = serial;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Byte strings

TEST(EnvelopeBytes, EmptyEnvelopeIsZeroBytes) {
  EXPECT_TRUE(write(rv::RendezvousEnvelope{}).empty());
  const auto e = parse_ok({});
  // 0 means that no union field is set.
  EXPECT_EQ(e.body_field(), 0);
  EXPECT_TRUE(e.unknown_fields.empty());
}

// Each case is checked in both directions, so the writer and the reader cannot share a mistake
// unnoticed. A key is the field number times 8 plus the wire type, written as a varint: field 20
// with wire type 2 is 162, which gives the bytes A2 01.
TEST(EnvelopeBytes, KnownEncodings) {
  struct Case {
    const char* name;
    rv::RendezvousEnvelope envelope;
    Bytes expected;
  };
  std::vector<Case> cases;
  cases.push_back({"request serial 3", nat_request(3), bytes({0xA2, 0x01, 0x02, 0x08, 0x03})});
  // A serial of 0 is the default and is left out, but the body itself is still written with length
  // 0, since its presence tells which message this is.
  cases.push_back({"request serial 0", nat_request(0), bytes({0xA2, 0x01, 0x00})});
  // A negative int32 is widened to 64 bits before it is written, so -1 takes nine FF bytes and 01.
  // With its one-byte key the body is 11 bytes long, hence the 0B.
  cases.push_back({"request serial -1 takes ten bytes", nat_request(-1),
                   bytes({0xA2, 0x01, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0x01})});
  {
    rv::RendezvousEnvelope e;
    e.set_body<rv::nat_probe_reply_field>();
    cases.push_back({"reply port 0", e, bytes({0xAA, 0x01, 0x00})});
    // The case above holds its own copy of e, so this change does not touch it. An update that is
    // present but empty must be written as 12 00, to differ from one that is absent.
    e.get_body<rv::nat_probe_reply_field>()->server_update.emplace();
    cases.push_back({"reply with empty update", e, bytes({0xAA, 0x01, 0x02, 0x12, 0x00})});
  }
  {
    rv::RendezvousEnvelope e;
    auto& reply = e.set_body<rv::nat_probe_reply_field>();
    // 300 is 2 * 128 + 44, so the low seven bits go first with the continuation bit set (AC), then
    // 02.
    reply.port = 300;
    reply.server_update.emplace().servers = {"ab", ""};
    cases.push_back({"two servers are two entries in order, the empty one too", e,
                     bytes({0xAA, 0x01, 0x0B, 0x08, 0xAC, 0x02, 0x12, 0x06, 0x12, 0x02, 'a', 'b',
                            0x12, 0x00})});
  }
  {
    rv::RendezvousEnvelope e;
    // In this variant index 1 is field 5 and index 2 is field 6, as the keys 28 and 30 show.
    // Outside a one-of a false would be left out; here it has to be written, or the reader could
    // not tell which member was chosen.
    e.set_body<11>().choice.emplace<2>(false);
    cases.push_back({"one-of member holding false is written", e,
                     bytes({0x5A, 0x02, 0x30, 0x00})});
  }
  {
    rv::RendezvousEnvelope e;
    auto& b = e.set_body<11>();
    b.choice.emplace<1>(5);
    b.field3 = 1;
    b.field7 = "x";
    // The wire order is 3, 7, 5: the one-of member follows the plain fields although its number is
    // lower than 7.
    cases.push_back({"one-of after the other fields", e,
                     bytes({0x5A, 0x07, 0x18, 0x01, 0x3A, 0x01, 'x', 0x28, 0x05})});
  }
  {
    rv::RendezvousEnvelope e;
    e.set_body<7>().field2 = true;
    cases.push_back({"true is one byte 1", e, bytes({0x3A, 0x02, 0x10, 0x01})});
  }
  {
    rv::RendezvousEnvelope e;
    e.set_body<26>().field1 = "z";
    cases.push_back({"field 26 shares the type of 17", e, bytes({0xD2, 0x01, 0x03, 0x0A, 0x01, 'z'})});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(hex(write(c.envelope)), hex(c.expected)) << c.name;
    // Compares whole envelopes, so a value that the reader drops or misplaces shows even when the
    // written bytes are right.
    EXPECT_EQ(parse_ok(c.expected), c.envelope) << c.name;
  }
}

// Feeds the reader input that is valid but not in the form the writer produces, then checks the
// form that comes out.
TEST(EnvelopeBytes, ReadingRules) {
  struct Case {
    const char* name;
    Bytes input;
    // What the writer makes of the parsed input. It differs from the input where the reader drops,
    // replaces or shortens something.
    Bytes written_again;
  };
  // In the first case field 21 with port 5 is followed by field 20 with serial 3, and only field
  // 20 is left. In the long varint case 83 00 means 3 + 0 * 128, so it goes back as 03 and the
  // body length falls from 3 to 2. In the group case 0B and 0C open and close field 1, with 13 and
  // 14 for field 2 inside it; nothing of them is kept.
  const std::vector<Case> cases = {
      {"a later union field replaces an earlier one",
       bytes({0xAA, 0x01, 0x02, 0x08, 0x05, 0xA2, 0x01, 0x02, 0x08, 0x03}),
       bytes({0xA2, 0x01, 0x02, 0x08, 0x03})},
      {"the same union field again replaces, not merges",
       bytes({0xAA, 0x01, 0x02, 0x08, 0x05, 0xAA, 0x01, 0x02, 0x12, 0x00}),
       bytes({0xAA, 0x01, 0x02, 0x12, 0x00})},
      {"a second server_update replaces the first",
       bytes({0xAA, 0x01, 0x06, 0x12, 0x02, 0x08, 0x01, 0x12, 0x00}),
       bytes({0xAA, 0x01, 0x02, 0x12, 0x00})},
      {"a scalar again overwrites", bytes({0xA2, 0x01, 0x04, 0x08, 0x01, 0x08, 0x02}),
       bytes({0xA2, 0x01, 0x02, 0x08, 0x02})},
      {"a one-of member replaces the other",
       bytes({0x5A, 0x04, 0x28, 0x05, 0x30, 0x01}), bytes({0x5A, 0x02, 0x30, 0x01})},
      {"any non-zero varint is true", bytes({0x3A, 0x02, 0x10, 0x07}),
       bytes({0x3A, 0x02, 0x10, 0x01})},
      {"the ten-byte int32 form", bytes({0xA2, 0x01, 0x0B, 0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       bytes({0xA2, 0x01, 0x0B, 0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x01})},
      {"a long varint is written back short", bytes({0xA2, 0x01, 0x03, 0x08, 0x83, 0x00}),
       bytes({0xA2, 0x01, 0x02, 0x08, 0x03})},
      {"unknown fields with long varints are written back short, in order",
       bytes({0x10, 0x01, 0x18, 0x82, 0x00, 0x9D, 0x00, 1, 2, 3, 4, 0x2A, 0x81, 0x00, 'a', 0x20,
              0x03}),
       bytes({0x10, 0x01, 0x18, 0x02, 0x1D, 1, 2, 3, 4, 0x2A, 0x01, 'a', 0x20, 0x03})},
      {"a union field number with wire type 0 is unknown", bytes({0xA0, 0x01, 0x05}),
       bytes({0xA0, 0x01, 0x05})},
      {"fields 1 to 5 and above 26 come back after the union",
       bytes({0x08, 0x01, 0xA2, 0x01, 0x00, 0xD8, 0x01, 0x07, 0x15, 1, 2, 3, 4}),
       bytes({0xA2, 0x01, 0x00, 0x08, 0x01, 0xD8, 0x01, 0x07, 0x15, 1, 2, 3, 4})},
      {"a body's unknown fields come after its known ones",
       bytes({0xA2, 0x01, 0x0D, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x03, 0x32, 0x00}),
       bytes({0xA2, 0x01, 0x0D, 0x08, 0x03, 0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x32, 0x00})},
      {"a known field number with another wire type is unknown",
       bytes({0xA2, 0x01, 0x03, 0x0A, 0x01, 0x03}), bytes({0xA2, 0x01, 0x03, 0x0A, 0x01, 0x03})},
      {"groups are skipped, nested ones too",
       bytes({0x0B, 0x08, 0x01, 0x13, 0x14, 0x0C, 0xA2, 0x01, 0x04, 0x2B, 0x2C, 0x08, 0x03}),
       bytes({0xA2, 0x01, 0x02, 0x08, 0x03})},
      {"bytes need not be UTF-8", bytes({0xC2, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       bytes({0xC2, 0x01, 0x03, 0x0A, 0x01, 0xFF})},
  };
  for (const auto& c : cases) {
    const auto e = parse_ok(c.input);
    EXPECT_EQ(hex(write(e)), hex(c.written_again)) << c.name;
    // The rewritten bytes must parse to the same envelope, which shows that the rewriting loses
    // nothing the reader had kept.
    EXPECT_EQ(parse_ok(c.written_again), e) << c.name;
  }
  const auto unknown_only = parse_ok(bytes({0xA0, 0x01, 0x05}));
  // A0 01 is field 20 with wire type 0. The number alone must not select a body, so the union
  // stays unset.
  EXPECT_EQ(unknown_only.body_field(), 0);
}

TEST(EnvelopeBytes, FailuresRejectTheWholeEnvelope) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Several inputs would pass if a value were cut to 32 bits. The length 82 80 80 80 10 is 2^32 +
  // 2, which would become a fitting 2. The int32 80 80 80 80 08 is 2^31, one above the maximum.
  // The ten-byte value with EF in it is -2^32 - 1, which would become -1.
  std::vector<Case> cases = {
      {"input ends inside a key", bytes({0xA2})},
      {"input ends inside a value", bytes({0xA2, 0x01, 0x01, 0x08})},
      {"input ends inside a length-delimited field", bytes({0xA2, 0x01, 0x05, 0x08})},
      {"length runs past the enclosing message",
       bytes({0xAA, 0x01, 0x03, 0x12, 0x05, 0x08, 0x01, 0x02})},
      {"huge length", bytes({0xA2, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"length that only fits when cut to 32 bits",
       bytes({0xA2, 0x01, 0x82, 0x80, 0x80, 0x80, 0x10, 0x08, 0x03})},
      {"field number 0", bytes({0x00})},
      {"field number 0 with wire type 2", bytes({0x02, 0x00})},
      {"field number 0 in a body", bytes({0xA2, 0x01, 0x02, 0x00, 0x00})},
      {"wire type 4 outside a group", bytes({0x0C})},
      {"wire type 6", bytes({0x0E})},
      {"wire type 7", bytes({0x0F})},
      {"unclosed group", bytes({0x0B, 0x08, 0x01})},
      {"group closed with another number", bytes({0x0B, 0x14})},
      {"int32 of 2147483648", bytes({0xA2, 0x01, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"int32 below the 32-bit range",
       bytes({0xA2, 0x01, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"one-of int32 out of range", bytes({0x5A, 0x06, 0x28, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"server name not UTF-8", bytes({0xAA, 0x01, 0x05, 0x12, 0x03, 0x12, 0x01, 0xFF})},
      {"surrogate in a string", bytes({0x32, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80})},
      {"overlong form in a string", bytes({0x32, 0x04, 0x0A, 0x02, 0xC0, 0xAF})},
  };
  // 120 groups opened and closed in matching order: the bytes are well formed, so depth is the
  // only ground for refusing them.
  Bytes deep;
  for (int i = 0; i < 120; ++i) deep.push_back(0x0B);
  for (int i = 0; i < 120; ++i) deep.push_back(0x0C);
  cases.push_back({"groups nested too deeply", deep});
  for (const auto& c : cases) {
    auto r = rv::parse_envelope(c.input);
    EXPECT_FALSE(r.has_value()) << c.name;
    // error() may be read only when there is no value, so a case that wrongly parses is reported
    // above and skipped here.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind, kvt_common::ErrorKind::InvalidData) << c.name;
    }
  }
  // The same shape at depth 50 has to pass. Together the two cases place the limit between 50 and
  // 120 without tying the test to an exact number.
  Bytes nested;
  for (int i = 0; i < 50; ++i) nested.push_back(0x0B);
  for (int i = 0; i < 50; ++i) nested.push_back(0x0C);
  EXPECT_TRUE(rv::parse_envelope(nested).has_value()) << "moderately nested groups are skipped";
}

// ---------------------------------------------------------------------------------------------
// Against the generated classes and protoc

using kvt_test::TempDir;

std::string read_file(const std::filesystem::path& p) {
  // Binary mode, since encoded messages can hold any byte value.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs protoc with `mode` ("--encode=TYPE", "--decode=TYPE" or "--decode_raw") on `input`.
std::string run_protoc(const std::string& mode, const std::string& input) {
  TempDir dir;
  const std::filesystem::path in = dir.file("in"), out = dir.file("out");
  // The temporary stream is closed at the end of the statement, so protoc reads a complete file.
  std::ofstream(in, std::ios::binary) << input;
  // --decode_raw works without a schema; the other two modes need the .proto file and the
  // directory to find it in.
  const std::string files = mode == "--decode_raw"
                                ? std::string()
                                : std::string(" --proto_path='") + KVT_TEST_PROTO_DIR +
                                      "' rendezvous_test.proto";
  const std::string cmd = std::string("'") + KVT_PROTOC + "' " + mode + files + " < '" +
                          in.string() + "' > '" + out.string() + "'";
  // A non-zero exit status marks the test as failed, but whatever protoc wrote is still returned.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_file(out);
}

// protoc wants the full message name, package included.
constexpr const char* envelope_type = "kvt_test.rendezvous.RendezvousEnvelope";

// Sets every field of `m` to a value that is not its default, derived from the field number;
// in a one-of the last member is set, with its default value.
void fill(pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int n = f->number();
    const bool oneof_last = f->containing_oneof() != nullptr &&
                            f->index_in_oneof() == f->containing_oneof()->field_count() - 1;
    // Setting one member of a one-of clears the others, so only one of them can be tested per
    // message. The default value shows that presence is carried even when the value alone would
    // not be written.
    if (f->containing_oneof() != nullptr && !oneof_last) continue;
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_STRING:
        if (f->is_repeated()) {
          // Text with a two-byte character, an empty entry and a host with port. A repeated field
          // must keep the order and the empty entry.
          r->AddString(&m, f, "h\xC3\xA9" + std::to_string(n));
          r->AddString(&m, f, "");
          r->AddString(&m, f, "rs.tovarind.example:" + std::to_string(21116 + n));
        } else {
          r->SetString(&m, f, oneof_last ? "" : "t\xE2\x82\xAC" + std::to_string(n));
        }
        break;
      case pb::FieldDescriptor::TYPE_BYTES: {
        // The length 3 keeps the NUL inside the string. These bytes are not valid UTF-8, which a
        // bytes field must accept and a string field must not.
        const std::string value = std::string("\xFF\x00\x80", 3) + std::to_string(n);
        if (f->is_repeated()) {
          r->AddString(&m, f, value);
          r->AddString(&m, f, "");
        } else {
          r->SetString(&m, f, oneof_last ? "" : value);
        }
        break;
      }
      case pb::FieldDescriptor::TYPE_INT32:
        // Odd field numbers give negative values and even ones large positive values: field 1 gets
        // -1 and field 2 gets 200006. Both the ten-byte form and longer positive varints are
        // covered this way.
        r->SetInt32(&m, f, oneof_last ? 0 : (n % 2 ? -n : n * 100003));
        break;
      case pb::FieldDescriptor::TYPE_BOOL:
        r->SetBool(&m, f, !oneof_last);
        break;
      case pb::FieldDescriptor::TYPE_MESSAGE:
        // Fills the nested message by the same rules. This handles singular message fields only,
        // and a message type that contained itself would recurse without end.
        fill(*r->MutableMessage(&m, f));
        break;
      default:
        // A field type added to the schema without a case here fails the test instead of going
        // untested.
        FAIL() << "type not in the schema: " << f->full_name();
    }
  }
}

// Every union field with every field of its body set.
std::vector<kvt_test::rendezvous::RendezvousEnvelope> full_envelopes() {
  std::vector<kvt_test::rendezvous::RendezvousEnvelope> out;
  const pb::Descriptor* d = kvt_test::rendezvous::RendezvousEnvelope::descriptor();
  // The range comes from the codec and the field from the test schema, so a number that the schema
  // lacks is reported here.
  for (int n = rv::first_body_field; n <= rv::last_body_field; ++n) {
    kvt_test::rendezvous::RendezvousEnvelope e;
    const pb::FieldDescriptor* f = d->FindFieldByNumber(n);
    EXPECT_NE(f, nullptr) << n;
    if (f == nullptr) continue;
    // MutableMessage selects this field in the union and creates its body, which fill then
    // completes.
    fill(*e.GetReflection()->MutableMessage(&e, f));
    out.push_back(e);
  }
  return out;
}

// Looks in the envelope, in its body and, for a reply, in the nested server_update. If the codec
// gains another nested message, it needs a check here too.
bool has_unknown_fields(const rv::RendezvousEnvelope& e) {
  bool unknown = !e.unknown_fields.empty();
  std::visit(
      [&](const auto& body) {
        // The empty alternative has no unknown_fields member, so it must be ruled out at compile
        // time; an ordinary if would not compile.
        if constexpr (!std::is_same_v<std::decay_t<decltype(body)>, std::monostate>) {
          unknown = unknown || !body.unknown_fields.empty();
          if constexpr (std::is_same_v<std::decay_t<decltype(body)>, rv::NatProbeReply>) {
            if (body.server_update) unknown = unknown || !body.server_update->unknown_fields.empty();
          }
        }
      },
      e.body);
  return unknown;
}

TEST(EnvelopeAgainstGenerated, EveryBodyRoundTripsThroughBothCodecs) {
  for (const auto& original : full_envelopes()) {
    // The generated enum uses the field numbers as its values, so this can be compared with
    // body_field().
    const int field = static_cast<int>(original.union_case());
    const std::string theirs = original.SerializeAsString();
    const rv::RendezvousEnvelope ours = parse_ok(bytes_of(theirs));
    EXPECT_EQ(ours.body_field(), field);
    // A field missing from the codec would be kept as unknown and written back, so the comparisons
    // below could still pass. Only this check reveals it.
    EXPECT_FALSE(has_unknown_fields(ours)) << "field " << field << " has fields our schema lacks";

    const Bytes written = write(ours);
    kvt_test::rendezvous::RendezvousEnvelope back;
    ASSERT_TRUE(back.ParseFromString(string_of(written))) << field;
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(original, back))
        << "field " << field << "\nwanted " << original.DebugString() << "got " << back.DebugString();
    // Also holds for bodies 11 and 19, where the byte order differs, because it compares envelopes
    // and not bytes.
    EXPECT_EQ(parse_ok(written), ours) << field;

    // Without a one-of the two writers agree byte for byte; bodies 11 and 19 put the one-of
    // member last (checked below).
    if (field != 11 && field != 19) {
      EXPECT_EQ(hex(written), hex(bytes_of(theirs))) << field;
    }
  }
}

TEST(EnvelopeAgainstGenerated, ProtocEncodesTheSameBytes) {
  for (const auto& original : full_envelopes()) {
    const int field = static_cast<int>(original.union_case());
    std::string text;
    // Text is what links the two sides: protoc encodes from it, and later its decoding of our
    // bytes is compared with it.
    ASSERT_TRUE(pb::TextFormat::PrintToString(original, &text));
    const std::string encoded = run_protoc(std::string("--encode=") + envelope_type, text);
    const rv::RendezvousEnvelope ours = parse_ok(bytes_of(encoded));
    EXPECT_FALSE(has_unknown_fields(ours)) << field;
    const Bytes written = write(ours);
    // Bodies 11 and 19 are left out because their one-of member is written in another place. The
    // text comparison below still covers them, as protoc prints known fields by number whatever
    // their order on the wire.
    if (field != 11 && field != 19) {
      EXPECT_EQ(hex(written), hex(bytes_of(encoded))) << field;
    }
    // protoc reads our bytes back to the same text.
    EXPECT_EQ(run_protoc(std::string("--decode=") + envelope_type, string_of(written)), text)
        << field;
  }
}

TEST(EnvelopeAgainstGenerated, OneOfMemberIsWrittenLast) {
  rv::RendezvousEnvelope e;
  auto& b = e.set_body<19>();
  b.field1 = "a";
  // Index 1 of this variant is field 4, as the output below shows. By number it would stand
  // between 1 and 11, so the three fields tell the two orders apart.
  b.choice.emplace<1>("c");
  b.field11 = 2;
  // protoc shows fields in the order they are on the wire.
  EXPECT_EQ(run_protoc("--decode_raw", string_of(write(e))),
            "19 {\n  1: \"a\"\n  11: 2\n  4: \"c\"\n}\n");

  // The generated classes write by field number, so their bytes differ, yet both read each
  // other's bytes to the same message.
  kvt_test::rendezvous::RendezvousEnvelope g;
  g.mutable_body19()->set_field1("a");
  g.mutable_body19()->set_field4("c");
  g.mutable_body19()->set_field11(2);
  EXPECT_EQ(run_protoc("--decode_raw", g.SerializeAsString()),
            "19 {\n  1: \"a\"\n  4: \"c\"\n  11: 2\n}\n");
  // The envelope read from the other byte order equals the one built by hand.
  EXPECT_EQ(parse_ok(bytes_of(g.SerializeAsString())), e);
}

TEST(EnvelopeAgainstGenerated, UnknownFieldsGoBackAfterTheKnownOnes) {
  // Field 3 (fixed32), 27 (bytes) in the envelope, 9 (varint) in the reply body.
  const Bytes input =
      bytes({0x1D, 1, 2, 3, 4, 0xAA, 0x01, 0x04, 0x48, 0x63, 0x08, 0x07, 0xDA, 0x01, 0x01, 'q'});
  // In the input field 3 stands before the body, and inside the body field 9 stands before field
  // 1. Writing moves both behind the known fields. The key DA 01 is 218, that is field 27 with
  // wire type 2.
  const auto e = parse_ok(input);
  EXPECT_EQ(e.get_body<rv::nat_probe_reply_field>()->port, 7);
  // 63 in hex is 99, and the four bytes 1 2 3 4 are read in little-endian order, which gives
  // 0x04030201.
  EXPECT_EQ(run_protoc("--decode_raw", string_of(write(e))),
            "21 {\n  1: 7\n  9: 99\n}\n3: 0x04030201\n27: \"q\"\n");
}

// Where the generated classes read differently from the rules this codec follows.
TEST(EnvelopeAgainstGenerated, DifferencesOfTheGeneratedReader) {
  // One message object serves all three parts, because ParseFromString clears it before reading.
  kvt_test::rendezvous::RendezvousEnvelope g;

  // An int32 beyond the 32-bit range: the generated reader cuts it silently, ours refuses.
  const Bytes too_big = bytes({0xA2, 0x01, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08});
  ASSERT_TRUE(g.ParseFromString(string_of(too_big)));
  // The value is 2^31; its low 32 bits read as a signed number are the smallest int32.
  EXPECT_EQ(g.body20().serial(), INT32_MIN);
  EXPECT_FALSE(rv::parse_envelope(too_big).has_value());

  // The same union field twice: the generated reader merges the two bodies, ours keeps the last.
  const Bytes twice = bytes({0xAA, 0x01, 0x02, 0x08, 0x05, 0xAA, 0x01, 0x02, 0x12, 0x00});
  ASSERT_TRUE(g.ParseFromString(string_of(twice)));
  // The port comes from the first body and the update from the second, which shows the merge.
  EXPECT_EQ(g.body21().port(), 5);
  EXPECT_TRUE(g.body21().has_server_update());
  const auto ours = parse_ok(twice);
  // The second body carries no port, so the default 0 shows that nothing of the first one is left.
  EXPECT_EQ(ours.get_body<rv::nat_probe_reply_field>()->port, 0);
  EXPECT_TRUE(ours.get_body<rv::nat_probe_reply_field>()->server_update.has_value());

  // A group: the generated classes keep it as an unknown field and write it back; ours skip it.
  const Bytes group = bytes({0x0B, 0x08, 0x01, 0x0C});
  ASSERT_TRUE(g.ParseFromString(string_of(group)));
  // The group comes back byte for byte from the generated classes, while our writer produces
  // nothing for the same input.
  EXPECT_EQ(hex(bytes_of(g.SerializeAsString())), hex(group));
  EXPECT_TRUE(write(parse_ok(group)).empty());
}

}  // namespace
