// Memzip::UnCompress: one-shot zlib-format decoding that reports truncated,
// corrupt and too-large input and never writes beyond the room it is given.
// Built twice: against ZqLib as shipped and with the zlib back end compiled
// in, so that both back ends keep the one contract.
#include "Memzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Memzip::UnCompress;
using Memzip::ZIP_OK;
using Memzip::ZIP_RESULT;

constexpr unsigned char kGuardByte = 0xAB;
constexpr std::size_t kGuard = 64;

std::vector<unsigned char> Pack(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::vector<unsigned char> packed(length);
  EXPECT_EQ(Z_OK, compress2(packed.data(), &length,
                            reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uLong>(text.size()), level));
  packed.resize(length);
  return packed;
}

std::string Records(std::size_t bytes) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < bytes) {
    text += "MUSICRID=MUSIC_" + std::to_string(random() % 100000) + "\r\nTAG=\xB8\xE8\r\n";
    text += "MP3128=S1:" + std::to_string(random()) + "|S2:1|SIZE:4000000|BT:128\r\n\r\n\r\n";
  }
  text.resize(bytes);
  return text;
}

struct Outcome {
  ZIP_RESULT result;
  int outLen;
  std::string produced;  // the first outLen bytes on ZIP_OK
  bool guardIntact;
};

// Decodes input (copied to a buffer of exactly its size, so that a read
// beyond it is caught by AddressSanitizer) into room bytes followed by a
// guard area, and checks the guard afterwards.
Outcome Decode(const std::vector<unsigned char>& input, int room) {
  std::vector<unsigned char> in(input);
  std::vector<unsigned char> out(static_cast<std::size_t>(room) + kGuard, kGuardByte);
  Outcome outcome;
  outcome.outLen = room;
  outcome.result = UnCompress(out.data(), &outcome.outLen, in.empty() ? nullptr : in.data(),
                              static_cast<int>(in.size()));
  if (outcome.result == ZIP_OK && outcome.outLen >= 0 && outcome.outLen <= room) {
    outcome.produced.assign(out.begin(), out.begin() + outcome.outLen);
  }
  outcome.guardIntact = true;
  for (std::size_t i = static_cast<std::size_t>(room); i < out.size(); ++i) {
    if (out[i] != kGuardByte) outcome.guardIntact = false;
  }
  return outcome;
}

std::vector<unsigned char> Bytes(const char* data, std::size_t length) {
  return std::vector<unsigned char>(data, data + length);
}

TEST(MemzipTest, DecodesWholeFramesIntoExactOrLargerRoom) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                           std::size_t{300000}, std::size_t{2u << 20}}) {
    const std::string text = Records(size);
    for (int level : {0, 1, 9}) {
      const auto packed = Pack(text, level);
      for (int extra : {0, 1, 1000}) {
        const Outcome o = Decode(packed, static_cast<int>(size) + extra);
        ASSERT_EQ(ZIP_OK, o.result) << "size " << size << " level " << level << " extra " << extra;
        EXPECT_EQ(static_cast<int>(size), o.outLen);
        EXPECT_TRUE(o.produced == text) << "size " << size;
        EXPECT_TRUE(o.guardIntact);
      }
    }
  }
}

TEST(MemzipTest, BytesAfterTheStreamAreIgnored) {
  const std::string text = Records(1000);
  auto packed = Pack(text);
  packed.insert(packed.end(), {'\r', '\n', 'x', 0});
  const Outcome o = Decode(packed, 1000);
  ASSERT_EQ(ZIP_OK, o.result);
  EXPECT_TRUE(o.produced == text);
}

TEST(MemzipTest, EveryTruncationFails) {
  const auto packed = Pack(Records(5000));
  for (std::size_t length = 0; length < packed.size(); ++length) {
    const std::vector<unsigned char> prefix(packed.begin(), packed.begin() + length);
    const Outcome o = Decode(prefix, 5000);
    EXPECT_NE(ZIP_OK, o.result) << "first " << length << " of " << packed.size() << " bytes";
    EXPECT_TRUE(o.guardIntact) << length;
  }
}

TEST(MemzipTest, TooLittleRoomFailsWithoutWritingBeyondIt) {
  const std::string text = Records(70000);
  const auto packed = Pack(text);
  for (int room : {0, 1, 100, 65536, 69999}) {
    const Outcome o = Decode(packed, room);
    EXPECT_EQ(Memzip::ZIP_ERROR_BUFFER, o.result) << "room " << room;
    EXPECT_TRUE(o.guardIntact) << "room " << room;
  }
}

TEST(MemzipTest, CorruptInputFails) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"valid empty stream, for reference: must pass below",
       Bytes("\x78\x9C"           // CMF deflate/32K window, FLG with a valid check
             "\x03\x00"           // final fixed-Huffman block holding only end-of-block
             "\x00\x00\x00\x01",  // Adler-32 of nothing
             8)},
      {"header check bits wrong", Bytes("\x78\x9D\x03\x00\x00\x00\x00\x01", 8)},
      {"method other than deflate",
       Bytes("\x79\x9C"  // CM 9
             "\x03\x00\x00\x00\x00\x01",
             8)},
      {"window larger than 32K",
       Bytes("\x88\x98"  // CINFO 8, check bits valid
             "\x03\x00\x00\x00\x00\x01",
             8)},
      {"preset dictionary required",
       Bytes("\x78\xBB"           // FDICT set
             "\x00\x00\x00\x01"   // DICTID
             "\x03\x00\x00\x00\x00\x01",
             12)},
      {"reserved block type",
       Bytes("\x78\x9C"
             "\x07"  // BFINAL 1, BTYPE 11
             "\x00\x00\x00\x00\x01",
             8)},
      {"stored block length check wrong",
       Bytes("\x78\x01"
             "\x01"              // final stored block
             "\x05\x00\x00\x00"  // LEN 5, NLEN 0 (must be ~LEN)
             "hello"
             "\x06\x2C\x02\x15",
             16)},
      {"Adler-32 wrong", Bytes("\x78\x9C\x03\x00\x00\x00\x00\x02", 8)},
      {"not zlib at all: a gzip header", Bytes("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8)},
  };
  for (const Case& c : cases) {
    const Outcome o = Decode(c.bytes, 64);
    const bool reference = std::strncmp(c.what, "valid", 5) == 0;
    if (reference) {
      EXPECT_EQ(ZIP_OK, o.result) << c.what;
      EXPECT_EQ(0, o.outLen) << c.what;
    } else {
      EXPECT_EQ(Memzip::ZIP_ERROR_DATA, o.result) << c.what;
    }
    EXPECT_TRUE(o.guardIntact) << c.what;
  }
}

TEST(MemzipTest, FlippedBytesAndRandomInputNeverOverrunTheRoom) {
  const std::string text = Records(3000);
  const auto packed = Pack(text);
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::vector<unsigned char> input = packed;
    if (round % 2 == 0) {
      input[random() % input.size()] ^= static_cast<unsigned char>(1 + random() % 255);
    } else {
      input.resize(1 + random() % 200);
      for (auto& byte : input) byte = static_cast<unsigned char>(random());
      input[0] = 0x78;  // a plausible header, so that decoding gets going
      input[1] = 0x9C;
    }
    const int room = static_cast<int>(random() % 4000);
    const Outcome o = Decode(input, room);
    ASSERT_TRUE(o.guardIntact) << "round " << round;
    if (o.result == ZIP_OK) {
      ASSERT_LE(o.outLen, room) << "round " << round;
    }
  }
}

TEST(MemzipTest, RefusesBadParameters) {
  const auto packed = Pack("abc");
  unsigned char out[8];
  int room = 8;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, nullptr, packed.data(), 3));
  room = -1;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, &room, packed.data(), 3));
  room = 8;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, &room, packed.data(), -1));
  room = 8;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(nullptr, &room, packed.data(), 3));
  room = 8;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, &room, nullptr, 3));
  room = 8;
  EXPECT_NE(ZIP_OK, UnCompress(out, &room, nullptr, 0));  // no input is truncated input
  room = INT_MIN;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, &room, packed.data(), 3));
  room = 8;
  EXPECT_EQ(Memzip::ZIP_ERROR_PARAM, UnCompress(out, &room, packed.data(), INT_MIN));

  // The edges that are no mistakes: no room and no output buffer for a
  // stream of nothing, and no room at all for a stream of something.
  const auto empty = Pack("");
  room = 0;
  EXPECT_EQ(ZIP_OK, UnCompress(nullptr, &room, empty.data(), static_cast<int>(empty.size())));
  EXPECT_EQ(0, room);
  room = 0;
  EXPECT_EQ(ZIP_OK, UnCompress(out, &room, empty.data(), static_cast<int>(empty.size())));
  EXPECT_EQ(0, room);
  room = 0;
  EXPECT_EQ(Memzip::ZIP_ERROR_BUFFER,
            UnCompress(nullptr, &room, packed.data(), static_cast<int>(packed.size())));
}

}  // namespace
