// The settings of the stream reproduced: zlib's window of 32 KiB (window
// bits 15), hash of memory level 8, and the limits of level 6.
#pragma once

constexpr unsigned kWindowSize = 1u << 15;  // the history a match may reach into
constexpr unsigned kWindowMask = kWindowSize - 1;
constexpr unsigned kHashBits = 15;
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr unsigned kHashMask = kHashSize - 1;
constexpr unsigned kHashShift = (kHashBits + 3 - 1) / 3;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
// zlib stops for more input when fewer bytes than this lie ahead.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDistance = kWindowSize - kMinLookahead;  // 32506
constexpr unsigned kTooFar = 4096;  // a match of 3 farther than this is dropped
// Level 6.
constexpr unsigned kGoodLength = 8;
constexpr unsigned kMaxLazy = 16;
constexpr unsigned kNiceLength = 128;
constexpr unsigned kMaxChain = 128;
