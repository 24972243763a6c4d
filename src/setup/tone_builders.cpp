// Tone table builders: identity, expansion of a short host table to the device's
// scale, decimation of a 65536-entry host table, and the balance rescale. Device
// tables of 2-byte entries hold levels 0..count-1; tables of 1-byte entries hold
// levels 0..255. Host tables hold bytes, or u16 values in host byte order.
#include <cstring>

#include "setup/tone.h"

namespace orvand {
namespace {

std::uint32_t HostEntry(const HostToneTable &h, std::uint32_t j) {
    if (h.entryWidth == 1) {
        return static_cast<const std::uint8_t *>(h.data)[j];
    }
    std::uint16_t v;
    std::memcpy(&v, static_cast<const std::uint8_t *>(h.data) + 2 * std::size_t{j}, sizeof v);
    return v;
}

template <class Entry> Entry *Entries(const ToneTable &d) {
    return static_cast<Entry *>(d.data);
}

// An 8-bit level v on the scale of a table of 256 * n entries: v * n + v / q with
// q = 256 / n, repeating the level's top bits in the low ones (255 -> count - 1).
struct Stretch {
    std::uint32_t n;
    std::uint32_t q;
    std::uint16_t operator()(std::uint32_t v) const { return static_cast<std::uint16_t>(v * n + v / q); }
};

// One entry per run position; Store turns an 8-bit level into a device entry.
template <class Entry, class Store>
void InterpolateRuns(const ToneTable &d, const HostToneTable &h, std::uint32_t n, Store store) {
    Entry *out = Entries<Entry>(d);
    const std::uint32_t runs = h.entryCount < 256 ? h.entryCount : 256;
    std::uint32_t prev = runs ? HostEntry(h, 0) : 0;
    for (std::uint32_t s = 0; s < runs; ++s) {
        const std::uint32_t cur = HostEntry(h, s);
        Entry *run = out + std::size_t{s} * n;
        for (std::uint32_t k = 1; k < n; ++k) {
            run[k - 1] = store(((n - k) * prev + k * cur) / n);
        }
        run[n - 1] = store(cur);
        prev = cur;
    }
}

} // namespace

std::uint32_t HostToneEntries(std::uint16_t toneTableSize) {
    switch (toneTableSize) {
    case 4:
        return 1024;
    case 16:
        return 4096;
    case 64:
        return 16384;
    case 128:
        return 65536;
    default:
        return 256;
    }
}

void FillIdentity(const ToneTable &table) {
    if (!table.data) {
        return;
    }
    if (table.entryWidth == 2) {
        // Sixteen entries at a time as one vector, the rest one by one.
        typedef std::uint16_t Entries16 __attribute__((vector_size(32)));
        Entries16 ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::uint16_t *d = Entries<std::uint16_t>(table);
        std::uint32_t j = 0;
        for (; table.entryCount - j >= 16; j += 16) {
            std::memcpy(d + j, &ramp, sizeof ramp);
            ramp += 16;
        }
        for (; j < table.entryCount; ++j) {
            d[j] = static_cast<std::uint16_t>(j);
        }
        return;
    }
    // 1-byte entries: 256 equal runs valued 0..255.
    const std::uint32_t run = table.entryCount / 256;
    std::uint8_t *d = Entries<std::uint8_t>(table);
    for (std::uint32_t v = 0; v < 256 && run; ++v) {
        std::memset(d + std::size_t{v} * run, static_cast<int>(v), run);
    }
}

void InterpolateToWords(const ToneTable &device, const HostToneTable &host) {
    const std::uint32_t n = device.entryCount / 256;
    if (!device.data || !host.data || n == 0) {
        return;
    }
    InterpolateRuns<std::uint16_t>(device, host, n, Stretch{n, 256 / n});
}

void InterpolateBytes(const ToneTable &device, const HostToneTable &host) {
    const std::uint32_t n = device.entryCount / 256;
    if (!device.data || !host.data || n == 0) {
        return;
    }
    InterpolateRuns<std::uint8_t>(device, host, n,
                                  [](std::uint32_t v) { return static_cast<std::uint8_t>(v); });
}

void ExpandTable(const ToneTable &device, const HostToneTable &host) {
    if (!device.data) {
        return;
    }
    if (!host.data) {
        FillIdentity(device);
        return;
    }
    if (host.entryWidth == 1) {
        if (host.entryCount < device.entryCount) {
            if (device.entryWidth == 2) {
                InterpolateToWords(device, host);
            } else {
                InterpolateBytes(device, host);
            }
            return;
        }
        // At least as many host entries: the first device-count entries, no resampling.
        if (device.entryWidth == 2) {
            const std::uint32_t n = device.entryCount / 256;
            if (n == 0) {
                return;
            }
            const Stretch stretch{n, 256 / n};
            std::uint16_t *d = Entries<std::uint16_t>(device);
            const auto *h = static_cast<const std::uint8_t *>(host.data);
            for (std::uint32_t j = 0; j < device.entryCount; ++j) {
                d[j] = stretch(h[j]);
            }
        } else {
            std::memcpy(device.data, host.data, device.entryCount);
        }
        return;
    }
    // 16-bit host entries are taken as they stand; the rest of the device table stays.
    if (device.entryWidth != 2) {
        return;
    }
    const std::uint32_t count = host.entryCount < device.entryCount ? host.entryCount : device.entryCount;
    std::memcpy(device.data, host.data, std::size_t{count} * 2);
}

void DecimateTable(const ToneTable &device, const HostToneTable &host) {
    if (!device.data) {
        return;
    }
    if (!host.data) {
        FillIdentity(device);
        return;
    }
    // Every fourth host entry, as far as the host table reaches.
    const std::uint32_t reach = host.entryCount / 4;
    const std::uint32_t count = device.entryCount < reach ? device.entryCount : reach;
    if (device.entryWidth == 2) {
        std::uint16_t *d = Entries<std::uint16_t>(device);
        if (host.entryWidth == 2) {
            for (std::uint32_t j = 0; j < count; ++j) {
                d[j] = static_cast<std::uint16_t>(HostEntry(host, 4 * j) >> 2);
            }
        } else {
            for (std::uint32_t j = 0; j < count; ++j) {
                d[j] = static_cast<std::uint16_t>(HostEntry(host, 4 * j) * 64);
            }
        }
    } else if (host.entryWidth == 1) {
        std::uint8_t *d = Entries<std::uint8_t>(device);
        for (std::uint32_t j = 0; j < count; ++j) {
            d[j] = static_cast<std::uint8_t>(HostEntry(host, 4 * j));
        }
    }
}

void RescaleBalance(std::uint16_t *to, const std::uint16_t *from, std::uint32_t count, std::uint32_t channels,
                    const std::uint16_t *percent) {
    for (std::uint32_t k = 0; k < channels; ++k) {
        const std::uint32_t p = percent[k];
        const std::uint16_t *table = from + std::size_t{k} * count;
        std::uint16_t *out = to + std::size_t{k} * count;
        if (p == 100) { // entry j takes entry j: a copy
            std::memcpy(out, table, std::size_t{count} * sizeof *out);
            continue;
        }
        for (std::uint32_t j = 0; j < count; ++j) {
            std::uint32_t i = p * j / 100u;
            if (i >= count) {
                i = count - 1;
            }
            out[j] = table[i];
        }
    }
}

void FillIdentity(const ToneTableSet &set) {
    for (int k = 0; k < 3; ++k) {
        if (set.channelMask & (1u << k)) {
            FillIdentity(set.Slot(k));
        }
    }
}

void ExpandTable(const ToneTableSet &device, const HostToneTableSet &host) {
    for (int k = 0; k < 3; ++k) {
        if (host.channelMask & (1u << k)) {
            ExpandTable(device.Slot(k), host.Slot(k));
        }
    }
}

void DecimateTable(const ToneTableSet &device, const HostToneTableSet &host) {
    for (int k = 0; k < 3; ++k) {
        if (host.channelMask & (1u << k)) {
            DecimateTable(device.Slot(k), host.Slot(k));
        }
    }
}

} // namespace orvand
