// The tag grammar of releases: ranks, labels, and the walk over the service's answer. Pure text
// work on outside input: the answer is untrusted, so a tag is only ever taken when every byte of
// it is one a tag may have.
#include <immintrin.h>

#include <cstring>

#include "launcher/update_check.h"

namespace {

constexpr i64 BETA_MAX = 1048575;
constexpr i64 MINOR_MAX = 4095;
constexpr i64 NUM_SATURATE = 1LL << 40;  // beyond every range, so a long number never overflows

bool tag_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool tag_charset(const std::string& tag) {
    if (tag.empty() || tag.size() > UPDATE_TAG_MAX) return false;
    for (unsigned char c : tag)
        if (!tag_byte(c)) return false;
    return true;
}

// One signed decimal number as "%d" reads it after the blanks it skips; saturates.
bool scan_number(const std::string& s, size_t* at, i64* out) {
    size_t i = *at;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t digits = i;
    i64 v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        if (v > NUM_SATURATE) v = NUM_SATURATE;
    }
    if (i == digits) return false;
    *at = i;
    *out = neg ? -v : v;
    return true;
}

// A form "<prefix>%d.%d...%c" with `count` numbers: true only when exactly those numbers are read
// and nothing follows them (the trailing %c would fill one more field).
bool scan_form(const std::string& s, const char* prefix, int count, i64* nums) {
    size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    size_t at = n;
    for (int k = 0; k < count; k++) {
        if (k > 0) {
            if (at >= s.size() || s[at] != '.') return false;
            at++;
        }
        if (!scan_number(s, &at, &nums[k])) return false;
    }
    return at == s.size();
}

constexpr char k_tag_key[] = "\"tag_name\"";
constexpr size_t TAG_KEY_LEN = sizeof k_tag_key - 1;

const char* match_in(const char* p, unsigned mask) {
    for (; mask; mask &= mask - 1) {
        const char* at = p + __builtin_ctz(mask);
        if (memcmp(at, k_tag_key, TAG_KEY_LEN) == 0) return at;
    }
    return nullptr;
}

// The key's underscore is rare in an answer (key names and prose): places holding it are the only
// ones compared with the key.
constexpr size_t KEY_MARK = 4;  // k_tag_key[KEY_MARK] == '_'
constexpr size_t BLOCK = 128;

__attribute__((target("avx2"))) unsigned marks32(const char* p) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + KEY_MARK));
    return (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('_')));
}

__attribute__((target("avx2"))) const char* find_tag_key_avx2(const char* p, const char* end) {
    const __m256i u = _mm256_set1_epi8('_');
    while (end - p >= (ptrdiff_t)(BLOCK + TAG_KEY_LEN)) {
        const __m256i* v = reinterpret_cast<const __m256i*>(p + KEY_MARK);
        __m256i m = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(v), u), _mm256_cmpeq_epi8(_mm256_loadu_si256(v + 1), u)),
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(v + 2), u), _mm256_cmpeq_epi8(_mm256_loadu_si256(v + 3), u)));
        if (!_mm256_testz_si256(m, m)) {
            for (size_t k = 0; k < BLOCK; k += 32)
                if (const char* at = match_in(p + k, marks32(p + k))) return at;
        }
        p += BLOCK;
    }
    return static_cast<const char*>(memmem(p, (size_t)(end - p), k_tag_key, TAG_KEY_LEN));
}

// The next "tag_name" in quotes. Answers are megabytes of JSON: 128 places are tested at once.
const char* find_tag_key(const char* p, const char* end) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return find_tag_key_avx2(p, end);
    return static_cast<const char*>(memmem(p, (size_t)(end - p), k_tag_key, TAG_KEY_LEN));
}

}  // namespace

i64 tag_rank(const std::string& tag) {
    if (!tag_charset(tag)) return -1;
    i64 v[3];
    if (scan_form(tag, "beta_", 1, v)) return v[0] >= 1 && v[0] <= BETA_MAX ? v[0] * 4096 : -1;
    if (scan_form(tag, "beta_", 2, v))
        return v[0] >= 1 && v[0] <= BETA_MAX && v[1] >= 1 && v[1] <= MINOR_MAX ? v[0] * 4096 + v[1] : -1;
    if (scan_form(tag, "v", 3, v)) {
        bool z_ok = v[2] >= 0 && v[2] <= MINOR_MAX;
        if (v[0] == 0 && v[1] >= 1 && v[1] <= BETA_MAX && z_ok) return v[1] * 4096 + v[2];
        if (v[0] >= 1 && v[0] <= BETA_MAX && v[1] >= 0 && v[1] <= MINOR_MAX && z_ok)
            return (1LL << 48) + v[0] * (1LL << 24) + v[1] * 4096 + v[2];
    }
    return -1;
}

std::string tag_label(const std::string& tag, bool with_word) {
    i64 v[3];
    if (scan_form(tag, "beta_", 1, v)) return "Beta " + std::to_string(v[0]);
    if (scan_form(tag, "beta_", 2, v) && v[1] > 0) return "Beta " + std::to_string(v[0]) + "." + std::to_string(v[1]);
    if (scan_form(tag, "v", 3, v) && v[0] == 0 && v[1] >= 1)
        return "Beta " + std::to_string(v[1]) + (v[2] >= 1 ? "." + std::to_string(v[2]) : "");
    if (tag.size() >= 5 && tag.compare(0, 5, "test-") == 0) return "Test build " + tag.substr(5);
    if (tag == "experimental") return "Experimental build";
    if (tag.size() > 20 && tag.compare(0, 13, "experimental-") == 0)
        return "Experimental build " + tag.substr(13, 4) + "-" + tag.substr(17, 2) + "-" + tag.substr(19, 2);
    std::string plain = tag.size() >= 2 && tag[0] == 'v' ? tag.substr(1) : tag;
    return with_word ? "Version " + plain : plain;
}

std::string update_best_tag(const char* text, size_t size, i64 best_rank) {
    std::string best;
    const char* p = text;
    const char* end = text + size;
    for (;;) {
        const char* k = find_tag_key(p, end);
        if (!k) break;
        const char* colon = (const char*)memchr(k + TAG_KEY_LEN, ':', (size_t)(end - k - TAG_KEY_LEN));
        if (!colon) break;
        const char* open = (const char*)memchr(colon + 1, '"', (size_t)(end - colon - 1));
        if (!open) break;
        const char* close = (const char*)memchr(open + 1, '"', (size_t)(end - open - 1));
        if (!close) break;
        size_t len = (size_t)(close - open - 1);
        if (len <= UPDATE_TAG_MAX) {
            std::string tag(open + 1, len);
            i64 rank = tag_rank(tag);
            if (rank > best_rank) {
                best_rank = rank;
                best = tag;
            }
        }
        p = close;
    }
    return best;
}

std::string update_answer_from_tags(const std::string& list) {
    std::string answer;
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string piece = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool ours = piece.compare(0, 11, "YQS.Vuvavu-") == 0;
        answer += std::string(ours ? "\"name\"" : "\"tag_name\"") + ": \"" + piece + "\"\n";
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return answer;
}
