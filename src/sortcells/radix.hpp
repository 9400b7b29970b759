// Stable LSD radix sort of (key, row) pairs by key.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sortcells {

template <class K>
struct KeyPair {
    K k;
    uint32_t i;
};

// Byte positions in which every key agrees are skipped; `tmp` is scratch space.
template <class K>
void radix_sort(std::vector<KeyPair<K>>& a, std::vector<KeyPair<K>>& tmp) {
    constexpr int kBytes = sizeof(K);
    const size_t n = a.size();
    if (n < 2) return;
    tmp.resize(n);
    std::vector<size_t> counts(kBytes * 256, 0);
    for (const auto& p : a)
        for (int b = 0; b < kBytes; ++b) counts[b * 256 + ((p.k >> (8 * b)) & 0xFF)]++;
    KeyPair<K>* src = a.data();
    KeyPair<K>* dst = tmp.data();
    for (int b = 0; b < kBytes; ++b) {
        size_t* c = &counts[b * 256];
        if (c[(src[0].k >> (8 * b)) & 0xFF] == n) continue;
        size_t sum = 0;
        for (int d = 0; d < 256; ++d) {
            size_t t = c[d];
            c[d] = sum;
            sum += t;
        }
        for (size_t j = 0; j < n; ++j) {
            const auto& p = src[j];
            dst[c[(p.k >> (8 * b)) & 0xFF]++] = p;
        }
        std::swap(src, dst);
    }
    if (src != a.data()) std::copy(src, src + n, a.data());
}

using Pair = KeyPair<uint64_t>;
using Pair32 = KeyPair<uint32_t>;

}  // namespace sortcells
