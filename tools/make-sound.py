#!/usr/bin/env python3
"""Writes resources/WAVE/347.wav: the loudspeaker test clip.

PCM, 8000 Hz, 16-bit, mono, exactly 84,812 bytes with its 44-byte header
(devices expect the clip in 89 pieces of 960 bytes). A rising three-note
chime, repeated, so an installer hears it clearly across a bench.
"""
import math
import os
import struct

RATE = 8000
TOTAL_BYTES = 84812
HEADER = 44
samples = (TOTAL_BYTES - HEADER) // 2

notes = [523.25, 659.25, 783.99]          # C5 E5 G5
note_len = RATE * 3 // 10                 # 0.3 s a note
out = bytearray()
for n in range(samples):
    k = (n // note_len) % (len(notes) + 1)
    t = (n % note_len) / RATE
    if k == len(notes):                   # a rest after each chime
        v = 0.0
    else:
        env = math.exp(-4.0 * t) * min(1.0, t * 200)
        v = env * math.sin(2 * math.pi * notes[k] * t)
    out += struct.pack('<h', int(v * 12000))

data = bytes(out)
header = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVE'
header += b'fmt ' + struct.pack('<IHHIIHH', 16, 1, 1, RATE, RATE * 2, 2, 16)
header += b'data' + struct.pack('<I', len(data))
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'resources', 'WAVE', '347.wav')
with open(path, 'wb') as f:
    f.write(header + data)
assert os.path.getsize(path) == TOTAL_BYTES
