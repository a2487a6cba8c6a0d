#include "privacy_mode.hpp"

#include "ipc/data/data.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace pm = libtovarind::privacy_mode;
using pm::PrivacyModeState;

// What the recording implementations saw, in order.
struct Journal {
  std::vector<std::string> events;
};

// The journal is shared because the selected implementation can outlive the test body, and its
// destructor still writes there.
class RecordingImpl : public pm::PrivacyModeImpl {
 public:
  RecordingImpl(std::string key, std::shared_ptr<Journal> journal,
                kvt_common::Result<void> outcome)
      : key_(std::move(key)), journal_(std::move(journal)), outcome_(std::move(outcome)) {
    journal_->events.push_back("create " + key_);
  }
  ~RecordingImpl() override { journal_->events.push_back("release " + key_); }

  kvt_common::Result<void> turn_off_privacy(std::int32_t conn_id, PrivacyModeState state) override {
    journal_->events.push_back("turn_off " + key_ + " " + std::to_string(conn_id) + " " +
                               std::string(libtovarind::ipc::variant_name(state)));
    return outcome_;
  }
  std::string impl_key() const override { return key_; }

 private:
  std::string key_;
  std::shared_ptr<Journal> journal_;
  kvt_common::Result<void> outcome_;
};

void register_recording(const std::string& key, std::shared_ptr<Journal> journal,
                        kvt_common::Result<void> outcome = {}) {
  // Captured by value: the creator stays registered after this function returns.
  pm::register_creator(key, [journal, outcome](const std::string& k) {
    return std::make_unique<RecordingImpl>(k, journal, outcome);
  });
}

using Events = std::vector<std::string>;

TEST(PrivacyModeTest, WithoutImplementationNothingHappens) {
  EXPECT_EQ(pm::default_privacy_mode_key(), "");
  EXPECT_FALSE(pm::turn_off(0, PrivacyModeState::OffByPeer).has_value());
  for (const char* key : {"", "other-impl", "anything"}) {
    pm::switch_impl(key);
    EXPECT_FALSE(pm::turn_off(0, PrivacyModeState::OffByPeer).has_value()) << key;
  }
}

TEST(PrivacyModeTest, CreatorForDefaultKeyProvidesImplementationAtFirstUse) {
  auto journal = std::make_shared<Journal>();
  register_recording("", journal);
  EXPECT_TRUE(journal->events.empty());
  auto result = pm::turn_off(7, PrivacyModeState::OffUnknown);
  // Two layers: the outer value says that an implementation was there to ask, the inner result is
  // its own answer.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  // The key is empty, hence the trailing space after "create" and the double space after
  // "turn_off".
  EXPECT_EQ(journal->events, (Events{"create ", "turn_off  7 OffUnknown"}));
}

TEST(PrivacyModeTest, SwitchCreatesOnceAndKeepsItForSameOrUnknownKey) {
  auto journal = std::make_shared<Journal>();
  register_recording("k", journal, kvt_common::Error::other("still on"));
  pm::switch_impl("k");
  pm::switch_impl("k");
  // No creator was registered here for this key or the empty one, so "k" stays selected and is not
  // released.
  pm::switch_impl("unregistered");
  pm::switch_impl("");
  auto result = pm::turn_off(0, PrivacyModeState::OffByPeer);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_error());
  EXPECT_EQ(result->error().message, "still on");
  EXPECT_EQ(journal->events, (Events{"create k", "turn_off k 0 OffByPeer"}));
}

TEST(PrivacyModeTest, SwitchToAnotherKeyReleasesThePreviousWithoutTurningItOff) {
  auto journal = std::make_shared<Journal>();
  register_recording("a", journal);
  register_recording("b", journal);
  pm::switch_impl("a");
  pm::switch_impl("b");
  ASSERT_TRUE(pm::turn_off(3, PrivacyModeState::OffSucceeded).has_value());
  // The new implementation is built before the old one is destroyed, and no "turn_off a" appears
  // between them.
  EXPECT_EQ(journal->events,
            (Events{"create a", "create b", "release a", "turn_off b 3 OffSucceeded"}));
}

}  // namespace
