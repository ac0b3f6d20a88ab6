"""Writes one bitmap of a class of picture at a given size, for measuring how
the number of processors pays off on pictures that compress very
differently.

    classes.py KIND WIDTH HEIGHT PATH

flat: one colour, 24-bit (written as a palette of one).
grey: a horizontal grey ramp, 24-bit (256 values: a palette).
ramp: smooth colour gradients, 24-bit true colour (filters make it runs).
document: black text lines on a white page, 24-bit (two values).
screen: a desktop with windows and text, 24-bit (at most 64 colours).
photo: smooth waves with a little noise, 24-bit true colour.
photo8: the same reduced to 256 colours, stored 8-bit.
noise: every byte random, 24-bit.
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from corpus import screenshot, write_bmp


def photo(width, height):
    rng = np.random.default_rng(1)
    x = np.arange(width, dtype=np.float32)[None, :]
    y = np.arange(height, dtype=np.float32)[:, None]
    base = 96 + 60 * np.sin(x / 211.0) * np.cos(y / 157.0) + 40 * np.sin((x + y) / 997.0)
    pixels = np.empty((height, width, 3), dtype=np.float32)
    pixels[..., 0] = base + 30 * np.sin(y / 53.0)
    pixels[..., 1] = base * 0.8 + x / width * 50
    pixels[..., 2] = base * 0.6 + 70 * np.cos(x / 89.0)
    pixels += rng.integers(0, 4, size=pixels.shape)
    return np.clip(pixels, 0, 255).astype(np.uint8)


def document(width, height):
    page = Image.new("RGB", (width, height), (255, 255, 255))
    draw = ImageDraw.Draw(page)
    font = ImageFont.load_default()
    rng = np.random.default_rng(3)
    for top in range(40, height - 40, 16):
        words = " ".join("".join(chr(97 + int(c)) for c in rng.integers(0, 26, int(rng.integers(2, 9))))
                         for _ in range(max(1, (width - 80) // 48)))
        draw.text((40, top), words, fill=(0, 0, 0), font=font)
    return np.asarray(page)


def main():
    kind, width, height, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    x = np.arange(width, dtype=np.float32)[None, :]
    y = np.arange(height, dtype=np.float32)[:, None]
    if kind == "flat":
        rgb = np.empty((height, width, 3), np.uint8)
        rgb[:] = (30, 90, 180)
    elif kind == "grey":
        ramp = (x * 256 / width).astype(np.uint8)
        rgb = np.repeat(np.repeat(ramp, height, axis=0)[:, :, None], 3, axis=2)
    elif kind == "ramp":
        rgb = np.empty((height, width, 3), np.uint8)
        rgb[..., 0] = (x * 4096 / width) % 256
        rgb[..., 1] = (y * 4096 / height) % 256
        rgb[..., 2] = ((x + y) * 2048 / (width + height)) % 256
    elif kind == "document":
        rgb = document(width, height)
    elif kind == "screen":
        rgb = np.asarray(screenshot(max(width, 800), max(height, 600)))[:height, :width]
    elif kind in ("photo", "photo8"):
        rgb = photo(width, height)
        if kind == "photo8":
            indexed = Image.fromarray(rgb).quantize(256, method=Image.MEDIANCUT)
            flat = indexed.getpalette()[: 3 * 256]
            palette = [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]
            write_bmp(path, np.asarray(indexed), bits=8, palette=palette)
            return
    elif kind == "noise":
        rgb = np.random.default_rng(5).integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    else:
        sys.exit(f"unknown kind {kind}")
    write_bmp(path, rgb)


if __name__ == "__main__":
    main()
