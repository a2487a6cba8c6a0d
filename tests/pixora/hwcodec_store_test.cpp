/*
 * Checks that a hardware-codec configuration handed over as JSON is held in memory, written to a
 * TOML file and readable from there without change. Each store case works under a temporary home.
 * Text goes in through `set_config`, and the result is compared on two sides: the getters for the
 * record in memory, and the file as Python's `tomllib` parses it, so the writer is not judged by
 * its own reader. The last suite skips the store and drives the TOML text writer directly with
 * names that are hard to quote.
 */
#include "pixora/common/hwcodec_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "hwcodec_test_util.hpp"
#include "kvt_common/paths.hpp"
#include "pixora/common/hwcodec_check.hpp"
#include "support/capture_log.hpp"
#include "support/test_env.hpp"

namespace hw = pixora::common::hwcodec;
using hw::CodecFormat;
using hw::CodecInfo;
using hw::HwCodecConfig;
using hw::HwDeviceType;
using kvt_test::capture_logs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string hwcodec_file() { return kvt_common::config::config_file_path("_hwcodec"); }

// The file's keys and the value of `config`, as an independent TOML reader sees them.
struct ReadBack {
  bool ok = false;
  std::string keys;
  std::string config;
};

// Runs Python through the shell and splits its output at the first newline: key names before it,
// the value of `config` after it. The path is pasted between single quotes, so it must not contain
// one. Standard error is merged in, so when parsing fails `config` carries Python's message for
// the assertion to print.
ReadBack read_back(const std::string& path) {
  const std::string command =
      "/usr/bin/python3 -c \"import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "sys.stdout.write(','.join(sorted(d)) + '\\n' + d['config'])\" '" + path + "' 2>&1";
  ReadBack r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // `pclose` returns the child's wait status, which is zero only if Python exited normally with
  // code 0.
  r.ok = ::pclose(p) == 0;
  const auto nl = out.find('\n');
  r.keys = out.substr(0, nl);
  r.config = nl == std::string::npos ? out : out.substr(nl + 1);
  return r;
}

// Permission, set-id and sticky bits without the file type: a regular file with st_mode 0100600
// gives 0600. A failed `stat` gives 0, which cannot pass for the expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

CodecInfo entry(std::string name, CodecFormat format, std::int32_t priority, HwDeviceType device) {
  return CodecInfo{std::move(name), std::nullopt, format, priority, device};
}

const HwCodecConfig sample{
    99,
    {entry("h264_vaapi", CodecFormat::H264, 1, HwDeviceType::AV_HWDEVICE_TYPE_VAAPI)},
    {entry("hevc_cuvid", CodecFormat::H265, -1, HwDeviceType::AV_HWDEVICE_TYPE_CUDA)}};

}  // namespace

TEST(HwCodecStoreTest, NothingIsHeldBeforeTheFirstSetEvenWithAFileFromAnEarlierRun) {
  kvt_test::TempHome home;
  // The file is written directly, not through `set_config`, so any value the getters returned
  // could only have come from reading it.
  kvt_test::write_file(hwcodec_file(),
                       hw::config_file_text(hw::hwcodec_config_to_pretty_json(sample)));
  EXPECT_FALSE(hw::config_was_set());
  EXPECT_EQ(hw::get_config(), std::nullopt);
  EXPECT_EQ(hw::get_config_json(), std::nullopt);
}

TEST(HwCodecStoreTest, SetKeepsTheRecordAndWritesTheFile) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  hw::set_config(hw::hwcodec_config_to_json(sample));

  EXPECT_TRUE(hw::config_was_set());
  EXPECT_EQ(hw::get_config(), sample);
  EXPECT_EQ(hw::get_config_json(), hw::hwcodec_config_to_json(sample));

  const std::string pretty = hw::hwcodec_config_to_pretty_json(sample);
  // TOML drops a newline that directly follows the opening quotes, so the value starts with the
  // JSON itself. The closing quotes come straight after the JSON, so nothing is added at its end
  // either.
  EXPECT_EQ(kvt_test::read_file(hwcodec_file()), "config = '''\n" + pretty + "'''\n");
  const ReadBack back = read_back(hwcodec_file());
  ASSERT_TRUE(back.ok) << back.config;
  EXPECT_EQ(back.keys, "config");
  EXPECT_EQ(back.config, pretty);
  EXPECT_EQ(mode_of(hwcodec_file()), 0600u);

  EXPECT_THAT(logs.messages_of(hwcodec_test::target),
              ElementsAre("set hwcodec config", hw::fmt_hwcodec_config(sample)));
}

TEST(HwCodecStoreTest, UnreadableTextStoresTheDefaultRecord) {
  kvt_test::TempHome home;
  const std::string default_pretty = hw::hwcodec_config_to_pretty_json({});
  // The last text holds a NUL byte, so its length of 4 is given; without it the string would end
  // after two bytes.
  for (std::string text : {std::string("not json"), std::string(""), std::string("null"),
                           std::string("{\"signature\":1,\"signature\":2}"),
                           std::string("[1,[],[],4]"), std::string("{\"signature\":1"),
                           std::string("\xFF\xFE\x00\x01", 4)}) {
    SCOPED_TRACE(text);
    hw::set_config(hw::hwcodec_config_to_json(sample));  // something else first
    hw::set_config(text);
    EXPECT_EQ(hw::get_config(), HwCodecConfig{});
    EXPECT_EQ(hw::get_config_json(), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
    EXPECT_EQ(read_back(hwcodec_file()).config, default_pretty);
  }
}

TEST(HwCodecStoreTest, LaterSetReplacesTheRecordInMemoryAndInTheFile) {
  kvt_test::TempHome home;
  hw::set_config(hw::hwcodec_config_to_json(sample));
  // The encoder list is empty and the old encoder moves to the decoders, so a merge with the first
  // record or a swap of the two lists would show.
  const HwCodecConfig second{1, {}, sample.ram_encode};
  hw::set_config(hw::hwcodec_config_to_pretty_json(second));
  EXPECT_EQ(hw::get_config(), second);
  EXPECT_EQ(read_back(hwcodec_file()).config, hw::hwcodec_config_to_pretty_json(second));
}

TEST(HwCodecStoreTest, FailedWriteIsLoggedByTheStoreAndMemoryStillChanges) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  // A plain file where the configuration directory belongs: nothing can be written under it.
  const std::string dir = std::filesystem::path(hwcodec_file()).parent_path().string();
  kvt_test::write_file(dir, "in the way");

  hw::set_config(hw::hwcodec_config_to_json(sample));
  EXPECT_EQ(hw::get_config(), sample);
  const auto store_lines = logs.messages_of("kvt_common::config");
  ASSERT_EQ(store_lines.size(), 1u);
  EXPECT_THAT(store_lines[0], StartsWith("Failed to store _hwcodec config: "));
  EXPECT_EQ(kvt_test::read_file(dir), "in the way");
}

TEST(HwCodecStoreTest, NoCheckOnceAConfigurationWasSet) {
  kvt_test::TempHome home;
  // An empty object still counts as a configuration that was set.
  hw::set_config("{}");
  hw::CheckOptions options;
  options.executable = "/bin/true";
  EXPECT_FALSE(hw::launch_check(options));
}

TEST(HwCodecFileTextTest, EveryTextReadsBackUnchanged) {
  struct Case {
    const char* label;
    std::string name;
    const char* opening;  // how the value starts in the file
  };
  // The literal form with apostrophes is expected unless the text cannot stand in it. Two
  // apostrophes in a row are fine, three would end the string, and a raw DEL is not allowed there.
  // Control characters such as \x01 arrive already escaped by JSON, and a literal string leaves
  // those backslashes alone.
  const Case cases[] = {
      {"plain", "h264_vaapi", "config = '''\n"},
      {"apostrophes", "it's 'quoted' ''", "config = '''\n"},
      {"three apostrophes", "a'''b", "config = \"\"\"\n"},
      {"escaped in JSON", "q\"\\\n\t\x01", "config = '''\n"},
      {"DEL", "del\x7F", "config = \"\"\"\n"},
      {"non-ASCII", "caf\xC3\xA9 \xF0\x9F\x98\x80", "config = '''\n"},
  };
  kvt_test::TempHome home;
  const std::string path = home.path() + "/hwcodec.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const HwCodecConfig record{3, {entry(c.name, CodecFormat::VP9, 2, HwDeviceType::AV_HWDEVICE_TYPE_DRM)}, {}};
    const std::string pretty = hw::hwcodec_config_to_pretty_json(record);
    const std::string text = hw::config_file_text(pretty);
    EXPECT_THAT(text, StartsWith(c.opening));
    kvt_test::write_file(path, text);
    const ReadBack back = read_back(path);
    ASSERT_TRUE(back.ok) << back.config;
    EXPECT_EQ(back.config, pretty);
    EXPECT_EQ(hw::read_hwcodec_config_json(back.config).value(), record);
  }
}
