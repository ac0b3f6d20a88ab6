// The Adler-32 checksum that ends a zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Adler32(const uint8_t* data, size_t length, uint32_t adler);
