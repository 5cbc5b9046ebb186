/*
 * Checks the layout and the fixed bits of generated identifiers, since the random rest cannot be
 * predicted.
 */
#include "core_audio/uuid.h"

#include <gtest/gtest.h>

#include <cctype>

namespace tesk::core_audio {
namespace {

TEST(Uuid, FreshUpperCaseVersionFourStrings) {
  const auto a = new_uuid_string();
  const auto b = new_uuid_string();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36U);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
}

TEST(Uuid, VersionAndVariantBits) {
  for (int i = 0; i < 100; ++i) {
    const auto id = new_uuid_string();
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 follows 16 digits and three dashes, so it is the high digit of byte 8, whose top
    // bits 10 allow just these four.
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace tesk::core_audio
