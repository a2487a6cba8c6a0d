#include "keymote/simulate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keymote/recording_platform.hpp"
#include "support/seams.hpp"

namespace {

using namespace keymote::simulate;
namespace kp = keymote::platform;
using kvt_test::EventValues;
using kvt_test::RecordingEventSystem;

class SimulateTest : public ::testing::Test {
 protected:
  // The values of the event built for `e`, or none when building failed; checks that the source
  // handed over is gone afterwards on either path.
  std::optional<EventValues> build(const SimulatedEvent& e) {
    kp::EventSourceRef source = events_->create_source(kp::SourceState::CombinedSession);
    // When fail_sources is set the source is null, this pointer is empty and the expiry check
    // below passes without proving anything.
    std::weak_ptr<kp::EventSource> watch = source;
    SimResult<kp::EventRef> made = event_to_cg_event(e, std::move(source));
    // The recorded event copies the state out of its source and keeps no reference, so a live
    // event in `made` does not hold the source back. A source still alive here would mean a leaked
    // or retained owner.
    EXPECT_TRUE(watch.expired());
    if (std::holds_alternative<SimulateError>(made)) return std::nullopt;
    auto& event = std::get<kp::EventRef>(made);
    EXPECT_NE(event, nullptr);
    // Returned as a copy, since the event dies with `made` at the end of this function. The cast
    // throws if the event is not one of the recorder's.
    return dynamic_cast<RecordingEventSystem::RecordedEvent&>(*event).values;
  }

  std::shared_ptr<RecordingEventSystem> events_ = std::make_shared<RecordingEventSystem>();
  kvt_test::ScopedEventSystem installed_{events_};
};

TEST(SimulatedKeyCodeTest, KeyTable) {
  // Pairs of key number and expected code; an empty code means that the key has none. The last row
  // tries a number far above the others.
  const std::vector<std::pair<std::uint16_t, std::optional<std::uint16_t>>> table = {
      {0, 0x3A},  {1, 0x3D},   {9, 0x35},   {10, 0x7A},  {12, 0x67},  {18, 0x40},
      {21, 0x5A}, {22, {}},    {25, {}},    {26, 0x78},  {35, 0x7B},  {36, 0x37},
      {46, 0x7E}, {47, {}},    {49, {}},    {50, 0x47},  {64, 0x0C},  {76, 0x00},
      {88, 0x0A}, {90, 0x5D},  {91, {}},    {92, 0x06},  {101, 0x2C}, {102, 0x72},
      {110, 0x5F}, {120, 0x5C}, {125, 0x66}, {126, {}},   {128, {}},   {129, 0x3F},
      {130, 0x6E}, {131, {}},   {137, {}},   {144, {}},   {146, {}},   {147, {}},
      {0xFFFF, {}},
  };
  for (const auto& [number, code] : table)
    EXPECT_EQ(simulated_key_code(SimKey::plain(number)), code) << number;
  // The table above only samples the numbers. Of the 145 from 0 to 144, 120 must have a code and
  // 25 none, so an entry lost or added elsewhere shows here.
  int with_code = 0;
  for (std::uint16_t n = 0; n <= 144; ++n)
    if (simulated_key_code(SimKey::plain(n))) ++with_code;
  EXPECT_EQ(with_code, 120);
  // `Code` keeps the low 16 bits of what it carries.
  EXPECT_EQ(simulated_key_code(SimKey::with_code(0x10035)), 0x35);
  // Here 0xFFFF is a code like others, not a sign of a missing one; the plain key numbered 0xFFFF
  // gives an empty result instead.
  EXPECT_EQ(simulated_key_code(SimKey::with_code(0xFFFFFFFF)), 0xFFFF);
}

TEST(MaskFlagsTest, KeyUpMasksByKeyCode) {
  auto events = std::make_shared<RecordingEventSystem>();
  // All 24 low bits are set, so a bit that the mask clears shows as a zero in the result.
  constexpr kp::EventFlags all = 0xFFFFFF;
  std::vector<std::pair<std::uint16_t, kp::EventFlags>> table;
  // From 0xFFFFFF these codes lose 0x800000 and the low 16 bits except 0x0100, leaving 0x7F0100.
  // Code 114 also loses 0x400000, and 123 to 126 lose 0x200000 instead.
  for (std::uint16_t c : {64, 71, 79, 80, 96, 97, 98, 99, 100, 101, 103, 105, 106, 107, 109, 111,
                          113, 115, 116, 117, 118, 119, 120, 121, 122, 129, 130, 131, 144, 145})
    table.push_back({c, 0x7F0100});
  table.push_back({114, 0x3F0100});
  for (std::uint16_t c : {123, 124, 125, 126}) table.push_back({c, 0x5F0100});
  // Codes next to or between the masked ones, such as 63 and 65 around 64, must pass through
  // unchanged; a range test that is one too wide fails here.
  for (std::uint16_t c : {0, 56, 63, 65, 95, 102, 104, 108, 110, 112, 127, 128, 132, 143, 146})
    table.push_back({c, all});
  for (const auto& [code, expected] : table) {
    kp::EventRef e = events->create_keyboard_event(nullptr, code, false);
    e->set_flags(all);
    // The function takes the event over and hands it back, so `e` is empty until the result is
    // assigned.
    e = mask_flags_on_key_up(std::move(e), code);
    EXPECT_EQ(e->flags(), expected) << code;
  }
  // A failed creation can be passed straight in: null comes back as null.
  EXPECT_EQ(mask_flags_on_key_up(nullptr, 64), nullptr);
}

TEST_F(SimulateTest, KeyEvents) {
  constexpr kp::EventFlags created = RecordingEventSystem::kCreatedFlags;  // 0xFF0101
  struct Case {
    const char* what;
    SimulatedEvent event;
    std::optional<std::uint16_t> code;  // none: fails
    kp::EventType type;
    kp::EventFlags flags;
  };
  // Only releases are masked, and by the resulting code, whether it came from a plain or a raw
  // key. Releasing F1 turns 0xFF0101 into 0x7F0100: 0x800000 and the low bit 0x01 go. Raw keys
  // build an event for kind 4 but not for kinds 0 and 3. In failing rows the type and flags are
  // fillers that are not compared.
  const std::vector<Case> cases = {
      {"release F1 drops secondary-fn and low bits", KeyRelease{SimKey::plain(10)}, 0x7A,
       kp::EventType::KeyUp, 0x7F0100},
      {"release left arrow also drops numeric pad", KeyRelease{SimKey::plain(35)}, 0x7B,
       kp::EventType::KeyUp, 0x5F0100},
      {"release help drops help", KeyRelease{SimKey::plain(102)}, 0x72, kp::EventType::KeyUp,
       0x3F0100},
      {"press F1 keeps its flags", KeyPress{SimKey::plain(10)}, 0x7A, kp::EventType::KeyDown,
       created},
      {"release without a mask", KeyRelease{SimKey::plain(0)}, 0x3A, kp::EventType::KeyUp,
       created},
      {"raw key of kind 4", KeyRelease{SimKey::raw_key({4, 0x38})}, 0x38, kp::EventType::KeyUp,
       created},
      {"raw key masked like its code", KeyRelease{SimKey::raw_key({4, 0x7A})}, 0x7A,
       kp::EventType::KeyUp, 0x7F0100},
      {"raw press", KeyPress{SimKey::raw_key({4, 0xFFFF})}, 0xFFFF, kp::EventType::KeyDown,
       created},
      {"raw key of kind 3", KeyRelease{SimKey::raw_key({3, 0x38})}, {}, {}, 0},
      {"raw key of kind 0", KeyPress{SimKey::raw_key({0, 0x38})}, {}, {}, 0},
      {"code", KeyPress{SimKey::with_code(0x10035)}, 0x35, kp::EventType::KeyDown, created},
      {"key without code", KeyPress{SimKey::plain(22)}, {}, {}, 0},
      {"key without code released", KeyRelease{SimKey::plain(144)}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto v = build(c.event);
    // Must be an assertion that ends the test: it makes sure that the code dereferenced below is
    // present whenever an event was built.
    ASSERT_EQ(v.has_value(), c.code.has_value()) << c.what;
    if (!v) continue;
    EXPECT_EQ(v->key_code, *c.code) << c.what;
    EXPECT_EQ(v->type, c.type) << c.what;
    EXPECT_EQ(v->flags, c.flags) << c.what;
    EXPECT_EQ(v->source_state, kp::SourceState::CombinedSession) << c.what;
  }
}

TEST_F(SimulateTest, WheelDeltasMustFitI32) {
  // The 32-bit limits are held in 64 bits, so that max + 1 and min - 1 are real values, 2147483648
  // and -2147483649, and not overflows.
  constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t dx, dy;
    bool ok;
  };
  // Both limits themselves are accepted. One delta out of range fails the whole event, even when
  // the other is 0; nothing is clamped or cut to 32 bits.
  for (const auto& c : std::vector<Case>{{3, -2, true},
                                         {0, 2147483648LL, false},
                                         {max + 1, 0, false},
                                         {min - 1, 0, false},
                                         {0, min - 1, false},
                                         {max, min, true},
                                         {std::numeric_limits<std::int64_t>::min(), 0, false}}) {
    auto v = build(Wheel{c.dx, c.dy});
    ASSERT_EQ(v.has_value(), c.ok) << c.dx << " " << c.dy;
    if (!v) continue;
    EXPECT_EQ(v->type, kp::EventType::ScrollWheel);
    EXPECT_EQ(v->unit, kp::ScrollUnit::Pixel);
    EXPECT_EQ(v->wheel_count, 2u);
    EXPECT_EQ(v->wheels[0], c.dy);  // the first wheel is vertical
    EXPECT_EQ(v->wheels[1], c.dx);
    EXPECT_EQ(v->wheels[2], 0);
  }
}

TEST_F(SimulateTest, ButtonsAtThePointerAndMoves) {
  // Button descriptions carry no position. The recorder gives this one to events from
  // create_event, so finding it on a button event proves that the pointer was read. Both numbers
  // are exact in binary, which allows the plain equality checks.
  events_->pointer = {12.5, -40.25};
  struct Case {
    SimulatedEvent event;
    std::optional<kp::EventType> type;
  };
  const std::vector<Case> cases = {
      {ButtonPress{SimButton::Left}, kp::EventType::LeftMouseDown},
      {ButtonRelease{SimButton::Left}, kp::EventType::LeftMouseUp},
      {ButtonPress{SimButton::Right}, kp::EventType::RightMouseDown},
      {ButtonRelease{SimButton::Right}, kp::EventType::RightMouseUp},
      {ButtonPress{SimButton::Middle}, {}},
      {ButtonRelease{static_cast<SimButton>(7)}, {}},
  };
  for (const auto& c : cases) {
    auto v = build(c.event);
    ASSERT_EQ(v.has_value(), c.type.has_value());
    if (!v) continue;
    EXPECT_EQ(v->type, *c.type);
    EXPECT_EQ(v->position.x, 12.5);
    EXPECT_EQ(v->position.y, -40.25);
    // Zero for the right button as well; only the event type tells the two apart.
    EXPECT_EQ(v->button, 0u);
    EXPECT_EQ(v->source_state, kp::SourceState::CombinedSession);  // the source handed over
  }
  auto moved = build(MouseMove{1.5, 2000.0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->type, kp::EventType::MouseMoved);
  EXPECT_EQ(moved->position.x, 1.5);
  EXPECT_EQ(moved->position.y, 2000.0);
  EXPECT_EQ(moved->button, 0u);
}

TEST_F(SimulateTest, CreationFailuresAreErrors) {
  events_->fail_events = true;
  for (const SimulatedEvent& e :
       std::vector<SimulatedEvent>{KeyPress{SimKey::plain(0)}, KeyRelease{SimKey::raw_key({4, 1})},
                                   ButtonPress{SimButton::Left}, MouseMove{0, 0}, Wheel{1, 1}})
    EXPECT_FALSE(build(e)) << e.index();
  events_->fail_events = false;
  // The pointer cannot be read without its source.
  events_->fail_sources = true;
  // Events can be built again at this point, so the missing sources alone cause the failure.
  EXPECT_FALSE(build(ButtonPress{SimButton::Left}));
  // create_mouse_event takes the source over on failure too.
  events_->fail_sources = false;
  events_->fail_events = true;
  kp::EventSourceRef source = events_->create_source(kp::SourceState::HidSystem);
  std::weak_ptr<kp::EventSource> watch = source;
  auto made = create_mouse_event(std::move(source), kp::EventType::LeftMouseDown, 0, 1, 2);
  EXPECT_TRUE(std::holds_alternative<SimulateError>(made));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(SimulateError{}.debug(), "SimulateError");
  EXPECT_EQ(SimulateError{}.message(), "Could not simulate event");
}

TEST_F(SimulateTest, WithoutLocationNothingIsBuiltOrPosted) {
  simulate_event(KeyRelease{SimKey::raw_key({4, 0x38})});
  simulate_event(ButtonPress{SimButton::Left});
  // Zero events and sources show that the call stops before building, as even looking up the
  // pointer for the button would have counted.
  EXPECT_EQ(events_->events_created(), 0);
  EXPECT_EQ(events_->sources_created(), 0);
  EXPECT_TRUE(events_->posted().empty());
}

TEST_F(SimulateTest, AConfiguredSimulatorPostsAtItsLocation) {
  // A state other than the CombinedSession used by build(), so the recorded source state shows
  // that the configured source was used.
  configure_simulator(kp::TapLocation::Session,
                      events_->create_source(kp::SourceState::HidSystem));
  simulate_event(KeyRelease{SimKey::raw_key({4, 0x38})});
  simulate_event(KeyRelease{SimKey::raw_key({3, 0x38})});  // fails: nothing posted
  simulate_event(Wheel{0, 1});
  auto posted = events_->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, kp::EventType::KeyUp);
  EXPECT_EQ(posted[0].key_code, 0x38);
  EXPECT_EQ(posted[0].tap, kp::TapLocation::Session);
  EXPECT_EQ(posted[0].source_state, kp::SourceState::HidSystem);
  EXPECT_EQ(posted[0].user_data, std::nullopt);  // only the injector marks its events
  EXPECT_EQ(posted[1].type, kp::EventType::ScrollWheel);
  // Clearing the location stops posting again, as the unchanged count of 2 shows. It also keeps
  // the setting from reaching WithoutLocationNothingIsBuiltOrPosted when tests run in another
  // order.
  configure_simulator(std::nullopt, nullptr);
  simulate_event(Wheel{0, 1});
  EXPECT_EQ(events_->posted().size(), 2u);
}

}  // namespace
