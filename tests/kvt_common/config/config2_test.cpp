/*
 * Checks how the Config2 record is read from and written to its TOML file, including which faults
 * cost one field and which cost the whole document. The tests put a file into a temporary home or
 * store a record there, then compare the record, the bytes on disk and the captured log lines.
 * init_config2 reads the file afresh, while config2_snapshot gives the record held in memory,
 * loading it on first use; comparing the two shows where memory and disk differ. Secrets are plain
 * in the record but encrypted in the file.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config_test_util.hpp"
#include "kvt_common/config/config.hpp"
#include "kvt_common/config/password_security.hpp"
#include "support/capture_log.hpp"

#include <pthread.h>

#include <iterator>
#include <random>

namespace cfg = kvt_common::config;
namespace ps = kvt_common::password_security;
using config_test::config_target;
using config_test::file_of;
using kvt_test::capture_logs;

namespace {

// The line contains the path, so this is called while the test's temporary home exists.
std::string load_line(const std::string& message) {
  return "Failed to load config '" + file_of("2") + "': " + message;
}

}  // namespace

TEST(Config2Test, MissingFileGivesDefaultsAndWritesNothing) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  EXPECT_EQ(cfg::config2_snapshot(), cfg::Config2{});
  EXPECT_FALSE(config_test::exists(file_of("2")));
  EXPECT_TRUE(logs.messages_of(config_target).empty());
}

TEST(Config2Test, FilesThatLoadWithoutComplaint) {
  // A plain field of the wrong type or out of range falls back to its default and the others stay:
  // serial = 2147483648 is one above the 32-bit maximum and gives 0, while nat_type = 2 is kept.
  // One value in options that is not a string empties the whole map. An array fills the socks
  // fields by position, and a missing one stays empty. An empty array or a date still makes socks
  // present, with empty fields.
  const std::pair<const char*, cfg::Config2> cases[] = {
      {"", {}},
      {"\xEF\xBB\xBFrendezvous_server = \"a.example\"\n", {.rendezvous_server = "a.example"}},
      {"unknown = [1, \"x\"]\nserial = 7\n", {.serial = 7}},
      {"nat_type = \"1\"\nserial = 4\n", {.serial = 4}},
      {"serial = 2147483648\nnat_type = 2\n", {.nat_type = 2}},
      {"serial = -5\n", {.serial = -5}},
      {"rendezvous_server = 12\nunlock_pin = true\ntrusted_devices = 1.5\nserial = 9\n", {.serial = 9}},
      {"serial = 5\n[options]\na = \"1\"\nb = 2\n", {.serial = 5}},
      {"[options]\na = \"1\"\n\"b c\" = \"\"\n", {.options = {{"a", "1"}, {"b c", ""}}}},
      {"options = \"x\"\n", {}},
      {"socks = { proxy = \"h:1\", extra = 3, username = 5 }\n",
       {.socks = cfg::Socks5Server{"h:1", "", ""}}},
      {"socks = [\"h:1\", \"u\"]\n", {.socks = cfg::Socks5Server{"h:1", "u", ""}}},
      {"socks = []\n", {.socks = cfg::Socks5Server{}}},
      {"socks = 1979-05-27T07:32:00Z\n", {.socks = cfg::Socks5Server{}}},
      // Inside the settings table a repeated key keeps its later value, however it is written.
      {"[options]\na = \"1\"\nb = \"x\"\na = \"2\"\n", {.options = {{"a", "2"}, {"b", "x"}}}},
      {"[options]\n\"a\" = \"1\"\n'a' = \"2\"\n\"\\u0061\" = \"3\"\n", {.options = {{"a", "3"}}}},
      {"options = { a = \"1\", b = \"2\", a = \"3\" }\nserial = 1\n",
       {.serial = 1, .options = {{"a", "3"}, {"b", "2"}}}},
      {"options.a = \"1\"\noptions . \"a\" = \"2\"\n", {.options = {{"a", "2"}}}},
      {"[options] # a = \"0\"\na = \"1\" # a = \"9\"\na = \"2\"\n", {.options = {{"a", "2"}}}},
      {"[options]\na = \"\"\"\nb = \"x\"\n\"\"\"\nb = '''\na = \"y\"\n'''\n",
       {.options = {{"a", "b = \"x\"\n"}, {"b", "a = \"y\"\n"}}}},
      {"[options]\na = '''x\na = 1'''\na = \"\"\"q\\\"\"\"\"\"\na = \"2\"\n", {.options = {{"a", "2"}}}},
      {"[options]\nk = \"a\"\r\nk = \"b\"\r\n", {.options = {{"k", "b"}}}},
      {"options.a.x = \"1\"\noptions.a = \"2\"\n", {.options = {{"a", "2"}}}},
      {"[options]\na.x = \"1\"\na.y = \"2\"\n", {}},  // a table inside: no settings
      {"[options]\na = { x = 1, x = 2 }\na = \"2\"\n", {.options = {{"a", "2"}}}},
      // Dropped repeats whose values hold repeated keys of their own, after other drops and
      // skipped keys: each value is checked as it stands in the file.
      {"foo = 1\nfoo = 2\n[options]\na = \"0\"\na = \"1\"\nb = { x = 1, x = 2 }\n"
       "b = { y = [{z = 1, z = 2}], y = 3 }\nb = \"3\"\na = \"4\"\n",
       {.options = {{"a", "4"}, {"b", "3"}}}},
      {"options = { a = \"1\", a = { x = 1, x = 2 }, b = \"2\", a = \"3\" }\n",
       {.options = {{"a", "3"}, {"b", "2"}}}},
      // Keys that name no field are skipped however often and wherever they appear.
      {"serial = 3\nfoo = 1\nfoo = \"x\"\n[foo]\nx = 1\nx = 2\n[[foo]]\n[foo.bar]\n"
       "y = [{z = 1, z = 2}]\n",
       {.serial = 3}},
      {"[socks]\nproxy = \"h:1\"\nextra = 1\nextra = 2\n[extra]\n",
       {.socks = cfg::Socks5Server{"h:1", "", ""}}},
      {"rendezvous_server = { a = 1, a = 2 }\nserial = 1\n", {.serial = 1}},
      {"serial = 1\nwhen = 1979-05-27 07:32:00Z\nwhen = 0x1F\n", {.serial = 1}},
  };
  for (const auto& [text, expected] : cases) {
    kvt_test::TempHome home;
    auto& logs = capture_logs();
    // The captured lines carry over from earlier cases, so they are dropped before the file is
    // read.
    logs.clear();
    kvt_test::write_file(file_of("2"), text);
    EXPECT_EQ(cfg::init_config2(), expected) << text;
    EXPECT_TRUE(logs.messages_of(config_target).empty()) << text;
  }
}

TEST(Config2Test, RejectedFilesGiveDefaultsOneLogLineAndStayOnDisk) {
  // Where a valid serial = 5 stands beside the fault, getting the default 0 shows that the whole
  // document was dropped. Unlike a plain field, socks rejects the document when it is a string,
  // number or boolean, or an array of more than three items. The bytes C3 28 are not valid UTF-8,
  // since C3 needs a continuation byte after it; that fails while reading, before TOML is looked
  // at, hence the other message.
  const std::pair<std::string, const char*> cases[] = {
      {"rendezvous_server = \"a\"\nserial = 5\nrendezvous_server = \"b\"\n", "Bad TOML data"},
      {"serial = 5\n[socks]\nproxy = \"a\"\nproxy = \"b\"\n", "Bad TOML data"},
      {"serial = 5\nsocks = \"h:1\"\n", "Bad TOML data"},
      {"serial = 5\nsocks = 1\n", "Bad TOML data"},
      {"serial = 5\nsocks = 1.5\n", "Bad TOML data"},
      {"serial = 5\nsocks = false\n", "Bad TOML data"},
      {"serial = 5\nsocks = [\"a\", \"b\", \"c\", \"d\"]\n", "Bad TOML data"},
      {"serial = = 5\n", "Bad TOML data"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFserial = 5\n", "Bad TOML data"},  // only one mark is skipped
      {"serial = 5\nrendezvous_server = \"\xC3\x28\"\n", "Failed to read configuration file"},
      // A repeated field name still fails the document, a repeated table too.
      {"serial = 5\n[options]\na = \"1\"\n[options]\nb = \"2\"\n", "Bad TOML data"},
      {"serial = 5\nsocks = { proxy = \"a\", proxy = \"b\" }\n", "Bad TOML data"},
      {"serial = 5\nsocks.username = \"a\"\nsocks.username = \"b\"\n", "Bad TOML data"},
      // A dropped repeat must still be valid TOML.
      {"serial = 5\n[options]\na = 1x\na = \"2\"\n", "Bad TOML data"},
      {"serial = 5\n[options]\na = \"1\"\na = { x = 1, x = 2 }\nb = \"2\"\na = 1x\na = \"3\"\n",
       "Bad TOML data"},
      {"serial = 5\nfoo = \"x\n", "Bad TOML data"},
  };
  for (const auto& [text, message] : cases) {
    kvt_test::TempHome home;
    auto& logs = capture_logs();
    logs.clear();
    kvt_test::write_file(file_of("2"), text);
    EXPECT_EQ(cfg::init_config2(), cfg::Config2{}) << text;
    // Comparing the full list also proves that a fault is logged once and not again by a later
    // stage.
    EXPECT_EQ(logs.messages_of(config_target), std::vector<std::string>{load_line(message)})
        << text;
    // Loading leaves a rejected file alone; only a later change replaces it, as
    // RejectedFileIsReplacedWithTheNextChange shows.
    EXPECT_EQ(kvt_test::read_file(file_of("2")), text);
  }
}

TEST(Config2Test, PlainSecretsAreEncryptedInTheFileAtOnce) {
  kvt_test::TempHome home;
  kvt_test::write_file(file_of("2"),
                       "unlock_pin = \"2468\"\n[socks]\nproxy = \"h:1\"\nusername = \"u\"\n"
                       "password = \"proxy-secret\"\n");
  // This first read loads the file, finds plain secrets and writes it back encrypted, yet the
  // record it returns holds them in plain form.
  cfg::Config2 c = cfg::config2_snapshot();
  EXPECT_EQ(c.unlock_pin, "2468");
  ASSERT_TRUE(c.socks);
  EXPECT_EQ(*c.socks, (cfg::Socks5Server{"h:1", "u", "proxy-secret"}));

  std::string text = kvt_test::read_file(file_of("2"));
  EXPECT_EQ(text.find("2468"), std::string::npos) << text;
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << text;
  // The search works only because encrypting the same text twice gives the same result. A random
  // salt or nonce would break this check and the comparison in
  // StoredRecordReadsBackTheSameWithBothReaders.
  EXPECT_NE(text.find(ps::encrypt_or_original("2468", 128)), std::string::npos) << text;
  // Read again, the encrypted values open to the same record and cause no further write.
  auto inode = config_test::inode_of(file_of("2"));
  EXPECT_EQ(cfg::init_config2(), c);
  // A store puts a new file in place of the old one, so an unchanged inode stands for no write.
  EXPECT_EQ(config_test::inode_of(file_of("2")), inode);
}

TEST(Config2Test, EmptySecretsCauseNoRewrite) {
  kvt_test::TempHome home;
  // The text leaves out fields that a store writes, such as nat_type, so any rewrite would change
  // its bytes.
  std::string text = "unlock_pin = \"\"\nserial = 4\n[socks]\nproxy = \"h:1\"\npassword = \"\"\n";
  kvt_test::write_file(file_of("2"), text);
  EXPECT_EQ(cfg::config2_snapshot().serial, 4);
  EXPECT_EQ(kvt_test::read_file(file_of("2")), text);
}

TEST(Config2Test, StoredDocumentKeepsFieldOrder) {
  kvt_test::TempHome home;
  cfg::Config2 c;
  c.rendezvous_server = "rs.example";
  c.nat_type = 1;
  c.serial = 6;
  c.socks = cfg::Socks5Server{"socks5://h:1080", "", ""};
  // Given as b before a, but the file lists them by key, which keeps its text the same for equal
  // records.
  c.options = {{"b", "2"}, {"a", "1"}};
  cfg::store_config2(c);
  // The plain fields have to come before the first table header, because TOML would count a key
  // written after [socks] as part of that table.
  EXPECT_EQ(kvt_test::read_file(file_of("2")),
            "rendezvous_server = \"rs.example\"\n"
            "nat_type = 1\n"
            "serial = 6\n"
            "unlock_pin = \"\"\n"
            "trusted_devices = \"\"\n"
            "\n[socks]\n"
            "proxy = \"socks5://h:1080\"\n"
            "username = \"\"\n"
            "password = \"\"\n"
            "\n[options]\n"
            "a = \"1\"\n"
            "b = \"2\"\n");
  // Without a proxy the [socks] section is gone altogether, while empty options still leave their
  // header.
  c.socks.reset();
  c.options.clear();
  cfg::store_config2(c);
  EXPECT_EQ(kvt_test::read_file(file_of("2")),
            "rendezvous_server = \"rs.example\"\nnat_type = 1\nserial = 6\nunlock_pin = \"\"\n"
            "trusted_devices = \"\"\n\n[options]\n");
}

TEST(Config2Test, StoredRecordReadsBackTheSameWithBothReaders) {
  kvt_test::TempHome home;
  cfg::Config2 c;
  // Quotes, backslashes, line breaks and runs of three quotes force the writer to choose its
  // quoting and escapes with care.
  c.rendezvous_server = "a \"quoted\" \\ server";
  c.nat_type = -7;
  c.serial = 2147483647;
  c.unlock_pin = "pin\nwith break";
  c.trusted_devices = "00abc";
  c.socks = cfg::Socks5Server{"http://h:3128", "user '''", "pass\nword'"};
  c.options = {{"multi", "line one\nline two"}, {"key with space", "v"}, {"ü", "ß"}};
  cfg::store_config2(c);
  // This round trip alone would miss an error shared by the writer and this reader, so a second
  // parser reads the same file below.
  EXPECT_EQ(cfg::init_config2(), c);

  // Python sees the stored form: secrets encrypted, the rest as written.
  cfg::Config2 stored = c;
  stored.unlock_pin = ps::encrypt_or_original(c.unlock_pin, 128);
  stored.socks->password = ps::encrypt_or_original(c.socks->password, 128);
  boost::json::object expected{
      {"rendezvous_server", stored.rendezvous_server},
      {"nat_type", stored.nat_type},
      {"serial", stored.serial},
      {"unlock_pin", stored.unlock_pin},
      {"trusted_devices", stored.trusted_devices},
      {"socks",
       {{"proxy", stored.socks->proxy},
        {"username", stored.socks->username},
        {"password", stored.socks->password}}},
  };
  boost::json::object options;
  for (const auto& [k, v] : stored.options) options[k] = v;
  expected["options"] = options;
  EXPECT_EQ(config_test::tomllib_compare(file_of("2"), boost::json::serialize(expected)), "same");
}

TEST(Config2Test, ReplaceWritesOnlyWhenSomethingDiffers) {
  kvt_test::TempHome home;
  cfg::Config2 c;
  c.options = {{"a", "1"}, {"b", "2"}};
  c.socks = cfg::Socks5Server{"h:1", "u", "p"};
  EXPECT_TRUE(cfg::replace_config2(c));
  auto inode = config_test::inode_of(file_of("2"));
  ASSERT_NE(inode, 0u);

  cfg::Config2 same;
  // Added in the reverse order: equality depends on the contents only, so this must not cause a
  // write.
  same.options.emplace("b", "2");
  same.options.emplace("a", "1");
  same.socks = cfg::Socks5Server{"h:1", "u", "p"};
  EXPECT_FALSE(cfg::replace_config2(same));
  EXPECT_EQ(config_test::inode_of(file_of("2")), inode);

  // A change in one field of the nested record is enough to count as a difference.
  same.socks->username = "v";
  EXPECT_TRUE(cfg::replace_config2(same));
  EXPECT_NE(config_test::inode_of(file_of("2")), inode);
  EXPECT_EQ(cfg::config2_snapshot(), same);
}

TEST(Config2Test, RejectedFileIsReplacedWithTheNextChange) {
  kvt_test::TempHome home;
  capture_logs();
  kvt_test::write_file(file_of("2"), "serial = 9\nstray = 1\nsocks = \"x\"\n");
  EXPECT_EQ(cfg::config2_snapshot().serial, 0);
  cfg::set_option("k", "v");
  // The change was applied to the defaults, so the serial 9 and the stray key of the rejected file
  // are gone once it is stored.
  EXPECT_EQ(cfg::init_config2(), (cfg::Config2{.options = {{"k", "v"}}}));
}

TEST(Config2Test, FailedStoreKeepsTheFileAndTheNewValueInMemory) {
  kvt_test::TempHome home;
  auto& logs = capture_logs();
  cfg::set_option("good", "1");
  // The successful store before this gives the failing one a file that it could damage.
  std::string before = kvt_test::read_file(file_of("2"));
  logs.clear();

  // Byte 0xFF never occurs in UTF-8, which TOML requires, so serializing fails and the old file
  // stays as it was.
  cfg::set_option("bad", "\xFF");  // not representable in a TOML file
  EXPECT_EQ(kvt_test::read_file(file_of("2")), before);
  EXPECT_EQ(logs.messages_of(config_target), std::vector<std::string>{
                                 "Failed to store 2 config: Failed to serialize configuration "
                                 "data into TOML"});
  // Memory is updated although the store failed, so the running program sees the new value that
  // the disk lacks.
  EXPECT_EQ(cfg::get_option("bad"), "\xFF");
}

TEST(Config2Test, LongSecretsAreWrittenEmptyButKeptInMemory) {
  kvt_test::TempHome home;
  cfg::Config2 c;
  // One more than the limit of 128 that these tests pass to encrypt_or_original.
  c.unlock_pin = std::string(129, 'p');
  cfg::replace_config2(c);
  // Reading the file does not replace the record in memory, so the next line still finds the long
  // value. A fresh load would find the secret empty.
  EXPECT_EQ(cfg::init_config2().unlock_pin, "");
  EXPECT_EQ(cfg::config2_snapshot().unlock_pin, c.unlock_pin);
}

// A key of thousands of dotted parts, or values nested as deeply, would make the TOML parser
// recurse until the stack runs out; they are refused before it runs.
namespace {

// Gives "a.a.a" for 3. At least one part is always present, so 0 gives the same as 1.
std::string dotted(std::size_t parts) {
  std::string key = "a";
  for (std::size_t k = 1; k < parts; ++k) key += ".a";
  return key;
}

// Gives "[[1]]" for 2.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Built from the inside out: 2 levels give "{a = {a = 1}}".
std::string inline_tables(std::size_t levels) {
  std::string text = "1";
  for (std::size_t k = 0; k < levels; ++k) text = "{a = " + text + "}";
  return text;
}

// Runs `f` on a thread with a small stack, as a probe thread might read the store.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  // A failed assertion leaves only this helper; the caller goes on, with whatever `f` should have
  // set still at its default.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer that pthread_create wants, so `f`
  // travels through the void pointer. Its address stays valid because the thread is joined before
  // this function returns.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

TEST(Config2Test, DeepNestingIsRefusedAtTheLimit) {
  const std::size_t limit = cfg::max_toml_depth;
  struct Case {
    std::string text;
    bool accepted;
  };
  // Depth adds up the parts of the header, the parts of the key and the levels of the value. For x
  // = [inline tables of limit - 2] that is 1 + 1 + (limit - 2), exactly the limit and accepted;
  // one level more is refused. The rows with 50000 parts show that the check itself does not
  // recurse until the stack is gone.
  const Case cases[] = {
      {dotted(limit) + " = 1\n", true},
      {dotted(limit + 1) + " = 1\n", false},
      {dotted(50000) + " = 1\n", false},
      {"[" + dotted(limit - 1) + "]\nb = 1\n", true},
      {"[" + dotted(limit) + "]\nb = 1\n", false},
      {"[" + dotted(50000) + "]\n", false},
      {"x = " + nested_arrays(limit - 1) + "\n", true},
      {"x = " + nested_arrays(limit) + "\n", false},
      {"x = " + inline_tables(limit - 1) + "\n", true},
      {"x = " + inline_tables(limit) + "\n", false},
      {"x = [" + inline_tables(limit - 2) + "]\n", true},
      {"x = [" + inline_tables(limit - 1) + "]\n", false},
      {"x = [{" + dotted(50000) + " = 1}]\n", false},
      {"[options]\n" + dotted(limit - 1) + " = \"1\"\n", true},
      {"[options]\n" + dotted(limit) + " = \"1\"\n", false},
  };
  for (const auto& c : cases) {
    kvt_test::TempHome home;
    auto& logs = capture_logs();
    logs.clear();
    // Comes first because after a header it would belong to that table. It tells the outcomes
    // apart: 7 if the document was accepted, 0 if refused.
    kvt_test::write_file(file_of("2"), "serial = 7\n" + c.text);
    cfg::Config2 read;
    on_small_stack([&] { read = cfg::init_config2(); });
    // Only the start of the text is printed, as a key of 50000 parts is 99999 characters long.
    EXPECT_EQ(read.serial, c.accepted ? 7 : 0) << c.text.substr(0, 80);
    EXPECT_EQ(logs.messages_of(config_target),
              c.accepted ? std::vector<std::string>{}
                         : std::vector<std::string>{load_line("Bad TOML data")})
        << c.text.substr(0, 80);
  }
}

// Whatever texts a record holds, the file it is stored in reads back the same through the pass
// before the parser: keys and values built from the characters that matter to TOML's lexing.
TEST(Config2Test, StoredRecordsWithAwkwardTextsReadBackTheSame) {
  // Each piece is valid UTF-8 by itself, so any chain of them is too. Half a character here would
  // make the store fail instead of testing the round trip.
  static constexpr std::string_view pieces[] = {
      "a", "=", " = ", "\"", "'", "'''", "\"\"\"", "\\", "\\u0061", "#", "[", "]", "{", "}",
      ".", ",", "\n", "\r\n", "\t", "\x01", "\x7f", "\xC3\xA9", "k = \"v\"", "[options]", " "};
  // The fixed seed makes a failing record come back on the next run.
  std::mt19937 rng(17);
  auto text = [&](std::size_t max_pieces) {
    std::string out;
    for (std::size_t n = rng() % (max_pieces + 1); n > 0; --n)
      out += pieces[rng() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 150; ++round) {
    kvt_test::TempHome home;
    cfg::Config2 c;
    c.rendezvous_server = text(6);
    c.serial = round;
    // The password stays empty, as does unlock_pin, so encryption plays no part here.
    c.socks = cfg::Socks5Server{text(4), text(4), ""};
    for (int k = 0; k < 6; ++k) {
      // Drawn in a statement of its own because C++ leaves the order of evaluating arguments open;
      // two draws in one call could give different records with another compiler.
      const std::string value = text(6);
      // Random keys may be empty or repeat. A repeat replaces the earlier value, so a record can
      // end up with fewer than six options.
      c.options.insert_or_assign(text(4), value);
    }
    cfg::store_config2(c);
    EXPECT_EQ(cfg::init_config2(), c) << kvt_test::read_file(file_of("2"));
    // Stops at the first record that differs, so its file text is not buried under later failures.
    if (HasFailure()) return;
  }
}
