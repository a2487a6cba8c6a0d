// Hostile frames: every byte sequence gives a message or none, within bounded work and memory.
#include <gtest/gtest.h>

#include "ipc/data/data_json.hpp"
#include "ipc/data_samples.hpp"

namespace ipc = libtovarind::ipc;
using E = ipc::DecodeErrorKind;

namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

E error_of(const std::string& json) { return ipc::decode_data_detailed(json).error.kind; }

TEST(NestingTest, DeepValuesUnderUnknownKeysAreSkippedWithoutLimit) {
  EXPECT_EQ(ipc::decode_data(R"({"t":"Close","x":)" + nested(10000) + "}"),
            ipc::Data{ipc::data::Close{}});
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10000, '}');
  EXPECT_EQ(ipc::decode_data(R"({"x":)" + objects + R"(,"t":"Close"})"),
            ipc::Data{ipc::data::Close{}});
  // Still checked as JSON: one bracket too few is a syntax error.
  EXPECT_EQ(error_of(R"({"t":"Close","x":)" + nested(10000).substr(1) + "}"), E::Syntax);
}

TEST(NestingTest, PayloadsStopAt127LevelsCountingTheMessage) {
  // A lenient configuration field takes any well-formed value, so depth is all that matters:
  // message, pair and record are three levels.
  const auto sync = [](std::size_t depth) {
    return R"({"t":"SyncConfig","c":[{"id":)" + nested(depth) + "},{}]}";
  };
  const auto sync_first = [](std::size_t depth) {
    return R"({"c":[{"id":)" + nested(depth) + R"(},{}],"t":"SyncConfig"})";
  };
  EXPECT_TRUE(ipc::decode_data(sync(124)));
  EXPECT_EQ(error_of(sync(125)), E::NestingLimit);
  EXPECT_TRUE(ipc::decode_data(sync_first(124)));
  EXPECT_EQ(error_of(sync_first(125)), E::NestingLimit);
  EXPECT_EQ(error_of(sync(10000)), E::NestingLimit);
  // A payload before its tag is limited where it is read, as after the tag: a variant without
  // content refuses an array at once, however deep it goes; a malformed one is still refused.
  for (std::size_t depth : {126u, 127u, 100000u}) {
    EXPECT_EQ(error_of(R"({"c":)" + nested(depth) + R"(,"t":"Close"})"), E::InvalidType);
    EXPECT_EQ(error_of(R"({"t":"Close","c":)" + nested(depth) + "}"), E::InvalidType);
  }
  EXPECT_EQ(error_of(R"({"c":)" + nested(100000).substr(1) + R"(,"t":"Close"})"), E::Syntax);
  // Unknown members deeper than the limit are skipped on both roads.
  const std::string deep_unknown = R"({"text":"hi","x":)" + nested(200) + "}";
  EXPECT_EQ(ipc::decode_data(R"({"c":)" + deep_unknown + R"(,"t":"ChatMessage"})"),
            ipc::Data{ipc::data::ChatMessage{"hi"}});
  EXPECT_EQ(ipc::decode_data(R"({"t":"ChatMessage","c":)" + deep_unknown + "}"),
            ipc::Data{ipc::data::ChatMessage{"hi"}});
}

TEST(SizeTest, HundredMegabyteStringIsReadWhole) {
  std::string big(100u << 20, 'a');
  big[12345] = '\n';
  std::string json = R"({"t":"Theme","c":")" + big + "\"}";
  json.replace(json.find('\n'), 1, "\\n");
  const auto d = ipc::decode_data(json);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<ipc::data::Theme>(*d).value, big);
  // Unterminated, it is rejected.
  json.resize(json.size() - 2);
  EXPECT_EQ(error_of(json), E::Syntax);
}

TEST(SizeTest, LongNumbersAreFloatsInPayloadsAndSkippedElsewhere) {
  const std::string digits(10000, '7');
  EXPECT_EQ(error_of(R"({"t":"ControllingSessionCount","c":)" + digits + "}"), E::InvalidType);
  EXPECT_EQ(error_of(R"({"t":"NatType","c":-)" + digits + "}"), E::InvalidType);
  EXPECT_EQ(error_of(R"({"t":"NatType","c":0.)" + digits + "e-" + digits + "}"), E::InvalidType);
  EXPECT_TRUE(ipc::decode_data(R"({"t":"Close","n":)" + digits + "." + digits + "}"));
  EXPECT_EQ(error_of(R"({"t":"Close","n":)" + digits + ".}"), E::Syntax);
}

TEST(EscapeTest, TruncatedAndLoneSurrogateEscapesAreSyntaxErrors) {
  for (std::string_view escape :
       {"\\", "\\u", "\\u1", "\\u12", "\\u123", "\\uzzzz", "\\ud83d", "\\ud83d\\", "\\ud83d\\u",
        "\\ud83d\\ude0", "\\ud83dx", "\\ud83d\\u0041", "\\ude00", "\\udfff\\ud83d", "\\q"}) {
    SCOPED_TRACE(escape);
    for (const std::string& json :
         {R"({"t":"Theme","c":")" + std::string(escape) + "\"}",
          R"({"t":"Close","x":")" + std::string(escape) + "\"}",
          R"({"c":")" + std::string(escape) + R"(","t":"Theme"})"}) {
      EXPECT_EQ(error_of(json), E::Syntax) << json;
    }
  }
}

TEST(TruncationTest, EveryStrictPrefixOfAMessageIsRejected) {
  for (const auto& d : kvt_test::data_samples()) {
    const std::string json = ipc::data_to_json(d);
    for (std::size_t n = 0; n < json.size(); ++n) {
      const auto r = ipc::decode_data_detailed(std::string_view(json).substr(0, n));
      EXPECT_FALSE(r.message) << json.substr(0, n);
    }
  }
}

TEST(CorruptionTest, EveryByteReplacedGivesAMessageOrNone) {
  // Nothing to compare: the property is that decoding returns, and that whatever it returns
  // is a message the writer can write and the reader reads back unchanged.
  for (const auto& d : kvt_test::data_samples()) {
    const std::string json = ipc::data_to_json(d);
    for (std::size_t i = 0; i < json.size(); ++i) {
      for (char c : {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '0', 'n', '\xff', ' '}) {
        std::string bad = json;
        bad[i] = c;
        const auto r = ipc::decode_data(bad);
        if (r) {
          EXPECT_EQ(ipc::decode_data(ipc::data_to_json(*r)), r) << bad;
        }
      }
    }
  }
}

}  // namespace
