/*
 * Checks how a name from a sender becomes a name on disk: sanitize_file_name makes it a single
 * harmless component, numbered_name and temporary_name derive further names from that, and
 * windows_safe_name mends what Windows reserves or drops. Tables pin exact results, many of them
 * at the limit of 255, where bytes and UTF-16 units give different cuts. Two sweeps then build
 * names from awkward pieces and check rules that must hold for each result. Long names are
 * compared through shown(), which shortens runs so that failures can be read.
 */
#include "transfer/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_controls.h"
#include "common/utf8.h"
#include "platform/fs.h"
#include "support/repeat.h"

namespace kesto {
namespace {

using testing::repeat;

// Printable on failure: long runs of one character shown as a count.
std::string shown(const std::string& name) {
  // Walks the name one character at a time and folds equal neighbours, so 245 times "a" followed
  // by ".jpg" comes out as "a{x245}.jpg (249 bytes)".
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    // The count stops by itself at the end of the name: comparing at exactly size() sees an empty
    // piece, which differs from the character.
    std::size_t run = 1;
    const auto decoded = decode_utf8_at(name, i);
    // A byte that starts no valid sequence counts as a character of length 1, so i still moves
    // forward on broken UTF-8.
    const std::size_t length = decoded ? decoded->length : 1;
    while (name.compare(i + run * length, length, name, i, length) == 0) ++run;
    out += escape_unprintable(name.substr(i, length));
    if (run > 3) {
      out += "{x" + std::to_string(run) + "}";
    } else {
      for (std::size_t k = 1; k < run; ++k) out += escape_unprintable(name.substr(i, length));
    }
    i += run * length;
  }
  return out + " (" + std::to_string(name.size()) + " bytes)";
}

// The file system's limit on a name: 255 bytes on POSIX systems, 255 UTF-16
// units on Windows.
#ifdef _WIN32
constexpr bool LIMIT_COUNTS_UTF16 = true;
#else
constexpr bool LIMIT_COUNTS_UTF16 = false;
#endif

// What is expected where the limit counts bytes, and where it counts UTF-16 units.
std::string by_limit(std::string bytes, std::string utf16) {
  return LIMIT_COUNTS_UTF16 ? utf16 : bytes;
}

// One row of the tables for sanitize_file_name and windows_safe_name: name goes in, safe must come
// out, and why is printed on failure.
struct Case {
  std::string name;
  std::string safe;
  const char* why;
};

// The rows fix an order of steps. The part after the last separator is taken, forbidden and
// control characters are replaced, white space is trimmed, trailing dots are dropped, and an empty
// rest becomes "file.bin". With "report. ." the trim finds nothing and the dot step leaves
// "report. "; the other way round the result would be "report.", with the dot that must not end a
// name.
TEST(SanitizeFileName, Table) {
  // The explicit length 5 keeps the bytes after U+0000, where a plain literal would end. Literals
  // are split after some hex escapes because "\x7Fb" would read b as a further hex digit.
  const Case cases[] = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC", "an ordinary name stays"},
      {"photos/2024/IMG_0001.HEIC", "IMG_0001.HEIC", "folder parts go"},
      {"photos\\2024\\IMG_0001.HEIC", "IMG_0001.HEIC", "backslash is a separator too"},
      {"a:b?.txt", "a_b_.txt", "characters Windows forbids"},
      {"\"*<>|", "_____", "every forbidden character is one underscore"},
      {"tab\there", "tab_here", "controls become underscores"},
      {std::string("nul\0x", 5), "nul_x", "even U+0000"},
      {"report. .", "report. ", "trailing dots go after trimming; the space that becomes last stays"},
      {"...", "file.bin", "only dots"},
      {"   ", "file.bin", "only spaces"},
      {"photos/", "file.bin", "ends with a separator"},
      {"..", "file.bin", "no way up the tree"},
      {"../../etc/passwd", "passwd", "no way out of the folder"},
      {"", "file.bin", "empty"},
      {"\xC2\xA0name\xE3\x80\x80", "name", "Unicode white space is trimmed"},
      {"Caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "Caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "non-ASCII stays"},
      {"CON", "CON", "no check for device names"},
      // Characters that reorder what a file manager shows.
      {"holiday\xE2\x80\xAEgpj.exe", "holiday_gpj.exe", "U+202E right-to-left override"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE.txt", "_____.txt",
       "U+202A to U+202E embeddings and overrides"},
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA7"
       "c\xE2\x81\xA8"
       "d\xE2\x81\xA9.txt",
       "a_b_c_d_.txt", "U+2066 to U+2069 isolates"},
      {"l\xE2\x80\x8Er\xE2\x80\x8F"
       "a\xD8\x9C.txt",
       "l_r_a_.txt", "U+200E, U+200F and U+061C marks"},
      {"\xE2\x80\xAE"
       "fdp.exe",
       "_fdp.exe", "a leading override is not white space: it is replaced, not trimmed"},
      // C1 controls and DEL, like the C0 controls.
      {"a\x7F"
       "b.txt",
       "a_b.txt", "DEL"},
      {"a\xC2\x80"
       "b\xC2\x9B"
       "c\xC2\x9F.txt",
       "a_b_c_.txt", "U+0080, U+009B (CSI) and U+009F"},
      {"name\xC2\x85", "name_", "U+0085 at the end is a control before it is white space"},
      {"\xC2\x85name", "_name", "U+0085 at the start likewise"},
      {"name\t", "name_", "a tab at the end likewise"},
      // Bytes that are not UTF-8 (possible only from callers other than the wire).
      {"a\xFF"
       "b.txt",
       "a\xEF\xBF\xBD"
       "b.txt",
       "an invalid byte becomes U+FFFD"},
      {"a\xE2\x80.txt", "a\xEF\xBF\xBD\xEF\xBF\xBD.txt", "a cut-off sequence: one U+FFFD per byte"},
      {"\xC2\xA0\xFF", "\xEF\xBF\xBD", "U+FFFD is not white space"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.safe) << c.why;
}

// The limit is 255 bytes on POSIX systems and 255 UTF-16 units on Windows;
// names here are built so that the cut falls inside multi-byte characters or
// surrogate pairs.
TEST(SanitizeFileName, LongNamesAreShortenedAtACharacterBoundaryKeepingTheExtension) {
  const std::string e = "\xC3\xA9";               // é, 2 bytes
  const std::string camera = "\xF0\x9F\x93\xB7";  // 4 bytes
  const std::string kanji = "\xE5\xA4\x8F";       // 3 bytes
  // The extension is kept whole and the stem gets what remains. For 200 times é plus ".jpg" that
  // is 255 - 4 = 251 bytes, room for 125 characters of two bytes; a 126th would need 252. Counted
  // in UTF-16 units, 200 cameras plus ".heic" leave 250 units, exactly 125 surrogate pairs, and
  // one "a" in front leaves 249, so 124 pairs. An extension of 251 bytes still leaves four for the
  // stem, whereas one of 301 leaves nothing and the name is cut from its end.
  const Case cases[] = {
      {repeat("a", 245) + ".jpg", repeat("a", 245) + ".jpg", "249 bytes stay"},
      {repeat("a", 246) + ".jpg", repeat("a", 246) + ".jpg", "250 bytes stay"},
      {repeat("a", 247) + ".jpg", repeat("a", 247) + ".jpg", "251 bytes stay"},
      {repeat("a", 251) + ".jpg", repeat("a", 251) + ".jpg", "255 bytes stay"},
      {repeat("a", 252) + ".jpg", repeat("a", 251) + ".jpg", "256 bytes: one byte of the stem goes"},
      {repeat(e, 200) + ".jpg", by_limit(repeat(e, 125) + ".jpg", repeat(e, 200) + ".jpg"),
       "404 bytes of 2-byte characters: 254 bytes; 204 units stay"},
      {repeat(camera, 100) + ".heic", by_limit(repeat(camera, 62) + ".heic", repeat(camera, 100) + ".heic"),
       "405 bytes of 4-byte characters: 253 bytes; 205 units stay"},
      {"a" + repeat(kanji, 150) + ".png",
       by_limit("a" + repeat(kanji, 83) + ".png", "a" + repeat(kanji, 150) + ".png"),
       "455 bytes, 3-byte characters: 254; 155 units stay"},
      {repeat(camera, 200) + ".heic", by_limit(repeat(camera, 62) + ".heic", repeat(camera, 125) + ".heic"),
       "4-byte characters are two units each: 253 bytes; 255 units"},
      {"a" + repeat(camera, 200) + ".heic",
       by_limit("a" + repeat(camera, 62) + ".heic", "a" + repeat(camera, 124) + ".heic"),
       "a surrogate pair is never split: 254 bytes; 254 units"},
      {repeat("x", 300), repeat("x", 255), "no extension: the end goes"},
      {"." + repeat("x", 300), "." + repeat("x", 254), "a leading dot starts no extension"},
      {"archive" + repeat("x", 300) + ".tar.gz", "archive" + repeat("x", 245) + ".gz",
       "the extension is what follows the last dot"},
      {repeat("\xFF", 100) + ".jpg",
       by_limit(repeat("\xEF\xBF\xBD", 83) + ".jpg", repeat("\xEF\xBF\xBD", 100) + ".jpg"),
       "invalid bytes count as the U+FFFD they become"},
      {repeat("a", 300) + "\xE2\x80\xAE.txt", repeat("a", 251) + ".txt",
       "replaced characters are cut as well"},
      // The extension alone is too long to keep with any of the stem: the name is
      // shortened from its end as though it had none.
      {"a." + repeat("x", 300), "a." + repeat("x", 253), "300-byte extension"},
      {"photo." + repeat(e, 200), by_limit("photo." + repeat(e, 124), "photo." + repeat(e, 200)),
       "long extension of 2-byte characters: 254 bytes; 206 units stay"},
      {"a" + repeat("x", 5) + "." + repeat("y", 250), "a" + repeat("x", 3) + "." + repeat("y", 250),
       "an extension of 251 bytes still keeps a stem"},
      {"a." + repeat("b", 252) + "  " + repeat("c", 100), "a." + repeat("b", 252),
       "a cut that ends in white space drops it"},
      {repeat("x", 251) + " . ." + repeat("y", 300), repeat("x", 251), "and the dots and spaces before it"},
      {"." + repeat(" ", 300) + "x", "file.bin", "nothing but a dot before the cut"},
  };
  for (const auto& c : cases) {
    // A cut can expose a bad ending: 251 times "x" plus " . ." fills 255, and all four characters
    // go. Dots and blanks are dropped here until neither is last, unlike the single pass that
    // leaves "report. " in a short name.
    const std::string safe = sanitize_file_name(c.name);
    EXPECT_EQ(shown(safe), shown(c.safe)) << c.why;
    EXPECT_TRUE(platform::file_name_fits(safe)) << c.why;
    if (!LIMIT_COUNTS_UTF16) {
      EXPECT_LE(safe.size(), 255u) << c.why;
    }
  }
}

// The number goes between stem and extension, and when space runs out the stem shrinks, so
// different numbers keep giving different names. For 251 times "a" plus ".jpg", n = 10 adds the
// five bytes of " (10)", leaving 255 - 5 - 4 = 246 for the stem; the largest n has 20 digits and
// adds 23, leaving 228. An extension too long to keep is treated as part of the stem, and the
// number goes last.
TEST(NumberedName, Table) {
  struct NumberedCase {
    std::string safe;
    std::uint64_t n;
    std::string numbered;
    const char* why;
  };
  const std::string e = "\xC3\xA9";
  const NumberedCase cases[] = {
      {"IMG.jpg", 1, "IMG.jpg", "the first is the name itself"},
      {"IMG.jpg", 2, "IMG (2).jpg", ""},
      {"IMG.jpg", 3, "IMG (3).jpg", ""},
      {"archive.tar.gz", 2, "archive.tar (2).gz", "the extension starts at the last dot"},
      {".profile", 2, ".profile (2)", "a leading dot starts no extension"},
      {"README", 2, "README (2)", "no extension"},
      {repeat("a", 245) + ".jpg", 2, repeat("a", 245) + " (2).jpg", "249 bytes: room for the number"},
      {repeat("a", 251) + ".jpg", 1, repeat("a", 251) + ".jpg", "255 bytes, first"},
      {repeat("a", 251) + ".jpg", 2, repeat("a", 247) + " (2).jpg", "255 bytes: the stem makes room"},
      {repeat("a", 251) + ".jpg", 10, repeat("a", 246) + " (10).jpg", "a longer number takes more"},
      {repeat("a", 251) + ".jpg", UINT64_MAX, repeat("a", 228) + " (18446744073709551615).jpg", "largest n"},
      {repeat(e, 125) + ".jpg", 2, by_limit(repeat(e, 123) + " (2).jpg", repeat(e, 125) + " (2).jpg"),
       "cut at a character boundary: 254 bytes; 133 units stay"},
      {"a." + repeat("x", 253), 2, "a." + repeat("x", 249) + " (2)", "extension too long to keep"},
      {repeat("x", 255), 2, repeat("x", 251) + " (2)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(numbered_name(c.safe, c.n)), shown(c.numbered)) << c.why << " n=" << c.n;
  }
}

// Unlike the number, this suffix goes after the extension: five bytes for ".part", seven for
// ".1.part". A 249-byte name therefore fits on attempt 0 with 254 bytes, but on attempt 1 would
// reach 256 and loses one byte of its stem. The attempt number must survive the cut, or a retry
// would propose a name already found taken.
TEST(TemporaryName, Table) {
  struct TemporaryCase {
    std::string safe;
    std::uint64_t attempt;
    std::string temporary;
    const char* why;
  };
  const std::string e = "\xC3\xA9";
  const TemporaryCase cases[] = {
      {"IMG_0001.HEIC", 0, "IMG_0001.HEIC.part", ""},
      {"IMG_0001.HEIC", 1, "IMG_0001.HEIC.1.part", "when the first is taken"},
      {"IMG_0001.HEIC", 12, "IMG_0001.HEIC.12.part", ""},
      {repeat("a", 245) + ".jpg", 0, repeat("a", 245) + ".jpg.part", "249 bytes: 254 fit"},
      {repeat("a", 245) + ".jpg", 1, repeat("a", 244) + ".jpg.1.part", "249 bytes, first taken: cut"},
      {repeat("a", 246) + ".jpg", 0, repeat("a", 246) + ".jpg.part", "250 bytes: 255 fit"},
      {repeat("a", 246) + ".jpg", 1, repeat("a", 244) + ".jpg.1.part", ""},
      {repeat("a", 247) + ".jpg", 0, repeat("a", 246) + ".jpg.part", "251 bytes: cut, extension kept"},
      {repeat("a", 251) + ".jpg", 0, repeat("a", 246) + ".jpg.part", "255 bytes"},
      {repeat(e, 125) + ".jpg", 0, by_limit(repeat(e, 123) + ".jpg.part", repeat(e, 125) + ".jpg.part"),
       "cut at a character boundary; 134 units stay"},
      {"README" + repeat("x", 249), 0, "README" + repeat("x", 244) + ".part", "no extension"},
      {"a." + repeat("x", 253), 0, "a." + repeat("x", 248) + ".part", "extension too long to keep"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(temporary_name(c.safe, c.attempt)), shown(c.temporary))
        << c.why << " attempt " << c.attempt;
  }
}

// Every name made from a sender's name, and every name derived from it, is one
// the file system holds and one that cannot mislead or escape the folder.
TEST(FileNames, EveryDerivedNameFitsAndStaysHarmless) {
  const std::vector<std::string> pieces = {
      "a", "\xC3\xA9", "\xE5\xA4\x8F", "\xF0\x9F\x93\xB7", " ", ".", "\xE2\x80\xAE", "\xC2\x85", "/", "\xFF"};
  std::vector<std::string> names;
  for (const auto& piece : pieces) {
    // The lengths sit on both sides of the places where a byte limit bites: 85 characters of three
    // bytes make 255 and 127 of two bytes make 254, while 128 make 256. In the second form "x" and
    // ".jpg" take five bytes, so 83 three-byte characters fit and 84 do not.
    for (std::size_t length : {1u, 60u, 83u, 84u, 85u, 127u, 128u, 250u, 251u, 255u, 256u, 300u, 700u}) {
      names.push_back(repeat(piece, length));
      names.push_back("x" + repeat(piece, length) + ".jpg");
      names.push_back("x." + repeat(piece, length));
      names.push_back(repeat(piece, length) + "." + repeat("y", 250));
    }
  }
  for (const auto& name : names) {
    const std::string safe = sanitize_file_name(name);
    ASSERT_TRUE(platform::file_name_fits(safe)) << shown(name);
    ASSERT_TRUE(is_valid_utf8(safe)) << shown(name);
    EXPECT_NE(safe, "");
    EXPECT_NE(safe, ".");
    EXPECT_NE(safe, "..");
    // Only the dot is ruled out at the end; a blank may stay there, as in "report. ".
    EXPECT_FALSE(safe.ends_with('.')) << shown(name);
    EXPECT_EQ(safe.find_first_of("/\\"), std::string::npos) << shown(name);
    for (std::size_t i = 0; i < safe.size();) {
      const auto c = decode_utf8_at(safe, i);
      ASSERT_TRUE(c);
      EXPECT_FALSE(is_control_character(c->code_point) || is_bidi_control(c->code_point)) << shown(name);
      i += c->length;
    }

    // Starts empty, so the comparison for n = 1 also shows that the first name is not empty. Each
    // name is compared with the one before it; 9 to 10 is where the suffix grows by a digit.
    std::string previous;
    for (std::uint64_t n : {1u, 2u, 9u, 10u, 1000u}) {
      const std::string numbered = numbered_name(safe, n);
      EXPECT_TRUE(platform::file_name_fits(numbered)) << shown(name) << " n=" << n;
      EXPECT_TRUE(is_valid_utf8(numbered)) << shown(name) << " n=" << n;
      EXPECT_NE(numbered, previous) << shown(name) << " n=" << n;
      previous = numbered;
    }
    for (std::uint64_t attempt : {0u, 1u, 99u}) {
      const std::string temporary = temporary_name(safe, attempt);
      EXPECT_TRUE(platform::file_name_fits(temporary)) << shown(name) << " attempt " << attempt;
      EXPECT_TRUE(temporary.ends_with(".part")) << shown(name);
      EXPECT_TRUE(is_valid_utf8(temporary)) << shown(name);
    }
  }
}

// Takes one name, not a path, so slashes are replaced instead of splitting it. Replacement comes
// first ("nul:" becomes "nul_", no device), then dots and blanks at the end go ("con." becomes
// "con"), and only then is the part before the first dot compared with the device names. The "_"
// can push a name over the limit: "con." plus 251 times "x" has 255 bytes, gets 256 with the
// prefix, and gives up the "n".
TEST(WindowsSafeName, Table) {
  const std::string sup1 = "\xC2\xB9";  // ¹
  const std::string sup3 = "\xC2\xB3";  // ³
  // The device check has to be repeated after shortening. "COM1x." plus 250 times "y" has 256
  // bytes; dropping the "x" leaves the stem "COM1", which needs the prefix, and that makes 256
  // again, so the "1" goes too and "_COM" remains.
  const Case cases[] = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC", "an ordinary name stays"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC.txt",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC.txt",
       "non-ASCII stays"},
      // Device names, alone or before a dot, in any case.
      {"con", "_con", "CON"},
      {"CON", "_CON", "upper case"},
      {"cOn.txt", "_cOn.txt", "with an extension"},
      {"con.tar.gz", "_con.tar.gz", "the part before the first dot counts"},
      {"con .txt", "_con .txt", "blanks before the dot are ignored by Windows"},
      {"con (2).txt", "con (2).txt", "a numbered name is no device"},
      {"console.txt", "console.txt", "a longer word is no device"},
      {"icon.txt", "icon.txt", ""},
      {"prn.doc", "_prn.doc", "PRN"},
      {"Aux", "_Aux", "AUX"},
      {"nul.bin", "_nul.bin", "NUL"},
      {"com1", "_com1", "COM1"},
      {"COM9.log", "_COM9.log", "COM9"},
      {"com0", "_com0", "COM0"},
      {"com10", "com10", "two digits are no device"},
      {"lpt1.txt", "_lpt1.txt", "LPT1"},
      {"LPT" + sup1, "_LPT" + sup1, "LPT with superscript one"},
      {"com" + sup3 + ".txt", "_com" + sup3 + ".txt", "COM with superscript three"},
      {"com\xE2\x81\xB4", "com\xE2\x81\xB4", "superscript four is no device"},
      {"com", "com", "COM without a number"},
      {"conin$", "_conin$", "CONIN$"},
      {"CONOUT$.txt", "_CONOUT$.txt", "CONOUT$"},
      {"con.", "_con", "the trailing dot goes first, then the device is seen"},
      {"nul:", "nul_", "the colon is replaced, and nul_ is no device"},
      // Alternate data streams and the other forbidden characters.
      {"a:b", "a_b", "no stream"},
      {"file.txt:Zone.Identifier", "file.txt_Zone.Identifier", "no stream of another file"},
      {"<>:\"/\\|?*", "_________", "each forbidden character is one underscore"},
      {"tab\there", "tab_here", "controls"},
      {std::string("a\0b", 3), "a_b", "even U+0000"},
      {"\x1F", "_", "U+001F"},
      {"a\x7F", "a\x7F", "DEL is allowed"},
      // The end of the name.
      {"report. ", "report", "a blank at the end"},
      {"name. . .", "name", "dots and blanks at the end"},
      {"a.b.", "a.b", ""},
      {"...", "file.bin", "nothing left"},
      {"   ", "file.bin", "nothing left"},
      {"", "file.bin", "empty"},
      // Still fits when "_" makes it longer, and shortening never makes a device.
      {"con." + repeat("x", 251), "_co." + repeat("x", 251), "255 bytes with a device stem"},
      {"COM1x." + repeat("y", 250), "_COM." + repeat("y", 250),
       "shortening the stem to a device name prefixes it, then shortens again"},
      {repeat("a", 300), repeat("a", 255), "too long"},
      {repeat("a", 254) + " b", repeat("a", 254), "a cut that leaves a blank last drops it"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(windows_safe_name(c.name)), shown(c.safe)) << c.why;
}

// The free-name search still works on mended names: the name itself, then the
// numbered ones, each different.
TEST(WindowsSafeName, NumberedAndTemporaryNames) {
  // On Windows the inner call already mends its result, so these lines hold there only because
  // mending twice equals mending once. With n = 2 the base is "con (2)", no device, and gets no
  // prefix.
  EXPECT_EQ(windows_safe_name(numbered_name("con.txt", 1)), "_con.txt");
  EXPECT_EQ(windows_safe_name(numbered_name("con.txt", 2)), "con (2).txt");
  EXPECT_EQ(windows_safe_name(numbered_name("con.txt", 3)), "con (3).txt");
  EXPECT_EQ(windows_safe_name(numbered_name("report. ", 1)), "report");
  // The number goes before the extension ". ", giving "report (2). ", whose ending is then
  // stripped.
  EXPECT_EQ(windows_safe_name(numbered_name("report. ", 2)), "report (2)");
  EXPECT_EQ(windows_safe_name(temporary_name("con.txt", 0)), "_con.txt.part");
  EXPECT_EQ(windows_safe_name(temporary_name("con", 1)), "_con.1.part");
  // A temporary name whose stem shortening leaves a device name.
  EXPECT_EQ(windows_safe_name(temporary_name("COM1x." + repeat("y", 245), 0)),
            "_COM1." + repeat("y", 244) + ".part");
}

// Windows alone stores the mended names; elsewhere the names are left as they are.
TEST(WindowsSafeName, AppliedToNamesOnDiskOnlyOnWindows) {
#ifdef _WIN32
  EXPECT_EQ(numbered_name("con.txt", 1), "_con.txt");
  EXPECT_EQ(numbered_name("report. ", 1), "report");
  EXPECT_EQ(temporary_name("con.txt", 0), "_con.txt.part");
#else
  EXPECT_EQ(numbered_name("con.txt", 1), "con.txt");
  EXPECT_EQ(numbered_name("report. ", 1), "report. ");
  EXPECT_EQ(temporary_name("con.txt", 0), "con.txt.part");
#endif
}

// Whatever comes in, what comes out is a plain file name for Windows, and
// mending it again changes nothing.
TEST(WindowsSafeName, EveryResultIsSafeAndStable) {
  const std::vector<std::string> pieces = {"a",    "\xC3\xA9", "\xF0\x9F\x93\xB7", " ", ".", ":", "con",
                                           "\x01", "COM1"};
  std::vector<std::string> names;
  for (const auto& piece : pieces) {
    // Repeating "con" 85 times makes exactly 255 bytes, and "COM1" 64 times makes 256; 63 and 64
    // also lie on either side of the byte limit for the four-byte camera.
    for (std::size_t length : {1u, 2u, 63u, 64u, 85u, 127u, 128u, 252u, 253u, 255u, 256u, 300u}) {
      names.push_back(repeat(piece, length));
      names.push_back(repeat(piece, length) + ".jpg");
      names.push_back("con." + repeat(piece, length));
      names.push_back(piece + "." + repeat("y", length));
    }
  }
  for (const auto& name : names) {
    const std::string safe = windows_safe_name(name);
    EXPECT_TRUE(platform::file_name_fits(safe)) << shown(name);
    EXPECT_FALSE(safe.empty());
    EXPECT_FALSE(safe.ends_with('.') || safe.ends_with(' ')) << shown(name);
    EXPECT_EQ(safe.find_first_of("<>:\"/\\|?*\x01"), std::string::npos) << shown(name);
    // A second pass must find nothing left to mend; in particular, a "_" put before a device name
    // may not attract another.
    EXPECT_EQ(windows_safe_name(safe), safe) << shown(name);
    // Without a dot, find gives npos and substr takes the whole name. Exact comparison is enough
    // below because the pieces spell device names in just these two ways.
    const std::string base = safe.substr(0, safe.find('.'));
    EXPECT_NE(base, "con") << shown(name);
    EXPECT_NE(base, "COM1") << shown(name);
  }
}

TEST(FileNameFits, CountsTheFileSystemsUnits) {
  EXPECT_TRUE(platform::file_name_fits(repeat("a", 255)));
  EXPECT_FALSE(platform::file_name_fits(repeat("a", 256)));
  // Each pair ends on the limit and then past it: 127 two-byte characters and an "a" make 255
  // bytes, 128 make 256. In UTF-16 units the same sums come from surrogate pairs, 127 pairs and an
  // "a" making 255.
  if (!LIMIT_COUNTS_UTF16) {
    // Bytes.
    EXPECT_TRUE(platform::file_name_fits(repeat("\xC3\xA9", 127) + "a"));
    EXPECT_FALSE(platform::file_name_fits(repeat("\xC3\xA9", 128)));
  } else {
    // UTF-16 units: one for a 2-byte character, two for a 4-byte one.
    EXPECT_TRUE(platform::file_name_fits(repeat("\xC3\xA9", 255)));
    EXPECT_FALSE(platform::file_name_fits(repeat("\xC3\xA9", 256)));
    EXPECT_TRUE(platform::file_name_fits(repeat("\xF0\x9F\x93\xB7", 127) + "a"));
    EXPECT_FALSE(platform::file_name_fits(repeat("\xF0\x9F\x93\xB7", 128)));
  }
}

}  // namespace
}  // namespace kesto
