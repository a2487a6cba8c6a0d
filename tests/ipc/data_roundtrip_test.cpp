// Every variant survives writing and reading, whichever of the accepted envelopes carries it.
#include <set>

#include <gtest/gtest.h>

#include "ipc/data/data_json.hpp"
#include "ipc/data_samples.hpp"

namespace ipc = libtovarind::ipc;

namespace {

// The written text {"t":"Name","c":payload} split into the name and the payload text.
std::pair<std::string, std::string> split(const std::string& json) {
  // The opening {"t":" is 6 characters, so the name starts at index 6. In {"t":"Theme","c":"dark"}
  // name_end is 11; the payload starts 6 further on, at 17, and its length is 24 - 11 - 7 = 6,
  // which leaves off the final brace. This works for the writer's compact form alone.
  const std::size_t name_end = json.find('"', 6);
  std::string name = json.substr(6, name_end - 6);
  // A variant without content closes right after its name.
  if (json[name_end + 1] == '}') return {name, ""};
  return {name, json.substr(name_end + 6, json.size() - name_end - 7)};
}

TEST(RoundTripTest, SamplesCoverEveryVariant) {
  // Sets of indexes, so several samples of one variant count once. A variant added without a
  // sample makes the sizes differ below, which keeps the tests that loop over the samples
  // complete.
  std::set<std::size_t> data, fs, keyboard, mouse, portable, privacy;
  for (const auto& d : kvt_test::data_samples()) {
    data.insert(d.index());
    if (auto* v = std::get_if<ipc::data::FS>(&d)) fs.insert(v->value.index());
    if (auto* v = std::get_if<ipc::data::Keyboard>(&d)) keyboard.insert(v->value.index());
    if (auto* v = std::get_if<ipc::data::Mouse>(&d)) mouse.insert(v->value.index());
    if (auto* v = std::get_if<ipc::data::DataPortableService>(&d))
      portable.insert(v->value.index());
    // The state is an enumeration and not a variant, so its number stands in for an index.
    if (auto* v = std::get_if<ipc::data::PrivacyModeState>(&d))
      privacy.insert(static_cast<std::size_t>(v->state));
  }
  EXPECT_EQ(data.size(), ipc::data_variant_count);
  EXPECT_EQ(fs.size(), ipc::fs_variant_names.size());
  EXPECT_EQ(keyboard.size(), ipc::keyboard_variant_names.size());
  EXPECT_EQ(mouse.size(), ipc::mouse_variant_names.size());
  EXPECT_EQ(portable.size(), ipc::portable_service_variant_names.size());
  EXPECT_EQ(privacy.size(), ipc::privacy_mode_state_count);
}

TEST(RoundTripTest, WrittenTextReadsBackEqual) {
  for (const auto& d : kvt_test::data_samples()) {
    const std::string json = ipc::data_to_json(d);
    SCOPED_TRACE(json);
    const auto back = ipc::decode_data_detailed(json);
    ASSERT_TRUE(back.message) << testing::PrintToString(back.error);
    EXPECT_EQ(*back.message, d);
    // Writing the value read must give the same bytes, so the text is stable as well as the value.
    EXPECT_EQ(ipc::data_to_json(*back.message), json);
  }
}

TEST(RoundTripTest, PayloadBeforeTagAndArrayFormReadTheSame) {
  for (const auto& d : kvt_test::data_samples()) {
    const std::string json = ipc::data_to_json(d);
    SCOPED_TRACE(json);
    const auto [name, payload] = split(json);
    // Variants without content must also accept an explicit null, which gives every form below
    // something to put in "c".
    const std::string c = payload.empty() ? "null" : payload;
    for (const std::string& form : {
             "{\"c\":" + c + ",\"t\":\"" + name + "\"}",
             "[\"" + name + "\"," + c + "]",
             "{\"x\":[{}],\"c\":" + c + ",\"y\":0,\"t\":{\"" + name + "\":null},\"z\":\"\"}",
             " {\n\"t\" :\t\"" + name + "\" ,\"c\": " + c + " }\r\n",
         }) {
      SCOPED_TRACE(form);
      const auto back = ipc::decode_data_detailed(form);
      ASSERT_TRUE(back.message) << testing::PrintToString(back.error);
      EXPECT_EQ(*back.message, d);
    }
  }
}

TEST(RoundTripTest, ValuesCopyAndCompare) {
  const auto samples = kvt_test::data_samples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ipc::Data copy = samples[i];
    EXPECT_EQ(copy, samples[i]);
    // Samples must differ pairwise; a comparison that overlooked a field could make two of them
    // equal.
    for (std::size_t j = i + 1; j < samples.size(); ++j) EXPECT_NE(samples[i], samples[j]);
  }
}

}  // namespace
