/*
 * Checks the message variant as a value type, with no JSON involved. Each case builds Data values
 * from alternatives and compares index, name or equality. The index and the name must fit the
 * alternative held, an absent payload must not equal an empty one, and a copied message must share
 * no state with its source.
 */
#include "ipc/data/data.hpp"

#include <gtest/gtest.h>

namespace ipc = libtovarind::ipc;
namespace data = libtovarind::ipc::data;

namespace {

// The index is the position in the variant, so inserting or moving an alternative shifts those
// after it and fails the samples behind that point.
TEST(DataModelTest, IndexIsTheVariantNumber) {
  EXPECT_EQ(ipc::Data{data::Login{}}.index(), 0u);
  EXPECT_EQ(ipc::Data{data::Close{}}.index(), 7u);
  EXPECT_EQ(ipc::Data{data::FS{}}.index(), 16u);
  EXPECT_EQ(ipc::Data{data::PrivacyModeState{}}.index(), 20u);
  EXPECT_EQ(ipc::Data{data::DataPortableService{}}.index(), 30u);
  EXPECT_EQ(ipc::Data{data::SocksWs{}}.index(), 48u);
  EXPECT_EQ(ipc::variant_name(ipc::Data{data::SocksWs{}}), "SocksWs");
  EXPECT_EQ(ipc::variant_name(ipc::Data{data::WaylandScreencastRestoreToken{}}),
            "WaylandScreencastRestoreToken");
  EXPECT_EQ(ipc::variant_name(ipc::FS{ipc::fs::Rename{}}), "Rename");
  EXPECT_EQ(ipc::variant_name(ipc::DataMouse{ipc::mouse::Refresh{}}), "Refresh");
  EXPECT_EQ(ipc::variant_name(ipc::PrivacyModeState::OffUnknown), "OffUnknown");
}

TEST(DataModelTest, NoneAndEmptyPayloadsAreDifferentMessages) {
  EXPECT_NE((ipc::Data{data::Config{"id", std::nullopt}}), (ipc::Data{data::Config{"id", ""}}));
  EXPECT_NE(ipc::Data{data::Options{}}, ipc::Data{data::Options{ipc::TextMap{}}});
  EXPECT_NE(ipc::Data{data::HwCodecConfig{}}, ipc::Data{data::HwCodecConfig{""}});
  using Answer = std::pair<std::optional<ipc::Socks5Server>, std::string>;
  const ipc::Data request{data::SocksWs{}};
  const ipc::Data no_proxy{data::SocksWs{Answer{std::nullopt, "Y"}}};
  const ipc::Data proxy{data::SocksWs{Answer{ipc::Socks5Server{}, "Y"}}};
  EXPECT_NE(request, no_proxy);
  EXPECT_NE(no_proxy, proxy);
  EXPECT_NE(request, proxy);
  EXPECT_EQ(proxy, (ipc::Data{data::SocksWs{Answer{ipc::Socks5Server{}, "Y"}}}));
}

TEST(DataModelTest, OutOfLinePayloadsCopyDeeply) {
  ipc::ConfigPair records;
  records.first.id = "123";
  ipc::Data original{data::SyncConfig{records}};
  ipc::Data copy = original;
  // Writes through the copy's held object; a copy that shared it would turn the original's 123
  // into 456.
  std::get<data::SyncConfig>(copy).value->first.id = "456";
  EXPECT_EQ(std::get<data::SyncConfig>(original).value->first.id, "123");
  EXPECT_NE(original, copy);
  ipc::Data moved = std::move(copy);
  EXPECT_EQ(std::get<data::SyncConfig>(moved).value->first.id, "456");
}

}  // namespace
