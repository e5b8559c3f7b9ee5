// The opener's scope: what an address is judged and opened as, and which
// addresses the main window's scope lets through.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/url_scope.h"

namespace halvane {
namespace {

const std::vector<std::string> kScope = {"https://*", "http://localhost:*"};

struct AddressCase {
  const char* given;
  std::optional<std::string> opened;  // nullopt: refused
};

// Lets gtest name a failing case by its input text, quoted, rather than by its raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << '"' << c.given << '"'; }

class OpenerScope : public ::testing::TestWithParam<AddressCase> {};

TEST_P(OpenerScope, AnAddressIsJudgedAndOpenedAsItParses) {
  const auto& c = GetParam();
  const auto address = normalised_address(c.given);
  // The && short-circuits, so scope_allows only ever sees a parsed address and a refused parse
  // never reaches the scope check.
  const bool allowed = address && scope_allows(kScope, *address);
  EXPECT_EQ(allowed ? address : std::nullopt, c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenerScope,
    ::testing::Values(
        AddressCase{"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
        AddressCase{"https://anything.test", "https://anything.test"},
        AddressCase{"http://localhost:8080/x", "http://localhost:8080/x"},
        AddressCase{"HTTPS://Example.com/x", "https://Example.com/x"},
        AddressCase{"https://example.com/a/../b/./c", "https://example.com/b/c"},
        AddressCase{"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
        AddressCase{"https://example.com/caf%C3%A9?q=%E9", "https://example.com/caf%C3%A9?q=%E9"},
        AddressCase{"https://example.com/a%20b", "https://example.com/a%20b"},
        // Blanks, controls and invisible characters, as written or escaped in the host.
        AddressCase{"https://example.com/a b", std::nullopt}, AddressCase{" https://example.com/", std::nullopt},
        AddressCase{"https://example.com/\n--flag", std::nullopt}, AddressCase{"https://example.com/\t", std::nullopt},
        AddressCase{"https://example.com/\r", std::nullopt}, AddressCase{"https://example.com/\x7F", std::nullopt},
        AddressCase{"https://example.com/\xC2\xA0", std::nullopt},
        AddressCase{"https://ex\xE2\x80\x8B"
                    "ample.com/",
                    std::nullopt},
        AddressCase{"https://example.com/\xE2\x80\xAEgnp.exe", std::nullopt},
        AddressCase{"https://exa%20mple.com/", std::nullopt}, AddressCase{"https://example.com%0A/", std::nullopt},
        AddressCase{"https://example.com/\xFF", std::nullopt},
        // Outside the scope, or no address at all.
        AddressCase{"http://localhost/", std::nullopt}, AddressCase{"http://127.0.0.1:8080/", std::nullopt},
        AddressCase{"http://example.com/", std::nullopt}, AddressCase{"http://localhost:@other.example/", std::nullopt},
        AddressCase{"mailto:me@example.com", std::nullopt}, AddressCase{"file:///etc/passwd", std::nullopt},
        AddressCase{"javascript:alert(1)", std::nullopt}, AddressCase{"https://example.com/%zz", std::nullopt},
        AddressCase{"", std::nullopt}));

// The explicit length 25 keeps the nul and the "evil" after it: 20 characters of address, one nul
// and four letters. Built from a plain literal, the string would stop at the nul.
TEST(OpenerAddress, ANulByteInTheTextIsRefused) {
  EXPECT_EQ(normalised_address(std::string("https://example.com/\0evil", 25)), std::nullopt);
}

}  // namespace
}  // namespace halvane
