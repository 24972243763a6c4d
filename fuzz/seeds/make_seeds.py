#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_device and fuzz_host_blocks: each scenario
below is a list of host choices (the byte order in which fuzz/host_session.cpp
reads them); the recorder runs it against a simulated model and writes a seed
for both fuzzers.

    fuzz/seeds/make_seeds.py <build dir>   (after building fuzz_seed_recorder)
"""
import os
import struct
import subprocess
import sys
import tempfile

MODES = [14, 1, 2, 4, 8]
BITS = [1, 8, 16, 14, 2, 4, 10, 12]
DPI = [50, 75, 100, 150, 300, 600, 1200, 2400]
TONE = [0, 4, 16, 64, 128]
SOURCES = {0x80: 0, 0x40: 1, 0x20: 2}


def choices(source, mode, bits, dpi, area, binarisation=0, pattern_index=0, pattern_side=0,
            option_flags=0, tone=0, levels=None, film_frames=None, blocks=(16,) * 10):
    src = SOURCES[source]
    out = [0, 0, src, src, 0, 1 if film_frames is not None else 0]
    form = (0 if levels is not None else 2) | (0 if option_flags & 8 else 4)
    out += [form, 0x7F, MODES.index(mode), BITS.index(bits), DPI.index(dpi)]
    out += list(struct.pack('<4H', *area))
    out += [binarisation, pattern_index, pattern_side]
    out += list(struct.pack('<H', option_flags))
    out += [TONE.index(tone)]
    out += [(i * 37 + 11) & 0xFF for i in range(pattern_side * pattern_side)]
    if levels is not None:
        out += list(struct.pack('<9H', *levels))
    if option_flags & 8:
        out += [1]
    if film_frames is not None:
        out += [len(film_frames)] + [f & 0xFF for f in film_frames] + [0]
    out += list(blocks)
    return bytes(out)


SMALL = (0, 0, 999, 599)
SCENARIOS = {
    'colour8_75': (1, choices(0x80, 14, 8, 75, SMALL)),
    'colour16_100': (1, choices(0x80, 14, 16, 100, SMALL)),
    'grey8_150': (1, choices(0x80, 1, 8, 150, SMALL)),
    'green4_50': (1, choices(0x80, 4, 4, 50, SMALL)),
    'threshold_100': (1, choices(0x80, 1, 1, 100, SMALL, binarisation=1)),
    'builtin_halftone_75': (1, choices(0x80, 1, 1, 75, SMALL, binarisation=2, pattern_index=3)),
    'host_halftone_75': (6, choices(0x80, 1, 1, 75, SMALL, binarisation=4, pattern_side=8)),
    'tone_tables_75': (1, choices(0x80, 14, 8, 75, SMALL, option_flags=0x0F, tone=4,
                                  levels=(10, 12, 14, 128, 128, 128, 240, 242, 244))),
    'tagged_colour_150': (2, choices(0x80, 14, 8, 150, SMALL)),
    'tagged_colour16_75': (2, choices(0x80, 14, 16, 75, SMALL)),
    'mirrored_100': (3, choices(0x80, 14, 16, 100, SMALL)),
    'mirrored_grey_75': (3, choices(0x80, 1, 8, 75, SMALL)),
    'lineart_device_300': (5, choices(0x80, 1, 1, 300, SMALL, binarisation=1)),
    'lineart_1200': (5, choices(0x80, 1, 1, 1200, (0, 0, 299, 199), binarisation=2)),
    'grey8_scaled_up_1200': (6, choices(0x80, 1, 8, 1200, (0, 0, 199, 99))),
    'film_list': (4, choices(0x20, 14, 8, 300, (0, 0, 299, 199), film_frames=[0, 1, 2],
                             blocks=(64,) * 12)),
    'film_single_grey': (4, choices(0x20, 1, 16, 600, (0, 0, 199, 99))),
}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/fuzz'
    recorder = os.path.join(build, 'fuzz', 'fuzz_seed_recorder')
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(os.path.dirname(here), 'corpus')
    for name, (model, data) in SCENARIOS.items():
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
        out = subprocess.run([recorder, str(model), f.name,
                              os.path.join(corpus, 'fuzz_device', name),
                              os.path.join(corpus, 'fuzz_host_blocks', name)],
                             capture_output=True, text=True, check=True)
        os.unlink(f.name)
        print(name, out.stdout.strip())


if __name__ == '__main__':
    main()
