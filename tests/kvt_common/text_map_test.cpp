// The settings map against a standard map driven by the same operations: same entries, same
// order, same answers, whatever the order of insertion, replacement and removal.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvt_common/text_map.hpp"

namespace {

using kvt_common::TextMap;
using Reference = std::map<std::string, std::string>;

// Copies the entries in iteration order into plain pairs, so comparing two results checks order as
// well as content and does not rely on the map's own `==`.
std::vector<std::pair<std::string, std::string>> entries_of(const TextMap& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v);
  return out;
}
std::vector<std::pair<std::string, std::string>> entries_of(const Reference& m) {
  return {m.begin(), m.end()};
}

TEST(TextMapTest, KeyOrderLaterAssignmentsAndLookups) {
  TextMap m;
  EXPECT_TRUE(m.insert_or_assign("b", "2"));
  EXPECT_TRUE(m.insert_or_assign("a", "1"));
  EXPECT_TRUE(m.insert_or_assign("c", "3"));
  // The return value tells whether the name was new, not whether the call succeeded: replacing "a"
  // or "c" returns false and still changes the text.
  EXPECT_FALSE(m.insert_or_assign("a", "a much longer value than before"));
  EXPECT_FALSE(m.insert_or_assign("c", ""));
  EXPECT_EQ(entries_of(m),
            entries_of(Reference{{"a", "a much longer value than before"}, {"b", "2"}, {"c", ""}}));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("b"), "2");
  EXPECT_THROW((void)m.at("x"), std::out_of_range);
  EXPECT_EQ(m.find("x"), m.end());
  EXPECT_EQ(m.count("c"), 1u);
  EXPECT_EQ(m.find("a")->second, "a much longer value than before");

  // A braced list keeps the first of repeated names, like a standard map's.
  EXPECT_EQ((TextMap{{"k", "1"}, {"k", "2"}}), (TextMap{{"k", "1"}}));
  // Unlike `insert_or_assign`, `insert` leaves an existing entry alone, so "b" must still read "2"
  // afterwards.
  EXPECT_FALSE(m.insert("b", "other"));
  EXPECT_EQ(m.at("b"), "2");
  // "ab" sorts between "a" and "b", so the returned iterator has to point at the new entry in its
  // sorted place, with "b" right after it.
  auto [it, added] = m.emplace("ab", "x");
  EXPECT_TRUE(added);
  EXPECT_EQ(it->first, "ab");
  EXPECT_EQ(std::next(it)->first, "b");
}

TEST(TextMapTest, EqualityComparesEntriesNotTheBuffer) {
  TextMap a{{"a", "1"}, {"b", "2"}};
  TextMap b;
  // Reaches the entries of `a` by another route: reverse order of insertion, and a long text later
  // replaced by a short one.
  b.insert_or_assign("b", "a long value that leaves unused text behind");
  b.insert_or_assign("a", "1");
  b.insert_or_assign("b", "2");
  EXPECT_EQ(a, b);
  b.insert_or_assign("c", "");
  EXPECT_NE(a, b);
  EXPECT_EQ(b.erase("c"), 1u);
  EXPECT_EQ(b.erase("c"), 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (TextMap{{"a", "1"}, {"b", "3"}}));
  // An empty name with an empty text is still an entry, so this map is not equal to one without
  // entries.
  EXPECT_NE((TextMap{}), (TextMap{{"", ""}}));
}

TEST(TextMapTest, TextsFromTheMapItselfSurviveItsGrowth) {
  TextMap m{{"seed", std::string(20, 's')}};
  for (int i = 0; i < 40; ++i) {
    const auto [k, v] = *m.begin();
    // "seed" is a prefix of every "seedN" and sorts before them, so `begin()` stays on it through
    // all 40 rounds. The name is copied to build a new one, while the value is passed as a view
    // that must stay readable while the map grows.
    m.insert_or_assign(std::string(k) + std::to_string(i), v);  // the value views the buffer
    m.insert_or_assign(m.begin()->first, std::prev(m.end())->second);  // both view it too
  }
  for (const auto& [k, v] : m) EXPECT_EQ(v, std::string(20, 's')) << k;
}

TEST(TextMapTest, ManyReplacementsKeepOnlyTheLatestTexts) {
  TextMap m{{"a", "1"}, {"z", "26"}};
  for (int i = 0; i < 2000; ++i) m.insert_or_assign("m", std::string(10 + i % 90, 'x') + std::to_string(i));
  // The last round has i = 1999, and 1999 % 90 is 19, so the surviving text is 29 times 'x'
  // followed by "1999". The neighbours on both sides must come through the 2000 replacements
  // unchanged.
  EXPECT_EQ(m, (TextMap{{"a", "1"}, {"m", std::string(10 + 1999 % 90, 'x') + "1999"}, {"z", "26"}}));
}

TEST(TextMapTest, MovedFromIsEmptyAndUsable) {
  TextMap a{{"a", "1"}};
  TextMap b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state is specified
  a.insert_or_assign("x", "y");
  EXPECT_EQ(a, (TextMap{{"x", "y"}}));
  EXPECT_EQ(b, (TextMap{{"a", "1"}}));
}

TEST(TextMapTest, RandomOperationsMatchAStandardMap) {
  // A fixed seed lets the same build repeat the run, so a reported round and step can be reached
  // again.
  std::mt19937 rng(7);
  // Names chosen for ordering: the empty one, prefixes of each other, a control byte after "b",
  // and bytes above 0x7F, which `std::string` compares as unsigned and so puts after "zz". With
  // only eleven names, operations often hit one that is already present.
  const std::vector<std::string> keys = {"", "a", "ab", "b", "b\x01", "zz", "\xc3\xbc", "key-00",
                                         "key-01", "key-10", "a-long-settings-name-0123456789"};
  auto value = [&] { return std::string(rng() % 70, static_cast<char>('a' + rng() % 26)); };
  for (int round = 0; round < 200; ++round) {
    TextMap m;
    Reference r;
    for (int step = 0; step < 300; ++step) {
      const std::string& k = keys[rng() % keys.size()];
      switch (rng() % 6) {
        case 0:
        case 1: {
          const std::string v = value();
          // The reference is asked before it is changed on the next line; in the other order
          // `count` would always be 1.
          EXPECT_EQ(m.insert_or_assign(k, v), r.count(k) == 0);
          r.insert_or_assign(k, v);
          break;
        }
        case 2: {
          const std::string v = value();
          EXPECT_EQ(m.insert(k, v), r.insert({k, v}).second);
          break;
        }
        case 3: EXPECT_EQ(m.erase(k), r.erase(k)); break;
        case 4: {
          // Lengths run from 0 to 69, so the condition also takes out empty values, and one call
          // may remove several entries or none.
          const auto removed = m.erase_if([&](const auto& e) { return e.second.size() % 5 == 0; });
          EXPECT_EQ(removed, std::erase_if(r, [](const auto& e) { return e.second.size() % 5 == 0; }));
          break;
        }
        default: {
          const auto it = m.find(k);
          // An assertion rather than an expectation, because the branch below dereferences the
          // iterator and calls `r.at(k)`.
          ASSERT_EQ(it == m.end(), r.count(k) == 0);
          if (it != m.end()) {
            EXPECT_EQ(it->second, r.at(k));
            // Taken before the erase, so the lookups below show that the copy keeps its entry when
            // the original loses it.
            const TextMap copy = m;
            m.erase(it);
            r.erase(k);
            EXPECT_EQ(copy.at(k), copy.find(k)->second);
          }
          break;
        }
      }
      // Compares the whole content after every step and stops at the first difference, so the
      // message names the operation that caused it.
      ASSERT_EQ(entries_of(m), entries_of(r)) << "round " << round << " step " << step;
    }
    TextMap copy = m;
    EXPECT_EQ(copy, m);
  }
}

// A map built from entries in the order a text gives them is the map that assigning each
// entry in turn gives, whatever the order: the last value of a repeated name wins.
TEST(TextMapTest, BuilderGivesWhatAssigningEachEntryInTurnGives) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  std::mt19937 rng(11);
  const std::vector<std::string> keys = {"", "a", "ab", "b", "b\x01", "zz", "\xc3\xbc", "key-00",
                                         "key-01", "key-10", "a-long-settings-name-0123456789"};
  std::vector<Entries> orders = {
      {},
      {{"a", "1"}, {"b", "2"}, {"c", "3"}},
      {{"c", "3"}, {"b", "2"}, {"a", "1"}},
      {{"a", "1"}, {"a", "2"}, {"b", "x"}, {"b", ""}},
      {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"c", "5"}, {"a", "6"}},
      {{"m", "long value, replaced by a short one"}, {"a", "1"}, {"m", "s"}, {"", "empty"}},
  };
  for (int round = 0; round < 200; ++round) {
    Entries e;
    for (int i = static_cast<int>(rng() % 300); i > 0; --i)
      e.emplace_back(keys[rng() % keys.size()],
                     std::string(rng() % 200, static_cast<char>('a' + rng() % 26)));
    orders.push_back(std::move(e));
  }
  // Enough descending names and dropped repeats to have the buffer packed.
  Entries many;
  for (int i = 3000; i-- > 0;)
    many.emplace_back("key-" + std::to_string(i), std::string(i % 7, 'v'));
  for (int i = 0; i < 3000; i += 3) many.emplace_back("key-" + std::to_string(i), "again");
  orders.push_back(std::move(many));
  // Two names given in turn, many times over, and a third once in the middle.
  Entries alternating;
  for (int i = 0; i < 10'000; ++i) {
    alternating.emplace_back(i % 2 ? "a" : "b", std::to_string(i));
    if (i == 4321) alternating.emplace_back("ab", "once");
  }
  orders.push_back(std::move(alternating));

  for (std::size_t n = 0; n < orders.size(); ++n) {
    TextMap::Builder builder;
    TextMap assigned;
    Reference reference;
    for (const auto& [k, v] : orders[n]) {
      builder.put(k, v);
      assigned.insert_or_assign(k, v);
      reference.insert_or_assign(k, v);
    }
    TextMap built = builder.finish();
    ASSERT_EQ(entries_of(built), entries_of(reference)) << "order " << n;
    EXPECT_EQ(built, assigned) << "order " << n;
    // The built map is an ordinary one: lookups, changes and removals work on it.
    for (const auto& [k, v] : reference) EXPECT_EQ(built.at(k), v) << "order " << n;
    EXPECT_TRUE(built.insert_or_assign("key-0a", "new"));
    reference.insert_or_assign("key-0a", "new");
    EXPECT_EQ(built.erase("a"), reference.erase("a"));
    EXPECT_EQ(entries_of(built), entries_of(reference)) << "order " << n;
  }
}

}  // namespace
