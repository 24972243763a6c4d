// Included ahead of driver sources that use GCC's variable vector shuffle,
// which clang lacks: the same selection, element by element (indices taken
// modulo the vector length, as GCC does).
#pragma once

template <class V> inline V OrvandFuzzShuffle(V table, V index) {
    constexpr int kCount = static_cast<int>(sizeof(V) / sizeof(table[0]));
    V out = table;
    for (int i = 0; i < kCount; ++i) {
        out[i] = table[static_cast<int>(index[i]) & (kCount - 1)];
    }
    return out;
}
#define __builtin_shuffle(table, index) OrvandFuzzShuffle(table, index)
