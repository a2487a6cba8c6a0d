/*
 * Validates, decodes, encodes and repairs UTF-8, and quotes text for debug output. The checks rest
 * on sequence_at, which judges one sequence at a time: is_valid stops at the first bad one,
 * decode_at reports it, and lossy replaces it and moves on by the skip it returns.
 */
#include "kvt_common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvt_common::utf8 {

namespace {

// Length of the valid sequence at `i`, or 0; `skip` is then how many bytes the invalid
// sequence covers (the longest prefix of a valid sequence, at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto c = static_cast<unsigned char>(s[i]);
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Covers stray continuation bytes, 0xC0 and 0xC1, which could only start overlong forms, and
    // anything above 0xF4.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto cc = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    // Counts the bytes accepted so far, so a sequence cut short is skipped as one unit: in E2 82
    // 41 the skip is 2, and 41 is read afresh.
    skip = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, thirty-two bytes at a time while they last, then eight.
#if defined(__SSE2__)
    while (text.size() - i >= 32) {
      const auto* p = reinterpret_cast<const __m128i*>(text.data() + i);
      // A byte is ASCII when its top bit is clear, so one test of the OR covers both halves.
      const __m128i both = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
      if (_mm_movemask_epi8(both) != 0) break;
      i += 32;
    }
#endif
    while (text.size() - i >= 8) {
      std::uint64_t w;
      // memcpy allows a load from any alignment; the mask is the same for every byte, so byte
      // order doesn't matter.
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The block loops may have used up the text, and sequence_at reads the byte at i
    // unconditionally.
    if (i == text.size()) break;
    std::size_t skip;
    const std::size_t len = sequence_at(text, i, skip);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Needs i below text.size(). On failure len is 0 and cp is left unchanged.
bool decode_at(std::string_view text, std::size_t i, char32_t& cp, std::size_t& len) noexcept {
  std::size_t skip;
  len = sequence_at(text, i, skip);
  if (len == 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  switch (len) {
    case 1: cp = p[0]; break;
    // The lead byte gives the high bits and each continuation byte six more: C3 A9 is (3 << 6) |
    // 0x29, or U+00E9.
    case 2: cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu); break;
    case 3: cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); break;
    default:
      cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
  return true;
}

void append(std::string& out, char32_t c) {
  // Surrogates and values past the Unicode range become U+FFFD, so what gets appended is valid
  // UTF-8. U+20AC, for example, comes out as E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t skip;
    const std::size_t len = sequence_at(s, i, skip);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These are the bytes of U+FFFD. One bad byte can turn into three, so the output may outgrow
      // the reserved size.
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace kvt_common::utf8
