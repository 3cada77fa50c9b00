// Which image of the program's ICO file a requested icon size gets.
#include "platform/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::platform {
namespace {

struct Entry {
  int size;  // square; 256 is written as 0
  std::uint32_t bytes = 8;
};

// An ICO file with the given directory; each image is `bytes` bytes of its own index.
std::string makeIco(const std::vector<Entry>& entries) {
  std::string out;
  auto put16 = [&](unsigned v) { out += char(v & 0xff), out += char(v >> 8); };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  put16(0), put16(1), put16(static_cast<unsigned>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& e : entries) {
    const char dim = static_cast<char>(e.size == 256 ? 0 : e.size);
    out += dim, out += dim, out += '\0', out += '\0';
    put16(1), put16(32), put32(e.bytes), put32(offset);
    offset += e.bytes;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) out += std::string(entries[i].bytes, char('A' + i));
  return out;
}

// The program icon's layout: 256 (PNG), 128, 64, 48, 32, 16.
const std::string kToolboxLayout = makeIco({{256}, {128}, {64}, {48}, {32}, {16}});

TEST(IconEntryScore, Rules) {
  struct Case {
    int ew, eh, w, h, score;
  } cases[] = {
      {32, 32, 32, 32, 1000},   // exact
      {32, 32, 20, 20, 476},    // larger: 500 less the overshoot
      {48, 48, 20, 20, 444},
      {16, 16, 20, 20, -8},     // smaller: negative distance
      {256, 256, 300, 300, -88},
      {64, 32, 48, 48, -32},    // smaller one way only counts as smaller
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iconEntryScore(c.ew, c.eh, c.w, c.h), c.score) << c.ew << "x" << c.eh << " for " << c.w << "x" << c.h;
  }
}

TEST(ChooseIconEntry, ProgramIconLayout) {
  struct Case {
    int w, h;
    std::size_t index;
  } cases[] = {
      {32, 32, 4},    // exact 32
      {20, 20, 4},    // 32 (476) beats 48 (444)
      {300, 300, 0},  // nothing large enough: the first entry stays
      {256, 256, 0},  // 0 in the directory means 256
      {16, 16, 5},
      {100, 100, 1},  // 128
      {48, 32, 3},    // 48 covers both ways with the least overshoot
      {1, 1, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseIconEntry(kToolboxLayout, c.w, c.h), c.index) << c.w << "x" << c.h;
  }
}

TEST(ChooseIconEntry, TiesAndSmallImagesKeepTheEarlierEntry) {
  EXPECT_EQ(chooseIconEntry(makeIco({{48}, {32}, {32}}), 32, 32), 1u);
  EXPECT_EQ(chooseIconEntry(makeIco({{64}, {48}, {48}}), 32, 32), 1u);
  // Smaller images score below -1 and never displace the first entry, even a worse one.
  EXPECT_EQ(chooseIconEntry(makeIco({{16}, {24}, {8}}), 32, 32), 0u);
}

TEST(ChooseIconEntry, RejectsBrokenDirectories) {
  const std::string good = makeIco({{32}, {16}});
  EXPECT_FALSE(chooseIconEntry("", 32, 32));
  EXPECT_FALSE(chooseIconEntry(good.substr(0, 5), 32, 32));
  EXPECT_FALSE(chooseIconEntry(makeIco({}), 32, 32)) << "no image";
  EXPECT_FALSE(chooseIconEntry(good.substr(0, 6 + 16 + 15), 32, 32)) << "directory cut short";
  EXPECT_TRUE(chooseIconEntry(good.substr(0, 6 + 32), 32, 32)) << "the directory alone is enough to choose";
}

TEST(ChooseIconImage, ReturnsTheChosenBytesWithinTheData) {
  const std::string ico = makeIco({{48, 5}, {32, 7}});
  auto image = chooseIconImage(ico, 32, 32);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, "BBBBBBB");

  EXPECT_FALSE(chooseIconImage(ico.substr(0, ico.size() - 1), 32, 32)) << "image reaches past the data";
  EXPECT_FALSE(chooseIconImage(makeIco({{32, 0}}), 32, 32)) << "empty image";

  // An offset near 4 GiB must not wrap around when the size is added.
  std::string huge = makeIco({{32, 16}});
  huge[6 + 12] = huge[6 + 13] = huge[6 + 14] = huge[6 + 15] = '\xff';
  EXPECT_FALSE(chooseIconImage(huge, 32, 32));
}

}  // namespace
}  // namespace halvex::platform
