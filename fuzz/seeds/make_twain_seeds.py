#!/usr/bin/env python3
"""Writes the TWAIN source fuzzer's seed corpus (fuzz/corpus/fuzz_twain_source):
whole sessions of an application, natively and by memory, with the dialog,
film frames and TWAIN 2 notices, in the fuzzer's input form (byte 0 the
scanner, then 8-byte operations)."""
import os

# Triplet operations: (0, index into the fuzzer's table, 0x01 = with data, args...).
IDENTITY, OPENDS, CLOSEDS, STATUS, ENTRY, ENABLE, DISABLE, EVENT, PENDING, ENDXFER, RESET, SETUPMEM, \
    CALLBACK, INFO, LAYOUT_GET, LAYOUT_SET, LAYOUT_DEFAULT, LAYOUT_RESET, NATIVE, MEMORY = range(20)
XFERCOUNT, COMPRESSION, PIXELTYPE, UNITS, XFERMECH = 0, 1, 2, 3, 4
XRES, YRES = 13, 14
UINT16, INT16, FIX32 = 4, 1, 7


def t(index, *args):
    return bytes([0, index, 0x01] + list(args) + [0] * (5 - len(args)))


def cap_set(cap, item_type, value):
    # one value: a[2] = 2 (ONEVALUE), a[3] = type << 5 | 6 bytes, a[4], a[5] the value
    return bytes([3, cap, 3, 2, item_type << 5 | 6, value & 0xFF, value >> 8, 0])


def cap(cap_index, msg):
    return bytes([3, cap_index, msg, 2, 0, 0, 0, 0])


DELIVER = bytes([5, 0, 0, 0, 0, 0, 0, 0])
SCAN = bytes([6, 2, 30, 10, 10, 60, 50, 0])  # the dialog's Scan: grey, 30 dpi
CANCEL = bytes([7, 1, 0, 0, 0, 0, 0, 0])
OTHER = bytes([7, 0, 0, 0, 0, 0, 0, 0])

seeds = {
    'native': bytes([0]) + t(OPENDS) + cap_set(XRES, FIX32, 30) + t(ENABLE, 0) + t(EVENT) + t(INFO) +
    t(NATIVE) + t(ENDXFER) + t(DISABLE) + t(CLOSEDS),
    'memory': bytes([0]) + t(OPENDS) + cap_set(XFERMECH, UINT16, 2) + cap_set(XRES, FIX32, 40) +
    cap_set(PIXELTYPE, UINT16, 0) + t(ENABLE, 0) + t(EVENT) + t(SETUPMEM) + t(MEMORY, 40, 0, 0) +
    t(MEMORY, 40, 0, 1) + t(MEMORY, 255, 0, 0) + t(MEMORY, 255, 0, 0) + t(ENDXFER) + t(STATUS),
    'film': bytes([1]) + t(OPENDS) + cap_set(XFERCOUNT, INT16, 2) + cap_set(XRES, FIX32, 60) + t(ENABLE, 0) +
    t(EVENT) + t(PENDING) + t(ENDXFER) + t(NATIVE) + t(ENDXFER) + t(DISABLE),
    'twain2': bytes([0x80]) + t(ENTRY, 3) + t(OPENDS) + cap_set(XRES, FIX32, 25) + t(ENABLE, 0) + DELIVER +
    t(INFO) + t(NATIVE) + t(RESET) + t(DISABLE) + OTHER,
    'callback': bytes([2]) + t(OPENDS) + t(CALLBACK, 1) + t(ENABLE, 0) + DELIVER + t(LAYOUT_GET) + t(RESET),
    'dialog': bytes([3]) + t(OPENDS) + t(ENABLE, 1) + SCAN + t(EVENT) + t(NATIVE) + t(ENDXFER) + t(EVENT) +
    CANCEL + t(DISABLE),
    'layout': bytes([4]) + t(OPENDS) + cap_set(UNITS, UINT16, 1) + t(LAYOUT_SET, 1, 2, 1, 2, 1) + t(LAYOUT_GET) +
    t(LAYOUT_DEFAULT) + t(LAYOUT_RESET) + cap_set(UNITS, UINT16, 5) + t(LAYOUT_SET, 0, 0, 2, 1, 2),
    'caps': bytes([0]) + t(OPENDS) + b''.join(cap(c, m) for c in range(20) for m in (0, 1, 2, 4, 5)) +
    t(STATUS),
    'sequence': bytes([0]) + t(NATIVE) + t(ENABLE, 0) + t(CLOSEDS) + t(OPENDS) + t(OPENDS) + t(ENDXFER) +
    t(INFO) + t(DISABLE) + t(ENABLE, 0) + t(ENABLE, 0) + t(CLOSEDS) + t(EVENT) + t(STATUS) + t(IDENTITY, 0),
}
folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'corpus', 'fuzz_twain_source')
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
        f.write(data)
