#include "server/input_service.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "keymote/macos/macos_impl.hpp"
#include "keymote/platform/main_queue.hpp"
#include "keymote/recording_platform.hpp"
#include "support/capture_log.hpp"
#include "support/seams.hpp"

namespace {

using namespace libtovarind::server::input_service;
using keymote::Key;
using keymote::KeyboardKey;
namespace kp = keymote::platform;
using kvt_test::RecordingEventSystem;
using std::chrono::milliseconds;

constexpr const char* kTarget = "libtovarind::server::input_service";

// A recording event system of each case's own, installed for the case: the process-wide
// injector that uses it is made afresh in every case.
class InputServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = &kvt_test::capture_logs();
    set_monotonic_clock([this] { return now_; });
    // Whatever an earlier case in this process left recorded or queued.
    release_stale_keys(true);
    kp::run_main_queue();
    keymote::simulate::configure_simulator(std::nullopt, nullptr);
    events().clear();
    logs_->clear();
  }
  void TearDown() override { set_monotonic_clock({}); }

  std::vector<std::uint16_t> posted_codes() const {
    std::vector<std::uint16_t> out;
    for (const auto& e : events().posted()) out.push_back(e.key_code);
    return out;
  }

  RecordingEventSystem& events() const { return *events_; }

  // Far enough from zero that a case can place a press an hour in the past without a negative
  // moment.
  Moment now_ = std::chrono::hours(1000);
  kvt_test::CapturingLogger* logs_ = nullptr;

 private:
  std::shared_ptr<RecordingEventSystem> events_ = std::make_shared<RecordingEventSystem>();
  kvt_test::ScopedEventSystem installed_{events_};
};

// Checks the size, a sample of the entries and the numbers just outside the range. Keys may
// repeat: both 1 and 45 stand for Alt.
TEST(ControlKeyMapTest, NumbersToKeys) {
  const auto& map = control_key_map();
  EXPECT_EQ(map.size(), 75u);
  const std::vector<std::pair<std::int32_t, Key>> table = {
      {1, Key::Alt},        {2, Key::Backspace}, {3, Key::CapsLock},   {4, Key::Control},
      {9, Key::F1},         {10, Key::F10},      {13, Key::F2},        {23, Key::Meta},
      {24, Key::Option},    {30, Key::Space},    {31, Key::Tab},       {32, Key::UpArrow},
      {33, Key::Numpad0},   {42, Key::Numpad9},  {43, Key::Cancel},    {44, Key::Clear},
      {45, Key::Alt},       {46, Key::Pause},    {47, Key::Kana},      {57, Key::Snapshot},
      {61, Key::Separator}, {62, Key::Scroll},   {63, Key::NumLock},   {64, Key::RWin},
      {72, Key::NumpadEnter}, {73, Key::RightShift}, {75, Key::RightAlt},
  };
  for (const auto& [number, key] : table) {
    ASSERT_EQ(map.count(number), 1u) << number;
    EXPECT_EQ(map.at(number), KeyboardKey::plain(key)) << number;
  }
  for (std::int32_t absent : {0, -1, 76, 9998, 9999})
    EXPECT_EQ(map.count(absent), 0u) << absent;
  // Never in the map: the Command synonyms, the volume keys and the data-carrying keys.
  for (const auto& [number, key] : map)
    for (Key k : {Key::Command, Key::Super, Key::Windows, Key::VolumeUp, Key::VolumeDown,
                  Key::Mute, Key::Layout, Key::Raw})
      EXPECT_NE(key.key, k) << number;
}

TEST_F(InputServiceTest, ReleaseOfAControlKeyPostsItsKeyUp) {
  struct Case {
    std::uint64_t number;
    std::optional<std::uint16_t> code;  // none: nothing happens
    const char* logged;
  };
  const std::vector<Case> cases = {
      {1, 0x3A, "Fixed Alt timeout"},   {45, 0x3A, "Fixed Alt timeout"},
      {44, 0x47, "Fixed Clear timeout"}, {47, 0xFFFF, "Fixed Kana timeout"},
      {23, 0x37, "Fixed Meta timeout"}, {75, 0x3D, "Fixed RightAlt timeout"},
      {0, {}, nullptr},                 {76, {}, nullptr},
      {9998, {}, nullptr},              {9999, {}, nullptr},
      {1ull << 32 | 1, {}, nullptr},    // not number 1 under a 32-bit cut
  };
  for (const auto& c : cases) {
    events().clear();
    logs_->clear();
    // Released directly, not through the queue, so the event is there without a call to
    // `run_main_queue`.
    release_held_key(PressedKey::injector(c.number));
    auto posted = events().posted();
    if (!c.code) {
      EXPECT_TRUE(posted.empty()) << c.number;
      EXPECT_TRUE(logs_->messages_of(kTarget).empty()) << c.number;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << c.number;
    EXPECT_EQ(posted[0].type, kp::EventType::KeyUp) << c.number;
    EXPECT_EQ(posted[0].key_code, *c.code) << c.number;
    EXPECT_EQ(posted[0].flags, 0u) << c.number;  // the injector's own flags, none
    EXPECT_EQ(posted[0].user_data, 100) << c.number;
    EXPECT_EQ(posted[0].tap, kp::TapLocation::Hid) << c.number;
    EXPECT_EQ(posted[0].source_state, kp::SourceState::CombinedSession) << c.number;
    // Compares all debug messages, so a second line from anywhere would fail the case as well.
    EXPECT_EQ(logs_->messages_at(kvt_common::log::Level::Debug),
              std::vector<std::string>{c.logged})
        << c.number;
  }
}

TEST_F(InputServiceTest, ReleaseOfARawKeyGoesThroughTheSimulator) {
  // Unconfigured, as in the service: nothing.
  release_held_key(PressedKey::raw(4, 0x38));
  // Counts events made, not just posted, so an event created and then dropped would be noticed.
  EXPECT_EQ(events().events_created(), 0);

  keymote::simulate::configure_simulator(
      kp::TapLocation::Hid, events().create_source(kp::SourceState::HidSystem));
  release_held_key(PressedKey::raw(4, 0x38));
  release_held_key(PressedKey::raw(3, 0x38));  // not a virtual key code: nothing
  auto posted = events().posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, kp::EventType::KeyUp);
  EXPECT_EQ(posted[0].key_code, 0x38);
  // Unlike the injector's key-ups, which carry flags of 0, this event keeps the flags it was
  // created with.
  EXPECT_EQ(posted[0].flags, RecordingEventSystem::kCreatedFlags);  // 0x38 has no mask
  EXPECT_TRUE(logs_->messages_of(kTarget).empty());
}

TEST_F(InputServiceTest, TrackKeyStateRecordsAndForgets) {
  track_key_state(PressedKey::injector(1), true);
  now_ += milliseconds(5);
  track_key_state(PressedKey::raw(4, 1), true);
  track_key_state(PressedKey::injector(1), true);  // again: the later moment
  track_key_state(PressedKey::injector(2), false);  // not there: nothing
  auto keys = pressed_keys();
  ASSERT_EQ(keys.size(), 2u);
  // Pressed at the start and again 5 ms later; the second press overwrites the first moment and
  // adds no entry.
  EXPECT_EQ(keys.at(PressedKey::injector(1)), now_);
  EXPECT_EQ(keys.count(PressedKey::raw(4, 1)), 1u);
  EXPECT_EQ(keys.count(PressedKey::raw(1, 4)), 0u);
  // 4 << 16 | 1 is 262145. An injector key with that number is not the raw key (4, 1), so the two
  // kinds must not be packed into one number for comparison.
  EXPECT_EQ(keys.count(PressedKey::injector(4 << 16 | 1)), 0u);
  track_key_state(PressedKey::injector(1), false);
  EXPECT_EQ(pressed_keys().size(), 1u);
}

// The limit is 360000 ms, inclusive, and the held time is cut to whole milliseconds before the
// comparison. Control, held for 359999 ms, stays; Alt, held for exactly 360000 ms, goes.
TEST_F(InputServiceTest, StaleKeysAreReleasedFromSixMinutesOn) {
  const Moment start = now_;
  struct Case {
    PressedKey key;
    Moment pressed;
    bool released;
  };
  const std::vector<Case> cases = {
      {PressedKey::injector(1), start - milliseconds(360000), true},
      {PressedKey::injector(4), start - milliseconds(359999), false},
      {PressedKey::injector(44), start - milliseconds(359999) - std::chrono::nanoseconds(999999),
       false},  // 359999.999999 ms counts as 359999
      {PressedKey::injector(9999), start - milliseconds(3600000), true},  // forgotten, no key-up
      {PressedKey::injector(2), start + milliseconds(10), false},  // clock behind: held 0
  };
  for (const auto& c : cases) {
    // Moves the clock to each press moment, since `track_key_state` stamps the entry with the
    // current time.
    now_ = c.pressed;
    track_key_state(c.key, true);
  }
  now_ = start;
  release_stale_keys(false);
  // Forgotten at once; the key-ups wait for the main thread.
  auto keys = pressed_keys();
  for (const auto& c : cases) EXPECT_EQ(keys.count(c.key), c.released ? 0u : 1u);
  EXPECT_TRUE(events().posted().empty());
  // Two tasks for the two forgotten keys, 1 and 9999, but one event: 9999 has no key behind it, so
  // its task posts nothing.
  EXPECT_EQ(kp::run_main_queue(), 2u);
  EXPECT_EQ(posted_codes(), std::vector<std::uint16_t>{0x3A});

  // Forced, the rest go, however recent.
  events().clear();
  release_stale_keys(true);
  EXPECT_TRUE(pressed_keys().empty());
  EXPECT_EQ(kp::run_main_queue(), 3u);
  auto codes = posted_codes();
  // Sorted because the order in which the remaining keys are released is not part of what is
  // checked.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x33, 0x3B, 0x47}));  // Backspace Control Clear
}

TEST_F(InputServiceTest, NothingRecordedQueuesNothing) {
  for (bool force : {false, true}) {
    release_stale_keys(force);
    EXPECT_EQ(kp::run_main_queue(), 0u) << force;
  }
}

TEST_F(InputServiceTest, AReleasedKeyIsForgottenEvenWhenNoEventCanBeMade) {
  events().fail_events = true;
  track_key_state(PressedKey::injector(1), true);
  release_stale_keys(true);
  // The event is made when the queued task runs, so the failure must stay switched on until after
  // this call. It is switched off again because the recording system is shared with the other
  // cases.
  kp::run_main_queue();
  events().fail_events = false;
  EXPECT_TRUE(pressed_keys().empty());
  EXPECT_TRUE(events().posted().empty());
  EXPECT_EQ(logs_->messages_at(kvt_common::log::Level::Debug),
            std::vector<std::string>{"Fixed Alt timeout"});
}

// The once-only state belongs to the process, so no other case in it may call
// `fix_key_down_timeout_at_exit` first.
TEST_F(InputServiceTest, ExitReleaseRunsOncePerProcess) {
  track_key_state(PressedKey::injector(1), true);
  track_key_state(PressedKey::injector(29), true);  // Shift
  fix_key_down_timeout_at_exit();
  EXPECT_TRUE(pressed_keys().empty());
  EXPECT_EQ(logs_->messages_at(kvt_common::log::Level::Info),
            std::vector<std::string>{"fix_key_down_timeout_at_exit"});
  EXPECT_EQ(kp::run_main_queue(), 2u);
  EXPECT_EQ(events().posted().size(), 2u);

  logs_->clear();
  track_key_state(PressedKey::injector(1), true);
  fix_key_down_timeout_at_exit();
  // The second call does nothing: the key stays recorded, nothing is queued and no line is logged.
  // The next `SetUp` clears the leftover entry.
  EXPECT_EQ(pressed_keys().size(), 1u);
  EXPECT_EQ(kp::run_main_queue(), 0u);
  EXPECT_TRUE(logs_->entries().empty());
}

// A plain TEST, so the fixture does not install a working event system first. The fork copies the
// state of the parent, which therefore must not have created the injector yet.
TEST(InputServiceNoSourceTest, WithoutAnEventSourceNothingIsPostedButTheReleaseIsLogged) {
  // In a child of its own: the process-wide injector must be created without a source.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto events = std::make_shared<RecordingEventSystem>();
    events->fail_sources = true;
    kp::set_event_system(events);
    auto& logs = kvt_test::capture_logs();
    release_held_key(PressedKey::injector(1));
    const bool ok = events->events_created() == 0 && events->posted().empty() &&
                    logs.messages_at(kvt_common::log::Level::Debug) ==
                        std::vector<std::string>{"Fixed Alt timeout"};
    // The child reports through its exit code and leaves at once, without running static
    // destructors or the rest of the test program.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a crashed child from one whose check failed: a death by signal stops here, a failed
  // check shows as status 1 below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
