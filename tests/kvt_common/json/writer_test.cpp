// The JSON writer appending to a buffer that already holds text: what was there stays, and the
// text of many short-lived writers over a long buffer is the text one writer gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvt_common/json/writer.hpp"

namespace {

using kvt_common::json::Writer;

// Texts with runs to copy, escapes, a byte that is no UTF-8 and one long enough to make a
// writer grow several times on its own.
std::vector<std::string> texts() {
  std::vector<std::string> out = {"", "plain", "quote \" and \\ back",
                                  std::string("nul \0 tab \t", 11), "\x1f\x7f\xc3\xbc",
                                  "bad \xff byte"};
  out.push_back(std::string(5000, 'x') + "\n" + std::string(3000, 'y'));
  return out;
}

void write_all(Writer& w, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& t : texts()) {
      w.string(t);
      w.raw(',');
      w.integer(static_cast<std::int64_t>(-r));
    }
  }
}

TEST(JsonWriterTest, WritersOverALongBufferWriteWhatOneWriterWrites) {
  std::string one;
  {
    Writer w(one);
    write_all(w, 300);
    w.finish();
  }
  for (const std::size_t prefix : {0, 1, 127, 128, 100'000}) {
    const std::string before(prefix, 'p');
    std::string many = before;
    for (int r = 0; r < 300; ++r) {
      for (const std::string& t : texts()) {
        Writer w(many);
        w.string(t);
        w.raw(',');
        w.integer(static_cast<std::int64_t>(-r));
        w.finish();
      }
    }
    ASSERT_EQ(many.size(), prefix + one.size()) << prefix;
    EXPECT_EQ(many.compare(0, prefix, before), 0) << prefix;
    EXPECT_TRUE(many.compare(prefix, std::string::npos, one) == 0) << prefix;
  }
  EXPECT_EQ(one.substr(0, 42), R"("",0"plain",0"quote \" and \\ back",0"nul )");
}

}  // namespace
