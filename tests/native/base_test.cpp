// The base every module shares: the text of an operating-system failure and
// the UTF-8 rules of lossy decoding.
#include <gtest/gtest.h>

#include <string>

#include "base/os_error.h"
#include "base/utf8.h"

namespace halvane {
namespace {

TEST(OsError, SystemErrorTextNamesTheNumber) {
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Utf8, LossyUtf8AndTheOffsetOfTheFirstInvalidByte) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(invalid_utf8_offset("ok \xC3\xA9"), std::string::npos);
  EXPECT_EQ(invalid_utf8_offset("ab\xFF"), 2u);
  EXPECT_EQ(invalid_utf8_offset("ab\xE2\x82"), 2u);
}

}  // namespace
}  // namespace halvane
