#include "service/jsonpath/internal/scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/base/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define SVC_JSONPATH_X86 1
#endif

namespace svc::jsonpath::scan {
namespace {

#if defined(SVC_JSONPATH_X86)
// One bit per byte of a 64-byte block for each character class that matters
// when skipping a container.
struct BlockMasks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // "{" or "["
  uint64_t close = 0;  // "}" or "]"
};

inline BlockMasks LoadBlock(const char* p) {
  // "{" and "[" differ only in bit 0x20, and so do "}" and "]": OR-ing the
  // bit in lets one compare find both.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(v, caseBit);
    const int shift = 16 * k;
    m.quote |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
    m.backslash |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) << shift;
    m.open |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open)))) << shift;
    m.close |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close)))) << shift;
  }
  return m;
}
#endif

// Bit i of the result is the XOR of bits 0..i of x: with x the quote
// positions of a block, it marks the bytes inside strings (opening quote
// included, closing quote excluded).
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Reads the four hex digits at s[i..i+4); -1 when they are not hex.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = base::HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Byte length of the UTF-8 character that starts with lead byte c (1 for
// bytes that cannot start one, so malformed text still advances).
inline size_t Utf8Length(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

size_t ValidString(std::string_view s, size_t i) {  // i just after the quote
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (c == '"') return i + 1;
    if (c < 0x20) return kBad;
    if (c == '\\') {
      if (i + 1 >= s.size()) return kBad;
      switch (s[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          break;
        case 'u':
          if (Hex4(s, i + 2) < 0) return kBad;
          i += 6;
          break;
        default:
          return kBad;
      }
      continue;
    }
    ++i;
  }
  return kBad;
}

size_t ValidNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return kBad;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return kBad;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return kBad;
    while (digit(i)) ++i;
  }
  return i;
}

// Where a container scan stands between blocks.
struct ScanState {
  size_t depth = 1;        // brackets open, the container's own included
  bool in_string = false;  // the next byte is inside a string
  bool escape = false;     // the next byte is escaped
};

// The bytes of a block that a backslash escapes: those after an odd run of
// backslashes. Runs that start on an odd bit are cleared by adding their
// first bit, which leaves a carry just past them; the parity of each run's
// start then tells which bytes after its backslashes are escaped.
inline uint64_t EscapedBytes(uint64_t backslash, ScanState& st) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const uint64_t carried = st.escape ? 1 : 0;
  st.escape = false;
  backslash &= ~carried;
  if (backslash == 0) return carried;
  const uint64_t follows = (backslash << 1) | carried;
  const uint64_t oddStarts = backslash & ~kEven & ~follows;
  uint64_t sum;
  st.escape = __builtin_add_overflow(oddStarts, backslash, &sum);
  return (kEven ^ (sum << 1)) & follows;
}

// Applies a block's brackets (those outside strings) to the depth. Returns
// the offset just past the bracket that closes the container, or 0.
inline size_t SettleBlock(uint64_t open, uint64_t close, uint64_t inside, ScanState& st) {
  open &= ~inside;
  close &= ~inside;
  st.in_string = (inside >> 63) != 0;
  const size_t closes = size_t(std::popcount(close));
  if (closes < st.depth) {  // the depth cannot reach zero in this block
    st.depth = st.depth + size_t(std::popcount(open)) - closes;
    return 0;
  }
  for (uint64_t all = open | close; all != 0; all &= all - 1) {
    const int b = std::countr_zero(all);
    st.depth = st.depth - 1 + 2 * ((open >> b) & 1);
    if (st.depth == 0) return size_t(b) + 1;
  }
  return 0;
}

#if defined(SVC_JSONPATH_X86)
// SettleBlock without walking the brackets one by one, for processors with
// a fast PDEP. The depth first reaches zero at the k-th closing bracket for
// the smallest k with k == depth + (opening brackets before it); each miss
// says how many more closing brackets are needed at least.
__attribute__((target("bmi,bmi2,popcnt"))) inline size_t SettleBlockPdep(uint64_t open, uint64_t close, uint64_t inside,
                                                                         ScanState& st) {
  open &= ~inside;
  close &= ~inside;
  st.in_string = (inside >> 63) != 0;
  const size_t closes = size_t(std::popcount(close));
  const size_t depth = st.depth;
  for (size_t k = depth; k <= closes;) {
    const uint64_t bit = _pdep_u64(uint64_t(1) << (k - 1), close);
    const size_t before = size_t(std::popcount(open & (bit - 1)));
    if (depth + before == k) return size_t(std::countr_zero(bit)) + 1;
    k = depth + before;
  }
  st.depth = depth + size_t(std::popcount(open)) - closes;
  return 0;
}
#endif

#if defined(SVC_JSONPATH_X86)
// Scans whole 64-byte blocks from pos; returns the container's end, or kBad
// with pos at the first byte left for the byte-wise tail. One variant per
// instruction set, picked once at run time.
using BlockScan = size_t (*)(const char* p, size_t n, size_t& pos, ScanState& st);

// The state lives in locals inside the loop: through the references the
// compiler would have to assume that every byte read may alias it.
#define SVC_JSONPATH_BLOCK_LOOP(loadBlock, prefixXor, settle)                                     \
  ScanState local = st;                                                                           \
  size_t at = pos;                                                                                \
  size_t result = kBad;                                                                           \
  for (; at + 64 <= n; at += 64) {                                                                \
    const BlockMasks m = loadBlock(p + at);                                                       \
    const uint64_t escaped = EscapedBytes(m.backslash, local);                                    \
    const uint64_t inside = prefixXor(m.quote & ~escaped) ^ (local.in_string ? ~uint64_t(0) : 0); \
    if (const size_t end = settle(m.open, m.close, inside, local)) {                              \
      result = at + end;                                                                          \
      break;                                                                                      \
    }                                                                                             \
  }                                                                                               \
  st = local;                                                                                     \
  pos = at;                                                                                       \
  return result

size_t BlockScanSse2(const char* p, size_t n, size_t& pos, ScanState& st) {
  SVC_JSONPATH_BLOCK_LOOP(LoadBlock, PrefixXor, SettleBlock);
}

// Carry-less multiplication by all ones is the prefix XOR.
__attribute__((target("pclmul"))) inline uint64_t PrefixXorClmul(uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(x)), _mm_set1_epi8(char(0xFF)), 0);
  return uint64_t(_mm_cvtsi128_si64(product));
}

__attribute__((target("avx2,pclmul,popcnt,bmi"))) inline BlockMasks LoadBlockAvx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  BlockMasks m;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i folded = _mm256_or_si256(v, caseBit);
    const int shift = 32 * k;
    m.quote |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)))) << shift;
    m.backslash |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)))) << shift;
    m.open |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, open)))) << shift;
    m.close |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, close)))) << shift;
  }
  return m;
}

__attribute__((target("avx2,pclmul,popcnt,bmi"))) size_t BlockScanAvx2(const char* p, size_t n, size_t& pos,
                                                                       ScanState& st) {
  SVC_JSONPATH_BLOCK_LOOP(LoadBlockAvx2, PrefixXorClmul, SettleBlock);
}

__attribute__((target("avx512f,avx512bw,pclmul,popcnt,bmi"))) inline BlockMasks LoadBlockAvx512(const char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  BlockMasks m;
  m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  m.open = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('{'));
  m.close = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('}'));
  return m;
}

__attribute__((target("avx512f,avx512bw,pclmul,popcnt,bmi,bmi2"))) size_t BlockScanAvx512(const char* p, size_t n,
                                                                                          size_t& pos, ScanState& st) {
  SVC_JSONPATH_BLOCK_LOOP(LoadBlockAvx512, PrefixXorClmul, SettleBlockPdep);
}

#undef SVC_JSONPATH_BLOCK_LOOP

// Finds the member `key` of the object whose "{" is at p[obj] in one block
// pass: it tracks the depth like the container scan and compares only the
// strings that open at the object's own level and start with key[0].
// Returns the position of the member's value, or kBad; *sure tells whether
// kBad is final (false when the object holds backslashes, which may spell
// the key with escapes, or when the object is unterminated).
using KeyScan = size_t (*)(const char* p, size_t n, size_t obj, std::string_view key, bool* sure);

#define SVC_JSONPATH_KEY_LOOP(loadBlock, loadCharMask, prefixXor, settle)                     \
  ScanState st;                                                                               \
  bool sawBackslash = false;                                                                  \
  alignas(64) char pad[128];                                                                  \
  for (size_t at = obj + 1; at < n; at += 64) {                                               \
    const char* b = p + at;                                                                   \
    if (at + 65 > n) { /* the last block, and the look-ahead byte, from a zero-padded copy */ \
      std::memset(pad, 0, sizeof pad);                                                        \
      std::memcpy(pad, p + at, n - at);                                                       \
      b = pad;                                                                                \
    }                                                                                         \
    const BlockMasks m = loadBlock(b);                                                        \
    const uint64_t beforeK0 = loadCharMask(b + 1, key[0]);                                    \
    sawBackslash |= m.backslash != 0;                                                         \
    const uint64_t quotes = m.quote & ~EscapedBytes(m.backslash, st);                         \
    const uint64_t inside = prefixXor(quotes) ^ (st.in_string ? ~uint64_t(0) : 0);            \
    const uint64_t open = m.open & ~inside;                                                   \
    const uint64_t close = m.close & ~inside;                                                 \
    const int64_t depth = int64_t(st.depth);                                                  \
    const size_t end = settle(m.open, m.close, inside, st);                                   \
    uint64_t starts = quotes & inside & beforeK0;                                             \
    if (end != 0) starts &= (uint64_t(1) << (end - 1)) - 1;                                   \
    for (; starts != 0; starts &= starts - 1) {                                               \
      const int j = std::countr_zero(starts);                                                 \
      const uint64_t below = (uint64_t(1) << j) - 1;                                          \
      if (depth + std::popcount(open & below) - std::popcount(close & below) != 1) continue;  \
      const size_t q = at + size_t(j);                                                        \
      if (q + key.size() + 2 > n || p[q + 1 + key.size()] != '"' ||                           \
          std::memcmp(p + q + 1, key.data(), key.size()) != 0) {                              \
        continue;                                                                             \
      }                                                                                       \
      const size_t colon = SkipSpace(std::string_view(p, n), q + key.size() + 2);             \
      if (colon < n && p[colon] == ':') {                                                     \
        *sure = true;                                                                         \
        return SkipSpace(std::string_view(p, n), colon + 1);                                  \
      }                                                                                       \
    }                                                                                         \
    if (end != 0) {                                                                           \
      *sure = !sawBackslash;                                                                  \
      return kBad;                                                                            \
    }                                                                                         \
  }                                                                                           \
  *sure = false;                                                                              \
  return kBad

inline uint64_t CharMaskSse2(const char* p, char c) {
  const __m128i needle = _mm_set1_epi8(c);
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)))) << (16 * k);
  }
  return m;
}

size_t KeyScanSse2(const char* p, size_t n, size_t obj, std::string_view key, bool* sure) {
  SVC_JSONPATH_KEY_LOOP(LoadBlock, CharMaskSse2, PrefixXor, SettleBlock);
}

__attribute__((target("avx2"))) inline uint64_t CharMaskAvx2(const char* p, char c) {
  const __m256i needle = _mm256_set1_epi8(c);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle)))) |
         (uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle)))) << 32);
}

__attribute__((target("avx2,pclmul,popcnt,bmi"))) size_t KeyScanAvx2(const char* p, size_t n, size_t obj,
                                                                     std::string_view key, bool* sure) {
  SVC_JSONPATH_KEY_LOOP(LoadBlockAvx2, CharMaskAvx2, PrefixXorClmul, SettleBlock);
}

__attribute__((target("avx512f,avx512bw"))) inline uint64_t CharMaskAvx512(const char* p, char c) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(c));
}

__attribute__((target("avx512f,avx512bw,pclmul,popcnt,bmi,bmi2"))) size_t KeyScanAvx512(const char* p, size_t n,
                                                                                        size_t obj,
                                                                                        std::string_view key,
                                                                                        bool* sure) {
  SVC_JSONPATH_KEY_LOOP(LoadBlockAvx512, CharMaskAvx512, PrefixXorClmul, SettleBlockPdep);
}

#undef SVC_JSONPATH_KEY_LOOP

struct Kernels {
  BlockScan block_scan;
  KeyScan key_scan;
};

Kernels PickKernels() {
  __builtin_cpu_init();
  const bool base =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
  const bool avx2 = base && __builtin_cpu_supports("avx2");
  const bool avx512 = base && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  if (const char* forced = std::getenv("SVC_JSONPATH_SCAN")) {  // lets tests cover every variant
    const std::string_view f = forced;
    if (f == "sse2") return {BlockScanSse2, KeyScanSse2};
    if (f == "avx2" && avx2) return {BlockScanAvx2, KeyScanAvx2};
  }
  if (avx512) return {BlockScanAvx512, KeyScanAvx512};
  if (avx2) return {BlockScanAvx2, KeyScanAvx2};
  return {BlockScanSse2, KeyScanSse2};
}

const Kernels& Pick() {
  static const Kernels kernels = PickKernels();
  return kernels;
}
#endif

}  // namespace

size_t StringEnd(std::string_view s, size_t i, bool* escaped) {
  const char* p = s.data();
  const size_t n = s.size();
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (;;) {
      if (i + 16 > n) {
        while (i < n && p[i] != '"' && p[i] != '\\') ++i;
        break;
      }
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned m =
          unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (m != 0) {
        i += std::countr_zero(m);
        break;
      }
      i += 16;
    }
#else
    while (i < n && p[i] != '"' && p[i] != '\\') ++i;
#endif
    if (i >= n) return kBad;
    if (p[i] == '"') return i;
    *escaped = true;
    i += 2;  // the backslash and the character it escapes
  }
}

size_t ContainerEnd(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
  ScanState st;
  size_t pos = i + 1;
#if defined(SVC_JSONPATH_X86)
  const size_t end = Pick().block_scan(p, n, pos, st);
  if (end != kBad) return end;
  // Outside strings a backslash means nothing.
  if (!st.in_string) st.escape = false;
#endif
  for (; pos < n; ++pos) {
    const char c = p[pos];
    if (st.in_string) {
      if (st.escape) {
        st.escape = false;
      } else if (c == '\\') {
        st.escape = true;
      } else if (c == '"') {
        st.in_string = false;
      }
    } else if (c == '"') {
      st.in_string = true;
    } else if (c == '{' || c == '[') {
      ++st.depth;
    } else if (c == '}' || c == ']') {
      if (--st.depth == 0) return pos + 1;
    }
  }
  return kBad;
}

size_t MemberValue(std::string_view s, size_t obj, std::string_view key, bool* sure) {
  *sure = false;
#if defined(SVC_JSONPATH_X86)
  if (!key.empty()) return Pick().key_scan(s.data(), s.size(), obj, key, sure);
#endif
  return kBad;
}

size_t ScalarEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
        c == '.') {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  switch (s[i]) {
    case '"': {
      bool escaped = false;
      const size_t end = StringEnd(s, i + 1, &escaped);
      return end == kBad ? kBad : end + 1;
    }
    case '{':
    case '[':
      return ContainerEnd(s, i);
    default: {
      const size_t end = ScalarEnd(s, i);
      return end == i ? kBad : end;
    }
  }
}

void AppendUnescaped(std::string& out, std::string_view body) {
  size_t i = 0;
  const size_t n = body.size();
  while (i < n) {
    const void* hit = std::memchr(body.data() + i, '\\', n - i);
    const size_t bs = hit ? size_t(static_cast<const char*>(hit) - body.data()) : n;
    out.append(body.data() + i, bs - i);
    if (bs >= n) return;
    if (bs + 1 >= n) {  // a trailing lone backslash: keep it
      out.push_back('\\');
      return;
    }
    const char e = body[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const int32_t u = Hex4(body, i);
        if (u < 0) {  // not an escape after all: keep the text
          out.push_back('u');
          break;
        }
        i += 4;
        uint32_t cp = uint32_t(u);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const int32_t low = (i + 1 < n && body[i] == '\\' && body[i + 1] == 'u') ? Hex4(body, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        base::AppendUtf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
        break;  // \" \\ \/ and unknown escapes
    }
  }
}

bool ValidJson(std::string_view s) {
  std::vector<char> stack;  // open containers: '{' or '['
  size_t i = SkipSpace(s, 0);
  const size_t n = s.size();
  for (;;) {
    // A value starts at i.
    if (i >= n) return false;
    const char c = s[i];
    bool done = true;  // the value at i is complete once i is past it
    if (c == '{' || c == '[') {
      i = SkipSpace(s, i + 1);
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        stack.push_back(c);
        done = false;
      }
    } else if (c == '"') {
      i = ValidString(s, i + 1);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = ValidNumber(s, i);
    } else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") {
      i += 4;
    } else if (s.substr(i, 5) == "false") {
      i += 5;
    } else {
      return false;
    }
    if (i == kBad) return false;
    if (!done) {
      if (stack.back() == '{') {
        // Key and colon of the first member.
        if (i >= n || s[i] != '"') return false;
        i = ValidString(s, i + 1);
        if (i == kBad) return false;
        i = SkipSpace(s, i);
        if (i >= n || s[i] != ':') return false;
      } else {
        continue;  // the first element starts at i
      }
      i = SkipSpace(s, i + 1);
      continue;
    }
    // After a complete value: close containers, or move to the next member.
    for (;;) {
      i = SkipSpace(s, i);
      if (stack.empty()) return i == n;
      if (i >= n) return false;
      const char top = stack.back();
      if (s[i] == (top == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      i = SkipSpace(s, i + 1);
      if (top == '{') {
        if (i >= n || s[i] != '"') return false;
        i = ValidString(s, i + 1);
        if (i == kBad) return false;
        i = SkipSpace(s, i);
        if (i >= n || s[i] != ':') return false;
        i = SkipSpace(s, i + 1);
      }
      break;
    }
  }
}

bool WildcardMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t starP = kBad, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starT = t;
        continue;
      }
      if (pc == '?') {
        t = std::min(text.size(), t + Utf8Length(uint8_t(text[t])));
        ++p;
        continue;
      }
      size_t plen = 1;
      char lit = pc;
      if (pc == '\\' && p + 1 < pattern.size()) {
        lit = pattern[p + 1];
        plen = 2;
      }
      if (text[t] == lit) {
        ++t;
        p += plen;
        continue;
      }
    }
    if (starP == kBad) return false;
    starT = std::min(text.size(), starT + Utf8Length(uint8_t(text[starT])));
    t = starT;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace svc::jsonpath::scan
