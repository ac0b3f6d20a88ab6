"""Writes a large 24-bit bitmap a strip at a time, so that making it takes
little memory whatever its size.

    make_large.py noise|photo SIZE PATH

noise: every byte random; photo: smooth gradients and waves with a little
noise, which compresses the way photographs do.
"""
import struct
import sys

import numpy as np


def main():
    kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    width = height = size
    stride = (width * 3 + 3) & ~3
    data = stride * height
    rng = np.random.default_rng(1)
    x = np.arange(width, dtype=np.float32)
    with open(path, "wb") as out:
        # The size fields hold what fits: a picture above 4 GiB cannot say it.
        out.write(b"BM" + struct.pack("<IHHI", min(54 + data, 2**32 - 1), 0, 0, 54))
        out.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, min(data, 2**32 - 1), 2835, 2835, 0, 0))
        strip = max(1, (8 << 20) // stride)
        for top in range(0, height, strip):
            rows = min(strip, height - top)
            if kind == "noise":
                block = rng.integers(0, 256, size=(rows, stride), dtype=np.uint8)
            else:
                y = np.arange(top, top + rows, dtype=np.float32)[:, None]
                base = 96 + 60 * np.sin(x / 211.0) * np.cos(y / 157.0) + 40 * np.sin((x + y) / 997.0)
                pixels = np.empty((rows, width, 3), dtype=np.float32)
                pixels[..., 0] = base + 30 * np.sin(y / 53.0)
                pixels[..., 1] = base * 0.8 + x / width * 50
                pixels[..., 2] = base * 0.6 + 70 * np.cos(x / 89.0)
                pixels += rng.integers(0, 4, size=pixels.shape)
                block = np.zeros((rows, stride), dtype=np.uint8)
                block[:, : width * 3] = np.clip(pixels, 0, 255).astype(np.uint8).reshape(rows, width * 3)
            out.write(block.tobytes())


if __name__ == "__main__":
    main()
