/*
 * Fixes the JSON form of the codec record, which holds a signature and two lists of codec entries.
 * The writer tests compare exact text in compact, pretty and debug form. The reader tests give
 * accepted texts with the record they mean, and rejected texts with a piece of the error message.
 * The last group feeds the writers' output back to the reader, whole, cut short or randomly
 * damaged. Two sample entries and the JSON text of one of them are shared by all groups and never
 * modified.
 */
#include "pixora/common/hwcodec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace hw = pixora::common::hwcodec;
using hw::CodecFormat;
using hw::CodecInfo;
using hw::HwCodecConfig;
using hw::HwDeviceType;
using ::testing::HasSubstr;

namespace {

CodecInfo entry(std::string name, CodecFormat format, std::int32_t priority, HwDeviceType device) {
  // The second member is `mc_name`, left unset here because the JSON form does not carry it; tests
  // that need one set it afterwards.
  return CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

const CodecInfo vaapi = entry("h264_vaapi", CodecFormat::H264, 0, HwDeviceType::AV_HWDEVICE_TYPE_VAAPI);
const CodecInfo cuda = entry("hevc_nvenc", CodecFormat::H265, -3, HwDeviceType::AV_HWDEVICE_TYPE_CUDA);

// Must stay the exact compact text of `vaapi`, members in this order and no spaces, since it is
// compared with writer output and also read back.
const char* const vaapi_json =
    R"({"name":"h264_vaapi","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"})";

}  // namespace

// --- writers -----------------------------------------------------------------------------------

struct WriterCase {
  const char* label;
  HwCodecConfig record;
  std::string compact;
  std::string pretty;
};

TEST(HwCodecWriterTest, CompactAndPrettyForms) {
  // The largest signature is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so its digits must be written from the unsigned value. In the pretty form an empty
  // list stays `[]` on its line, and no newline follows the last brace.
  const WriterCase cases[] = {
      {"default", {}, R"({"signature":0,"ram_encode":[],"ram_decode":[]})",
       "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}"},
      {"largest signature", {18446744073709551615ULL, {}, {}},
       R"({"signature":18446744073709551615,"ram_encode":[],"ram_decode":[]})",
       "{\n  \"signature\": 18446744073709551615,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}"},
      {"entries, negative priority", {7, {vaapi}, {cuda, vaapi}},
       std::string(R"({"signature":7,"ram_encode":[)") + vaapi_json +
           R"(],"ram_decode":[{"name":"hevc_nvenc","format":"H265","priority":-3,)"
           R"("hwdevice":"AV_HWDEVICE_TYPE_CUDA"},)" + vaapi_json + "]}",
       "{\n"
       "  \"signature\": 7,\n"
       "  \"ram_encode\": [\n"
       "    {\n"
       "      \"name\": \"h264_vaapi\",\n"
       "      \"format\": \"H264\",\n"
       "      \"priority\": 0,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VAAPI\"\n"
       "    }\n"
       "  ],\n"
       "  \"ram_decode\": [\n"
       "    {\n"
       "      \"name\": \"hevc_nvenc\",\n"
       "      \"format\": \"H265\",\n"
       "      \"priority\": -3,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_CUDA\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"h264_vaapi\",\n"
       "      \"format\": \"H264\",\n"
       "      \"priority\": 0,\n"
       "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VAAPI\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hw::hwcodec_config_to_json(c.record), c.compact);
    EXPECT_EQ(hw::hwcodec_config_to_pretty_json(c.record), c.pretty);
  }
}

TEST(HwCodecWriterTest, McNameIsNeverWritten) {
  CodecInfo with_mc = vaapi;
  with_mc.mc_name = "OMX.hw.h264";
  // The text must equal the one for the entry without `mc_name`: the member is left out
  // altogether, not written as null.
  EXPECT_EQ(hw::codec_info_to_json({with_mc}), std::string("[") + vaapi_json + "]");
  EXPECT_EQ(hw::codec_info_to_json({}), "[]");
}

TEST(HwCodecWriterTest, NamesAreEscaped) {
  struct Case {
    std::string name;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\b\f\r\t\x01\x1f", 6), R"("\b\f\r\t\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"del\x7F", "\"del\x7F\""},
      // Not UTF-8: the writer never produces invalid JSON.
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    HwCodecConfig record{1, {entry(c.name, CodecFormat::AV1, 1, HwDeviceType::AV_HWDEVICE_TYPE_DRM)}, {}};
    const std::string compact = hw::hwcodec_config_to_json(record);
    const std::string pretty = hw::hwcodec_config_to_pretty_json(record);
    // The comma after the name belongs to the match: it shows that the string closes where it
    // should and the next member follows.
    EXPECT_THAT(compact, HasSubstr("\"name\":" + c.written + ","));
    EXPECT_THAT(pretty, HasSubstr("\"name\": " + c.written + ",\n"));
  }
}

TEST(HwCodecWriterTest, DebugForm) {
  EXPECT_EQ(hw::fmt_hwcodec_config({1, {}, {}}),
            "HwCodecConfig { signature: 1, ram_encode: [], ram_decode: [] }");
  // Unlike JSON, the debug form does show `mc_name`, as `None` or `Some("...")`, and its strings
  // are quoted and escaped too.
  CodecInfo named = entry("say \"hi\"\n", CodecFormat::VP8, -1, HwDeviceType::AV_HWDEVICE_TYPE_QSV);
  named.mc_name = "m\tc";
  EXPECT_EQ(hw::fmt_hwcodec_config({2, {vaapi}, {named, cuda}}),
            "HwCodecConfig { signature: 2, ram_encode: [CodecInfo { name: \"h264_vaapi\", "
            "mc_name: None, format: H264, priority: 0, hwdevice: AV_HWDEVICE_TYPE_VAAPI }], "
            "ram_decode: [CodecInfo { name: \"say \\\"hi\\\"\\n\", mc_name: Some(\"m\\tc\"), "
            "format: VP8, priority: -1, hwdevice: AV_HWDEVICE_TYPE_QSV }, CodecInfo { name: "
            "\"hevc_nvenc\", mc_name: None, format: H265, priority: -3, hwdevice: "
            "AV_HWDEVICE_TYPE_CUDA }] }");
}

// --- reader ------------------------------------------------------------------------------------

struct ReadCase {
  const char* text;
  HwCodecConfig expected;
};

TEST(HwCodecReaderTest, AcceptedForms) {
  const std::string entry_text = vaapi_json;
  const ReadCase cases[] = {
      {"{}", {}},
      {"[]", {}},
      {"[5]", {5, {}, {}}},
      {"[5, [], []]", {5, {}, {}}},
      {" \t\r\n{ \"signature\" : 9 }\n ", {9, {}, {}}},
      {R"({"ram_decode":[],"signature":3,"ram_encode":[]})", {3, {}, {}}},
      {R"({"signature":18446744073709551615})", {18446744073709551615ULL, {}, {}}},
      {R"({"signature":-0})", {}},
      // Unknown members are skipped whatever they hold.
      {R"({"extra":{"a":[1,2.5e3,true,false,null,"x\u00e9"]},"signature":1,"more":[[[]]]})",
       {1, {}, {}}},
      // An entry by position, enumeration values as one-key objects, mc_name ignored.
      {R"({"ram_encode":[["hevc_nvenc",{"H265":null},-3,"AV_HWDEVICE_TYPE_CUDA"]]})",
       {0, {cuda}, {}}},
      {R"({"ram_decode":[{"mc_name":"OMX","hwdevice":"AV_HWDEVICE_TYPE_VAAPI","priority":0,)"
       R"("format":"H264","name":"h264_vaapi"}]})",
       {0, {}, {vaapi}}},
      {R"([1,[{"name":"h264_vaapi","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}]])",
       {1, {vaapi}, {}}},
      {R"({"ram_encode":[{"name":"\"q\"\n\ud83d\ude00","format":"AV1","priority":-2147483648,)"
       R"("hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}]})",
       {0, {entry("\"q\"\n\xF0\x9F\x98\x80", CodecFormat::AV1, -2147483648,
                  HwDeviceType::AV_HWDEVICE_TYPE_VULKAN)}, {}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = hw::read_hwcodec_config_json(c.text);
    // Stops the test before `*read` is used without a value, and prints the reader's message for
    // the failing text.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.expected);
  }
}

struct RejectCase {
  std::string text;
  // Matched as a substring, so a case can leave out the position or the list of expected names
  // where those are not its point.
  const char* fault;  // a piece of the error text
};

TEST(HwCodecReaderTest, RejectedTexts) {
  // The numeric cases sit just past the limits: 18446744073709551616 is 2^64, and 2147483648 and
  // -2147483649 lie one outside the 32-bit range. Unlike a record, an entry given as a list needs
  // exactly four elements, and one given as an object must have all four members. When several are
  // missing, `name` is the one reported. Names of enumeration values are matched with their case.
  const RejectCase cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected struct HwCodecConfig"},
      {"\"x\"", "invalid type: string \"x\", expected struct HwCodecConfig"},
      {"null", "invalid type: null, expected struct HwCodecConfig"},
      {"not json", "expected value"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters"},
      {"[1,[],[],4]", "invalid length 4"},
      {R"({"signature":1,"signature":2})", "duplicate field `signature`"},
      {R"({"ram_encode":[],"ram_encode":[]})", "duplicate field `ram_encode`"},
      {R"({"signature":18446744073709551616})", "out of range"},
      {R"({"signature":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"signature":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"signature":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"signature":01})", "invalid number"},
      {R"({"ram_encode":null})", "invalid type: null, expected a sequence"},
      {R"({"ram_encode":{}})", "invalid type: map, expected a sequence"},
      {R"({"signature":1,})", "trailing comma"},
      {R"({"signature" 1})", "expected `:`"},
      {R"({signature:1})", "key must be a string"},
      {"{\"signature\":1", "EOF while parsing an object"},
      {"[1", "EOF while parsing a list"},
      {"{\"sig", "EOF while parsing a string"},
      {"{\"a\":\"\x01\"}", "control character"},
      {"{\"a\":\"\\x\"}", "invalid escape"},
      {"{\"a\":\"\\ud800\"}", "lone leading surrogate"},
      {"{\"a\":\"\\udc00\"}", "lone trailing surrogate"},
      {"{\"a\":\"\xC3\x28\"}", "invalid UTF-8"},
      {"{\"a\":tru}", "expected value"},
      // Entries.
      {std::string(R"({"ram_encode":[{"name":"a","name":"b"}]})"), "duplicate field `name`"},
      {R"({"ram_encode":[{"name":"a","format":"H264","priority":1}]})", "missing field `hwdevice`"},
      {R"({"ram_encode":[{"format":"H264","priority":1}]})", "missing field `name`"},
      {R"({"ram_encode":[{}]})", "missing field `name`"},
      {R"({"ram_encode":[["a","H264",1]]})",
       "invalid length 3, expected struct CodecInfo with 4 elements"},
      {R"({"ram_encode":[[]]})", "invalid length 0, expected struct CodecInfo with 4 elements"},
      {R"({"ram_encode":[["a","H264",1,"AV_HWDEVICE_TYPE_DRM",5]]})", "invalid length 5"},
      {R"({"ram_encode":[5]})", "invalid type: integer `5`, expected struct CodecInfo"},
      {R"({"ram_encode":[["a","h264",1,"AV_HWDEVICE_TYPE_DRM"]]})",
       "unknown variant \"h264\", expected one of `H264`, `H265`, `VP8`, `VP9`, `AV1`"},
      {R"({"ram_encode":[["a","H264",2147483648,"AV_HWDEVICE_TYPE_DRM"]]})", "out of range"},
      {R"({"ram_encode":[["a","H264",-2147483649,"AV_HWDEVICE_TYPE_DRM"]]})", "out of range"},
      {R"({"ram_encode":[["a","H264",1e3,"AV_HWDEVICE_TYPE_DRM"]]})", "floating point `1e3`"},
      {R"({"ram_encode":[[7,"H264",1,"AV_HWDEVICE_TYPE_DRM"]]})", "expected a string"},
      {R"({"ram_encode":[["a",0,1,"AV_HWDEVICE_TYPE_DRM"]]})",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"ram_encode":[["a",{"H264":1},1,"AV_HWDEVICE_TYPE_DRM"]]})", "expected unit"},
      {R"({"ram_encode":[["a",{"H264":null,"x":null},1,"AV_HWDEVICE_TYPE_DRM"]]})",
       "expected `}`"},
      {R"({"ram_encode":[["a","H264",1,"av_hwdevice_type_drm"]]})", "unknown variant"},
      // Deep nesting inside an ignored member ends in an error, not in a blown stack.
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const RejectCase& c : cases) {
    // The nesting case is over 200,000 characters long, so the trace shows only the start of each
    // text.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto read = hw::read_hwcodec_config_json(c.text);
    ASSERT_FALSE(read);
    // Broken syntax, wrong types and values out of range all share this one kind; only the message
    // tells them apart.
    EXPECT_EQ(read.error().kind, kvt_common::ErrorKind::InvalidData);
    EXPECT_THAT(read.error().message, HasSubstr(c.fault));
  }
}

TEST(HwCodecReaderTest, ErrorsGiveLineAndColumn) {
  auto read = hw::read_hwcodec_config_json("{\n  \"signature\": 1,\n  \"signature\": 2\n}");
  ASSERT_FALSE(read);
  // Lines and columns count from 1. The second key starts after two spaces on the third line, so
  // the position is that of the repeated key, not of its value.
  EXPECT_EQ(read.error().message, "duplicate field `signature` at line 3 column 3");
}

TEST(HwCodecReaderTest, EveryEnumerationNameReadsBack) {
  // Relies on the enumeration values running from 0 without gaps up to the count, so that the cast
  // reaches each of them.
  for (std::size_t i = 0; i < hw::codec_format_count; ++i) {
    const auto value = static_cast<CodecFormat>(i);
    const std::string name(hw::codec_format_name(value));
    SCOPED_TRACE(name);
    EXPECT_EQ(hw::read_codec_format_json("\"" + name + "\"").value(), value);
    // The longer spelling of a value, an object whose only key is the name and whose value is
    // null, must mean the same as the plain string.
    EXPECT_EQ(hw::read_codec_format_json("{\"" + name + "\": null}").value(), value);
    EXPECT_EQ(hw::codec_format_from_name(name), value);
  }
  for (std::size_t i = 0; i < hw::hw_device_type_count; ++i) {
    const auto value = static_cast<HwDeviceType>(i);
    const std::string name(hw::hw_device_type_name(value));
    SCOPED_TRACE(name);
    // Blanks around the value are allowed here as well, as they are around a whole record.
    EXPECT_EQ(hw::read_hw_device_type_json(" \"" + name + "\" ").value(), value);
    EXPECT_EQ(hw::read_hw_device_type_json("{\"" + name + "\":null}").value(), value);
  }
  // The loops above compare each name only with itself, so a spelling mistake shared by writer and
  // reader would pass them. This literal does not depend on that.
  EXPECT_EQ(hw::hw_device_type_name(HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX),
            "AV_HWDEVICE_TYPE_VIDEOTOOLBOX");
  // The lookup by name is case-sensitive and gives an empty optional for an unknown name, not an
  // error.
  EXPECT_EQ(hw::codec_format_from_name("Vp9"), std::nullopt);
}

TEST(HwCodecReaderTest, UnknownDeviceListsAllNamesInOrder) {
  // Compares the complete message, so adding, renaming or reordering a device type changes the
  // expected text here. The position is that of the opening quote, column 1.
  auto read = hw::read_hw_device_type_json("\"GPU\"");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown variant \"GPU\", expected one of `AV_HWDEVICE_TYPE_NONE`, "
            "`AV_HWDEVICE_TYPE_VDPAU`, `AV_HWDEVICE_TYPE_CUDA`, `AV_HWDEVICE_TYPE_VAAPI`, "
            "`AV_HWDEVICE_TYPE_DXVA2`, `AV_HWDEVICE_TYPE_QSV`, `AV_HWDEVICE_TYPE_VIDEOTOOLBOX`, "
            "`AV_HWDEVICE_TYPE_D3D11VA`, `AV_HWDEVICE_TYPE_DRM`, `AV_HWDEVICE_TYPE_OPENCL`, "
            "`AV_HWDEVICE_TYPE_MEDIACODEC`, `AV_HWDEVICE_TYPE_VULKAN` at line 1 column 1");
}

TEST(HwCodecReaderTest, SingleEntryReader) {
  EXPECT_EQ(hw::read_codec_info_json(vaapi_json).value(), vaapi);
  EXPECT_EQ(hw::read_codec_info_json(R"(["hevc_nvenc","H265",-3,"AV_HWDEVICE_TYPE_CUDA"])").value(),
            cuda);
  // The entry itself is complete, but the reader must consume the whole text, so a comma left over
  // makes it fail.
  EXPECT_FALSE(hw::read_codec_info_json(std::string(vaapi_json) + ","));
}

// --- both directions ---------------------------------------------------------------------------

TEST(HwCodecRoundTripTest, WrittenRecordsReadBackEqual) {
  // The name mixes quotes, a backslash, control characters and DEL, so that escaping and
  // unescaping must undo each other. The priority is the largest 32-bit value, the opposite end
  // from the one in the accepted texts.
  CodecInfo with_mc = entry("odd ''' name \"\\\n\t\x7F", CodecFormat::VP9, 2147483647,
                            HwDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC);
  with_mc.mc_name = "c2.hw.vp9";
  const HwCodecConfig records[] = {
      {},
      {18446744073709551615ULL, {vaapi, cuda}, {cuda}},
      {42, {with_mc}, {vaapi}},
  };
  for (const HwCodecConfig& r : records) {
    SCOPED_TRACE(hw::fmt_hwcodec_config(r));
    HwCodecConfig expected = r;
    // The writers drop `mc_name`, so it is cleared in a copy before comparing; without this the
    // record with "c2.hw.vp9" could never come back equal.
    for (auto* list : {&expected.ram_encode, &expected.ram_decode})
      for (CodecInfo& e : *list) e.mc_name.reset();
    // Both layouts must give the same record, as blanks between tokens carry no meaning.
    EXPECT_EQ(hw::read_hwcodec_config_json(hw::hwcodec_config_to_json(r)).value(), expected);
    EXPECT_EQ(hw::read_hwcodec_config_json(hw::hwcodec_config_to_pretty_json(r)).value(), expected);
  }
}

TEST(HwCodecRoundTripTest, ProperPrefixesAreRejected) {
  const std::string text =
      hw::hwcodec_config_to_pretty_json({12, {vaapi}, {cuda}});
  // Runs from the empty text to the one lacking just its last character. That character is the
  // closing brace, so no prefix is complete. A newline added at the end by the writer would make
  // the longest prefix valid and fail this test.
  for (std::size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(hw::read_hwcodec_config_json(text.substr(0, n)));
  }
}

// Arbitrary damage to a valid text: the reader either rejects it or returns a record that its
// own writer turns into a text it reads back the same way; it never crashes.
TEST(HwCodecRoundTripTest, DamagedTextsNeverBreakTheReader) {
  // Combines an unknown member with nested content, an entry as an object, an entry as a list and
  // an enumeration value as a one-key object, so that damage can strike each of these forms.
  const std::string text = std::string(R"({"x":[{"y":null}],"signature":77,"ram_encode":[)") +
                           vaapi_json + R"(],"ram_decode":[["n","VP8",-9,{"AV_HWDEVICE_TYPE_QSV":null}]]})";
  // The starting text has to be valid; otherwise the loop might exercise nothing but early
  // rejections.
  ASSERT_TRUE(hw::read_hwcodec_config_json(text));
  // Structural characters, digits and letters from numbers, literals and escapes can bend the text
  // into something else that nearly parses; the last three bytes are a control character and two
  // that can break UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0-9e.tnu\x01\xC3\xFF";
  // The seed is fixed, so a damaged text that fails turns up again on the next run.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    std::string damaged = text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      // May equal the length, which means the end of the text: insertion works there, while the
      // other two edits have no character to act on and do nothing.
      const std::size_t at = rng() % (damaged.size() + 1);
      switch (rng() % 3) {
        case 0: damaged.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < damaged.size()) damaged.erase(at, 1); break;
        default: if (at < damaged.size()) damaged[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto read = hw::read_hwcodec_config_json(damaged);
    // Rejection is a correct outcome here. Edits inside a name or number can leave a valid text,
    // and those go on to the comparison.
    if (!read) continue;
    // The result is compared with what was read, not with the undamaged record, since an edit may
    // have changed a value legitimately. No clearing of `mc_name` is needed, as the reader ignores
    // that member. If the written text were rejected, `value()` would fail the test too.
    EXPECT_EQ(hw::read_hwcodec_config_json(hw::hwcodec_config_to_json(*read)).value(), *read)
        << damaged;
  }
}
