// What a payload that comes before its tag costs in memory. Its text is only passed over until
// the tag is known, so reading it allocates about what the same frame costs tag-first; a tree of
// it cost about a hundred times its text.
//
// This executable counts every byte that operator new hands out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ipc/data/data_json.hpp"

namespace {

std::atomic<std::size_t> allocated{0};

void* counted(std::size_t n) {
  allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ipc = libtovarind::ipc;

// Bytes allocated while `text` is decoded, and the outcome.
std::size_t allocated_by_decode(const std::string& text, ipc::DecodeResult& out) {
  const std::size_t before = allocated.load();
  out = ipc::decode_data_detailed(text);
  return allocated.load() - before;
}

std::string zeros(std::size_t bytes) {
  std::string list = "[0";
  list.reserve(bytes + 2);
  while (list.size() < bytes) list += ",0";
  return list + "]";
}

}  // namespace

TEST(PayloadFirstMemoryTest, TenMegabytePayloadCostsWhatItCostsTagFirst) {
  const std::size_t megabytes10 = 10u << 20;
  const std::string payload = zeros(megabytes10);

  struct Case {
    const char* tag;
    ipc::DecodeErrorKind kind;
  };
  // Close refuses the array (after passing over it); RawMessage keeps its five million bytes.
  for (const Case& c : {Case{"Close", ipc::DecodeErrorKind::InvalidType},
                        Case{"RawMessage", ipc::DecodeErrorKind::None}}) {
    const std::string tag = c.tag;
    ipc::DecodeResult tag_first, payload_first;
    const std::size_t direct =
        allocated_by_decode("{\"t\":\"" + tag + "\",\"c\":" + payload + "}", tag_first);
    const std::size_t buffered =
        allocated_by_decode("{\"c\":" + payload + ",\"t\":\"" + tag + "\"}", payload_first);
    EXPECT_EQ(tag_first.error.kind, c.kind) << tag;
    EXPECT_EQ(payload_first.error.kind, c.kind) << tag;
    EXPECT_EQ(tag_first.message, payload_first.message) << tag;
    // No more than the tag-first road plus a little, and never more than the frame itself
    // beyond what the message holds.
    EXPECT_LE(buffered, direct + 64 * 1024) << tag;
    EXPECT_LE(buffered, 3 * megabytes10) << tag;
  }
}
