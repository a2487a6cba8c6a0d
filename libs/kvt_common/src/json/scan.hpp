// Scanning of JSON string content, shared by the reader and the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvt_common::json {

// The first byte from `p` that ends a run of plain string content: a quotation mark, a
// backslash or a control character (or `end`). Eight bytes at a time: in each word the lowest
// flagged byte is exact (borrows only run upwards from a true hit).
inline const char* find_special(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
#if defined(__SSE2__)
  // Sixteen bytes at a time while they last; the word loop below finishes the tail.
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Control characters: the unsigned minimum with 0x1F equals the byte only up to 0x1F.
      const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), ctl);
      const int mask = _mm_movemask_epi8(hit);
      if (mask) return p + std::countr_zero(static_cast<unsigned>(mask));
      p += 16;
    }
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  for (;;) {
    const auto n = static_cast<std::size_t>(end - p);
    if (n == 0) return end;
    std::uint64_t w = 0;
    if (n >= 8) {
      std::memcpy(&w, p, 8);
    } else {
      std::memcpy(&w, p, n);  // a short tail is padded with zeros, which hit past its end
    }
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    const std::uint64_t hit =
        (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & highs;
    if (hit) {
      const auto pos = static_cast<std::size_t>(std::countr_zero(hit)) >> 3;
      return pos < n ? p + pos : end;
    }
    p += 8;
  }
}

}  // namespace kvt_common::json
