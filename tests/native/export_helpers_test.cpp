// The rules every export command shares: which paths an export may name, how
// header values decode, hex, SHA-256 of a file, and decimal indexes.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "base/utf8.h"
#include "export/digest.h"
#include "export/export_paths.h"
#include "export/export_text.h"
#include "support/export_support.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using namespace std::string_literals;

// These error texts are compared exactly, so any change to the wording must be made in both
// places.
const std::string kNoFile = "the export path names no file";
const std::string kDotfile = "an export cannot be written to a dotfile";
const std::string kNotJson = "an export can only be written to a .json file";

struct PathCase {
  std::string path;
  std::string expected;  // empty: allowed
};

class AllowedPath : public ::testing::TestWithParam<PathCase> {};

// Only the last named component of the path is judged, so a trailing `/` or `/.` still judges
// `a.json`.
TEST_P(AllowedPath, JudgesTheLastComponent) {
  auto result = allowed_path(GetParam().path);
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), GetParam().expected);
  }
}

// The cases group as follows. The `.json` extension is matched in any case. Backslashes and valid
// non-ASCII bytes are accepted. Empty paths, `.`, `..`, the root, invalid UTF-8 (including the
// overlong `\xC0\xAF`) and an embedded NUL (kept in the string by the `s` suffix) name no file. A
// leading dot is refused as a dotfile, even in `.json`. Anything whose last component does not end
// in `.json`, such as `a.jso` or a trailing non-ASCII letter, is refused as not JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedPath,
    ::testing::Values(PathCase{"a.json", ""}, PathCase{"A.JSON", ""}, PathCase{"backup.Json", ""},
                      PathCase{"/home/user/backup.json", ""}, PathCase{"dir/a.json/", ""}, PathCase{"./a.json", ""},
                      PathCase{"a.json/.", ""}, PathCase{"notes march.json", ""},
                      PathCase{"sub\\copy.json", ""},  // a backslash is an ordinary byte here
                      PathCase{"\xE2\x82\xAC.json", ""}, PathCase{"", kNoFile}, PathCase{".", kNoFile},
                      PathCase{"..", kNoFile}, PathCase{"/", kNoFile}, PathCase{"dir/..", kNoFile},
                      PathCase{"./", kNoFile}, PathCase{"\xFF.json", kNoFile}, PathCase{"dir/\xC0\xAF.json", kNoFile},
                      PathCase{"a\0.json"s, kNoFile}, PathCase{"a.json\0.txt"s, kNoFile},
                      PathCase{"dir\0/a.json"s, kNoFile}, PathCase{".hidden.json", kDotfile},
                      PathCase{"/tmp/.x.json", kDotfile}, PathCase{".json", kDotfile}, PathCase{"a.json.txt", kNotJson},
                      PathCase{"a", kNotJson}, PathCase{"a.", kNotJson}, PathCase{"a.jso", kNotJson},
                      PathCase{"a.jsonx", kNotJson}, PathCase{"/tmp/folder", kNotJson},
                      PathCase{"a.js\xC3\xB6n", kNotJson}));

// export_folder ignores trailing and doubled separators, gives `.` for a bare name, and gives `/`
// for a file in the root. file_stem strips only the last extension, whatever its case, so
// `a.b.json` keeps `a.b`.
TEST(ExportPaths, FolderAndStem) {
  EXPECT_EQ(export_folder("/home/user/backup.json"), "/home/user");
  EXPECT_EQ(export_folder("backup.json"), ".");
  EXPECT_EQ(export_folder("/backup.json"), "/");
  EXPECT_EQ(export_folder("dir//a.json/"), "dir");
  EXPECT_EQ(file_stem("halvane-export-2026-12-14.json"), "halvane-export-2026-12-14");
  EXPECT_EQ(file_stem("A.JSON"), "A");
  EXPECT_EQ(file_stem("a.b.json"), "a.b");
}

// The check looks only at whether the text is a single plain name. Dotfiles and other extensions
// still count as bare, and it is allowed_path that refuses those.
TEST(ExportPaths, BareFileNames) {
  for (const char* name : {"a.json", "notes march.json", ".x.json", "a.txt"}) {
    EXPECT_TRUE(is_bare_file_name(name)) << name;
  }
  // A backslash is refused here even though allowed_path accepts it. The `s` literals keep the NUL
  // inside `a\0b.json`.
  for (const std::string& name : {""s, "."s, ".."s, "sub/copy.json"s, "/a.json"s, "a\\b.json"s, "a\0b.json"s}) {
    EXPECT_FALSE(is_bare_file_name(name)) << name;
  }
}

struct DecodeCase {
  std::string value;
  std::string decoded;
};

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, DecodesByteByByte) { EXPECT_EQ(percent_decode(GetParam().value), GetParam().decoded); }

// Decoded bytes then pass through lossy UTF-8 conversion: `%FF` yields one lone byte, which
// becomes U+FFFD (`EF BF BD`). A cut-short `%C3` at the end becomes one replacement after the
// valid `é`. In `%+A`, the `+` and the single hex digit give 0x0A, a newline. In `%%41`, the first
// `%` is not followed by an escape, so it is kept and `%41` decodes to `A`. `%00` yields a real
// NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecode,
    ::testing::Values(DecodeCase{"plain.json", "plain.json"}, DecodeCase{"notes%20march.json", "notes march.json"},
                      DecodeCase{"%2Fetc%2Fpasswd.json", "/etc/passwd.json"},
                      DecodeCase{"%e2%82%ac.json", "\xE2\x82\xAC.json"},
                      DecodeCase{"%E2%82%AC.json", "\xE2\x82\xAC.json"}, DecodeCase{"%FF.json", "\xEF\xBF\xBD.json"},
                      // The number reader takes "+" and one digit.
                      DecodeCase{"%+A", "\n"}, DecodeCase{"%+Ab", "\nb"},
                      // A "%" that does not start an escape stays and the walk goes on with the next byte.
                      DecodeCase{"%%41", "%A"}, DecodeCase{"%G1", "%G1"}, DecodeCase{"%-1", "%-1"},
                      DecodeCase{"%++A", "%++A"}, DecodeCase{"%4", "%4"}, DecodeCase{"%", "%"}, DecodeCase{"a%", "a%"},
                      DecodeCase{"%00", "\0"s}, DecodeCase{"", ""}, DecodeCase{"%C3%A9%C3", "\xC3\xA9\xEF\xBF\xBD"}));

// A valid but cut-short prefix becomes a single U+FFFD. Each byte that can neither start nor
// continue a sequence gets its own replacement. That is why a surrogate and a code point past
// U+10FFFF give one replacement per byte.
TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalPart) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), r);                      // cut short: one
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98x"), r + "x");           // cut short, then a byte of its own
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), r + r);                  // overlong lead, lone continuation
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), r + r + r);          // a surrogate
  EXPECT_EQ(lossy_utf8("\xF4\x90\x80\x80"), r + r + r + r);  // past U+10FFFF
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // This is an overlong three-byte form, so the validity check refuses it even though every byte
  // has the right lead or continuation shape.
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\x80"));
}

TEST(HeaderText, VisibleAsciiAndTabsOnly) {
  Headers headers;
  headers.add("X-Filename", "a\tb ~.json");
  headers.add("x-empty", "");
  headers.add("x-del", "a\x7F");
  headers.add("x-high", "caf\xC3\xA9");
  headers.add("x-control", "a\x01");
  // Header names are matched without regard to case. A value is returned only if every byte is a
  // tab or printable ASCII, from space to `~`.
  EXPECT_EQ(header_text(headers, "x-filename"), "a\tb ~.json");
  EXPECT_EQ(header_text(headers, "x-empty"), "");
  // A DEL, a byte above 0x7F or another control byte makes the value unusable. That is reported as
  // nullopt, the same answer a missing header gets, while an empty value still comes back as an
  // empty string.
  EXPECT_EQ(header_text(headers, "x-del"), std::nullopt);
  EXPECT_EQ(header_text(headers, "x-high"), std::nullopt);
  EXPECT_EQ(header_text(headers, "x-control"), std::nullopt);
  EXPECT_EQ(header_text(headers, "x-missing"), std::nullopt);
}

TEST(Digest, HexAndSha256) {
  const Bytes bytes{0x00, 0x0F, 0xAB, 0xFF};
  // Each byte becomes two lower-case hex digits, leading zeros included.
  EXPECT_EQ(hex(bytes), "000fabff");
  EXPECT_EQ(sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(testing::bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding `a` and then `bc` must give the same digest as hashing `abc` in one call, so the
  // hasher carries partial blocks across update calls.
  Sha256 running;
  running.update(testing::bytes_of("a"));
  running.update(testing::bytes_of("bc"));
  EXPECT_EQ(running.finish_hex(), sha256_hex(testing::bytes_of("abc")));
}

// GLib's SHA-256 as the reference the hasher must agree with.
std::string reference_sha256(const Bytes& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
  // The checksum object owns the returned string, so it is copied before the object is freed.
  std::string digest = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  return digest;
}

TEST(Digest, AgreesWithTheReferenceWhateverTheSplit) {
  // A fixed seed makes every size and split repeat from one run to the next, so a failing size can
  // be reproduced.
  std::mt19937 random(20261214);
  std::vector<std::size_t> sizes;
  // Every size from 0 to 200 crosses the 64-byte block boundary and the 55/56-byte edge, where the
  // padding starts to need a second block.
  for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  for (std::size_t size : {511u, 512u, 4095u, 65536u, 65537u, 1000003u}) sizes.push_back(size);
  for (std::size_t size : sizes) {
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    Sha256 hasher;
    std::size_t at = 0;
    while (at < size) {  // pieces of random sizes, so every path through the block buffer is taken
      // The modulo can give 0, so empty updates are fed as well. The min keeps the last piece
      // inside the buffer. For size 0 the loop never runs, and the empty digest is compared.
      const std::size_t piece = std::min<std::size_t>(size - at, random() % 150);
      hasher.update(std::span(bytes.data() + at, piece));
      at += piece;
    }
    // The one-shot function is checked against the same reference as the streaming hasher.
    ASSERT_EQ(hasher.finish_hex(), reference_sha256(bytes)) << "size " << size;
    ASSERT_EQ(sha256_hex(bytes), reference_sha256(bytes)) << "size " << size;
  }
}

TEST(Digest, KnownVectors) {
  // This message is 56 bytes long, so its padding spills into a second block.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  hasher.update(testing::bytes_of(two_blocks));
  EXPECT_EQ(hasher.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 million;
  const Bytes a(1000, 'a');
  // A thousand updates of 1000 `a` bytes each make up a million bytes.
  for (int i = 0; i < 1000; ++i) million.update(a);
  EXPECT_EQ(million.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, FileHashReadsTheWholeFileInBlocks) {
  testing::TempDir dir;
  // The content is three whole blocks plus 17 bytes, so the last read is partial. The `i * 7`
  // pattern, truncated to `char`, makes every block different.
  std::string content(3 * FILE_BLOCK_BYTES + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testing::write_file(dir.path() / "f.json", content);
  auto hash = file_hash(system_file_ops(), dir.path() / "f.json");
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_EQ(*hash, sha256_hex(testing::bytes_of(content)));

  auto missing = file_hash(system_file_ops(), dir.path() / "none.json");
  ASSERT_FALSE(missing.ok());
  // Errors from the file operations are worded as the system text followed by `(os error N)`.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A read fault set up with EIO makes the hash report the failing read's text rather than a
  // digest of partial data.
  testing::FaultOps failing(testing::FaultOps::Step::Read, EIO, 2);
  auto broken = file_hash(failing, dir.path() / "f.json");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Input/output error (os error 5)");
}

// Only ASCII digits are accepted, with at most one leading `+`. Leading zeros are allowed.
TEST(ParseU64, DigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("3"), 3u);
  EXPECT_EQ(parse_u64("+3"), 3u);
  EXPECT_EQ(parse_u64("003"), 3u);
  // The largest 64-bit value is accepted, with or without a sign and leading zeros.
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("+018446744073709551615"), UINT64_MAX);
  // The refused inputs include any surrounding whitespace, a minus sign, a hex prefix, digit
  // separators, a doubled sign, non-ASCII bytes and any value above UINT64_MAX. A value that is
  // too large is refused rather than wrapped.
  for (const char* refused : {"", "+", "-1", "-0", "3 ", " 3", "\t3", "0x3", "3a", "++3", "+-3", "1_000", "1,000",
                              "18446744073709551616", "99999999999999999999", "\xD9\xA3"}) {
    EXPECT_EQ(parse_u64(refused), std::nullopt) << '"' << refused << '"';
  }
}

}  // namespace
}  // namespace halvane
