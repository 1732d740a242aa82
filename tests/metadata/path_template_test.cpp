/*
 * Pins how a path template and a metadata record become a relative path. Variables are filled in,
 * the result is split into segments, each segment is cleaned and shortened, and the last one, the
 * file name, is given the source extension. If no segment survives, the source file name takes its
 * place. Most tests start from sample() or folder_sample() and go through render(); the sanitizer
 * and the short camera model are also tested directly, because the renderer's results depend on
 * them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "metadata/metadata.h"
#include "metadata/templates/path_template.h"
#include "support/photos.h"

namespace quarvelline {
namespace {

using testing::local_time;

MediaMetadata sample() {
  MediaMetadata m = testing::names_only("IMG_0001", "JPG");
  m.date_time = local_time(2024, 5, 17, 14, 3, 9);  // a Friday
  m.camera_make = "Acme";
  m.camera_model = "Acme Falcon 5";
  return m;
}

// The sample without a file extension, for rules about folder segments.
MediaMetadata folder_sample() {
  MediaMetadata m = sample();
  m.original_extension = "";
  return m;
}

// Folds success and failure into one string, so a table of expected strings can cover both. An
// unexpected error then shows up in the failure message as its own text.
std::string render(std::string_view templ, const MediaMetadata& metadata) {
  const auto path = render_template(templ, metadata);
  if (!path) return "error: " + path.error();
  return path->native();
}

// Repeats a whole multi-byte character, which std::string(count, char) cannot do because it
// repeats a single byte.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RenderTemplate, RendersTheDocumentedExamples) {
  const MediaMetadata full = sample();
  MediaMetadata no_date = full;
  no_date.date_time.reset();
  MediaMetadata no_make = full;
  no_make.camera_make.reset();
  MediaMetadata empty_make = full;
  empty_make.camera_make = "";
  MediaMetadata no_extension = full;
  no_extension.original_extension = "";
  MediaMetadata slashed = full;
  slashed.camera_model = "Falcon 5/II";
  MediaMetadata backslashed = full;
  backslashed.camera_model = "Falcon 5\\II";
  // The segment rules, apart from the kept extension (KeepsTheSourceExtension).
  MediaMetadata bare = full;
  bare.original_extension = "";
  MediaMetadata slashed_bare = slashed;
  slashed_bare.original_extension = "";
  MediaMetadata backslashed_bare = backslashed;
  backslashed_bare.original_extension = "";

  struct Case {
    std::string templ;
    const MediaMetadata* metadata;
    std::string expected;
  };
  const std::string standard = "{year}/{month}/{day}/{original_filename}.{original_extension}";
  // Unset and empty differ: no make gives the folder "unknown", while an empty make leaves an
  // empty segment that disappears. Variable names are case-sensitive, so {Year} is as unknown as
  // {nope}. A slash or backslash inside a value separates folders just as one in the template
  // does. Segments made only of dots vanish, so "../" cannot climb out of the target folder.
  const Case cases[] = {
      {standard, &full, "2024/05/17/IMG_0001.JPG"},
      {standard, &no_date, "unknown/unknown/unknown/IMG_0001.JPG"},
      {"{camera_make}/{original_filename}", &no_make, "unknown/IMG_0001.JPG"},
      {"{camera_make}/{original_filename}", &empty_make, "IMG_0001.JPG"},
      {"{original_filename}.{original_extension}", &no_extension, "IMG_0001"},
      {"{camera_model}", &slashed_bare, "Falcon 5/II"},
      {"{camera_model}", &backslashed_bare, "Falcon 5/II"},
      {"{year}/{Year}/{nope}/{}", &bare, "2024/unknown/unknown/unknown"},
      {"}{year}}", &bare, "}2024}"},
      {"../{original_filename}", &bare, "IMG_0001"},
      {"C:/photos", &bare, "photos"},
      {"C:\\photos\\ab:", &bare, "photos/ab"},
      {"a:b", &bare, "ab"},
      {" ..name.. ", &bare, ".name"},
      {"x/..../y", &bare, "x/y"},
      {"a//b/./c\\\\d/", &bare, "a/b/c/d"},
      {" x / y ", &bare, "x/y"},
      {"a\x01\x1F\x7F\xC2\x80\xC2\x9F\"*<>?|b", &bare, "ab"},
      {"tab\t/\xC2\xA0nbsp\xE3\x80\x80", &bare, "tab/nbsp"},
      {"{camera_model_short}", &bare, "Falcon 5"},
      {"{camera_serial}{lens_model}{artist}{copyright}", &bare, "unknownunknownunknownunknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.templ, *c.metadata), c.expected) << c.templ;
  }
}

TEST(RenderTemplate, RejectsEmptyTemplatesAndUnclosedBraces) {
  EXPECT_EQ(render("", sample()), "error: Template is empty");
  // A name must meet its '}' before a slash, another '{' or the end of the template. "{year/x}"
  // and "{a{b}}" therefore fail even though a closing brace follows later.
  for (const char* templ : {"{year", "{year/x}", "{a{b}}", "ok/{", "{year}\\{month"}) {
    EXPECT_EQ(render(templ, sample()), "error: Unclosed '{' in template") << templ;
  }
  // A backslash does not end a name: the name is unknown, not unclosed.
  EXPECT_EQ(render("{year\\x}", sample()), "unknown.JPG");
}

TEST(RenderTemplate, RendersEveryDateVariable) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"day", "17"},          {"year", "2024"},          {"year_short", "24"},
      {"month", "05"},        {"month_name", "May"},     {"month_name_short", "May"},
      {"week", "20"},         {"day_of_week", "Friday"}, {"day_of_week_short", "Fri"},
      {"hour", "14"},         {"minute", "03"},          {"second", "09"},
      {"date", "2024-05-17"}, {"time", "14-03-09"},      {"datetime", "2024-05-17_14-03-09"},
  };
  MediaMetadata no_date = folder_sample();
  no_date.date_time.reset();
  for (const auto& c : cases) {
    EXPECT_EQ(render(std::string("{") + c.name + "}", folder_sample()), c.expected) << c.name;
    EXPECT_EQ(render(std::string("{") + c.name + "}", no_date), "unknown") << c.name;
  }
  MediaMetadata other = folder_sample();
  // The single-digit month, day and time parts show the zero padding. The 999 ms must be cut off,
  // not rounded: the second stays 05 and does not become 06.
  other.date_time = local_time(2009, 9, 6, 7, 8, 5) + std::chrono::milliseconds(999);
  EXPECT_EQ(render("{month_name}/{month_name_short}/{day_of_week}/{day_of_week_short}/{year_short}/{datetime}", other),
            "September/Sep/Sunday/Sun/09/2009-09-06_07-08-05");
}

TEST(RenderTemplate, NumbersIsoWeeksAcrossYearBoundaries) {
  // An ISO week belongs to the year that holds its Thursday. 2023-01-01 is a Sunday and so still
  // lies in week 52 of 2022, while 2026-01-01 is itself a Thursday and opens week 01. {year}
  // remains the calendar year, so "{week}-{year}" can pair a week with a year it does not belong
  // to.
  const struct {
    int y;
    unsigned m;
    unsigned d;
    const char* week;
  } cases[] = {
      {2024, 12, 30, "01"},  // Monday of week 1 of 2025, year stays 2024
      {2021, 1, 3, "53"},    // Sunday ending week 53 of 2020
      {2020, 12, 31, "53"}, {2023, 1, 1, "52"}, {2023, 1, 2, "01"}, {2026, 1, 1, "01"},
  };
  for (const auto& c : cases) {
    MediaMetadata m = folder_sample();
    m.date_time = local_time(c.y, c.m, c.d, 0, 0, 0);
    EXPECT_EQ(render("{week}-{year}", m), std::string(c.week) + "-" + std::to_string(c.y));
  }
}

TEST(RenderTemplate, PrefixesReservedDeviceNames) {
  // The part before the first dot decides, in any case, so "nul.tar.gz" is reserved while "CON_1"
  // and "xcon" are not. COM and LPT count only with a single digit from 1 to 9, which leaves COM0
  // and COM10 alone.
  const struct {
    const char* segment;
    const char* expected;
  } cases[] = {
      {"con", "_con"},          {"CON.jpg", "_CON.jpg"}, {"Lpt1.txt", "_Lpt1.txt"}, {"nul.tar.gz", "_nul.tar.gz"},
      {"aux", "_aux"},          {"PRN", "_PRN"},         {"com9", "_com9"},         {"con.", "_con"},
      {"COM10", "COM10"},       {"CONSOLE", "CONSOLE"},  {"CON_1", "CON_1"},        {"COM0", "COM0"},
      {"LPT0.txt", "LPT0.txt"}, {"xcon", "xcon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(std::string("a/") + c.segment, folder_sample()), std::string("a/") + c.expected) << c.segment;
  }
}

// A segment holds at most 200 bytes, counted in bytes and not characters. The three-byte character
// fits 66 times (198 bytes), since a 67th would need 201. In the last case the cut leaves "CON."
// plus 196 letters, exactly 200 bytes, and the prefix then makes it 201.
TEST(RenderTemplate, CutsLongSegmentsOnCharacterBoundaries) {
  EXPECT_EQ(render(repeat("\xC3\xA9", 150), folder_sample()), repeat("\xC3\xA9", 100));         // 200 bytes
  EXPECT_EQ(render(repeat("\xE2\x82\xAC", 100), folder_sample()), repeat("\xE2\x82\xAC", 66));  // 198 bytes
  EXPECT_EQ(render(std::string(300, 'x') + "/y", folder_sample()), std::string(200, 'x') + "/y");
  // The reserved-name prefix comes after the cut.
  EXPECT_EQ(render("CON." + std::string(300, 'x'), folder_sample()), "_CON." + std::string(196, 'x'));
}

TEST(RenderTemplate, FallsBackToTheSourceNameWhenNothingIsLeft) {
  MediaMetadata m = sample();
  // Empty rather than unset: an unset make would render as "unknown", a usable name, and the
  // fallback would not be reached.
  m.camera_make = "";
  EXPECT_EQ(render("{camera_make}", m), "IMG_0001.JPG");
  EXPECT_EQ(render("../..//.", m), "IMG_0001.JPG");
  EXPECT_EQ(render(" ", m), "IMG_0001.JPG");

  // The fallback name goes through the same cleaning. Dropping ":" and "?" leaves "con", which is
  // reserved and gets its prefix, so characters have to be removed before the reserved check. A
  // source name of ".." leaves nothing at all, and "unknown" is the last resort.
  MediaMetadata odd = testing::names_only("con:?", "");
  EXPECT_EQ(render("/", odd), "_con");
  MediaMetadata dots = testing::names_only("..", "");
  EXPECT_EQ(render("/", dots), "unknown");
}

TEST(RenderTemplate, KeepsTheSourceExtension) {
  // The ending is compared with the source extension without regard to case, so ".jpg" satisfies
  // "JPG" and keeps the template's spelling. Any other ending is treated as part of the stem,
  // which is why "IMG_0001.jpg" from a CR2 becomes "IMG_0001.jpg.CR2".
  const struct {
    const char* templ;
    const char* extension;
    const char* expected;
  } cases[] = {
      {"{original_filename}", "CR2", "IMG_0001.CR2"},  // dropped: appended
      {"{original_filename}", "JPG", "IMG_0001.JPG"},  // so a RAW and its JPEG stay apart
      {"{datetime}", "MOV", "2024-05-17_14-03-09.MOV"},
      {"{original_filename}.jpg", "JPG", "IMG_0001.jpg"},            // there in another case: kept
      {"{original_filename}.jpg", "CR2", "IMG_0001.jpg.CR2"},        // another extension: appended
      {"{original_filename}.{original_extension}", "", "IMG_0001"},  // none to keep
      {"{year}/{original_filename}.", "NEF", "2024/IMG_0001.NEF"},
      {"{original_filename}", "j:p?g", "IMG_0001.jpg"},  // made safe like the name
  };
  for (const auto& c : cases) {
    MediaMetadata m = sample();
    m.original_extension = c.extension;
    EXPECT_EQ(render(c.templ, m), c.expected) << c.templ << " " << c.extension;
  }
}

TEST(RenderTemplate, CutsALongFileNameInItsStem) {
  MediaMetadata m = sample();
  // Cutting 251 bytes at 200 from the end would lose the extension. Its 4 bytes, ".JPG", are set
  // aside first, which leaves 196 for the stem.
  m.original_filename = std::string(247, 'n');
  EXPECT_EQ(render("{original_filename}.{original_extension}", m), std::string(196, 'n') + ".JPG");
  // Of the 196 bytes left for the stem, 65 characters use 195; a 66th would need 198. The whole
  // name is then 199 bytes.
  m.original_filename = repeat("\xE2\x82\xAC", 90);  // 270 bytes: the cut lands on a character boundary
  EXPECT_EQ(render("d/{original_filename}", m), "d/" + repeat("\xE2\x82\xAC", 65) + ".JPG");
  // Folders have no extension to keep.
  EXPECT_EQ(render(std::string(150, 'f') + ".x" + std::string(100, 'y') + "/{original_filename}", sample()),
            std::string(150, 'f') + ".x" + std::string(48, 'y') + "/IMG_0001.JPG");
}

TEST(RenderTemplate, KeepsNamesThatAreNotUtf8DistinctInValidText) {
  // Two names that differ only in invalid bytes must not collapse into one file name.
  MediaMetadata latin1 = testing::names_only("caf\xE9:", "JPG");
  MediaMetadata other = testing::names_only("caf\xE8:", "JPG");
  EXPECT_EQ(render("x/{original_filename}", latin1), "x/caf%E9.JPG");
  EXPECT_EQ(render("x/{original_filename}", other), "x/caf%E8.JPG");
  // The space and dot around the invalid byte are trimmed, and the extension is escaped in the
  // same way as the stem.
  EXPECT_EQ(render("{original_filename}", testing::names_only(" \xFF. ", "r\xC3w")), "%FF.r%C3w");
  EXPECT_EQ(sanitize_file_name("a\xFF|b\xC3"), "a%FFb%C3");
  // Where a name needed escaping, its "%" is escaped too, so the escape cannot be mistaken
  // for one; a name that needed none keeps its "%".
  EXPECT_EQ(render("{original_filename}", testing::names_only("caf\xE9%E9", "JPG")), "caf%E9%25E9.JPG");
  // Without escaping "%", this name, the one before and the one after would all come out as
  // "caf%E9%E9" and overwrite one another's identity. With it the three results differ.
  EXPECT_EQ(render("{original_filename}", testing::names_only("caf%E9\xE9", "JPG")), "caf%25E9%E9.JPG");
  EXPECT_EQ(render("{original_filename}", testing::names_only("caf%E9%E9", "JPG")), "caf%E9%E9.JPG");
  EXPECT_EQ(sanitize_file_name("100% \xFF"), "100%25 %FF");
}

TEST(SanitizeFileName, RemovesOnlyForbiddenCharacters) {
  EXPECT_EQ(sanitize_file_name("a\"b*c:d<e>f?g|h"), "abcdefgh");
  // The explicit length 4 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a". The no-break space survives here, although the renderer trims it from the ends
  // of a segment.
  EXPECT_EQ(sanitize_file_name(std::string("a\0b\x1F", 4) + "\x7F\xC2\x80\xC2\x9F\xC2\xA0" + "c"),
            "ab\xC2\xA0"
            "c");
  // Separators, edge spaces and edge dots are left alone here; splitting and trimming are the
  // renderer's part.
  EXPECT_EQ(sanitize_file_name(" . x/y\\z. "), " . x/y\\z. ");
  // Overrides and isolates go; the marks, and a real U+FFFD, stay.
  EXPECT_EQ(sanitize_file_name("a\u202Ab\u202Ec\u2066d\u2069e\u200Ef\u200Fg\uFFFD"), "abcde\u200Ef\u200Fg\uFFFD");
}

// Removing a character from between invalid bytes must not join them into a character that
// is removed for a reason: a C1 control, or a right-to-left override.
TEST(SanitizeFileName, NeverCreatesWhatItRemoves) {
  // In the second case, dropping "|" would bring C2 and 9B together as U+009B, a control
  // character. Both bytes are invalid where they stand in the input, so they must be escaped as
  // %C2%9B and not judged again after the removal. The literals are split before "B" because a hex
  // escape would otherwise take that letter as another digit.
  const struct {
    std::string segment;
    std::string expected;
  } cases[] = {
      {"A\xC2\x01\x84"
       "B.JPG",
       "A%C2%84B.JPG"},
      {"A\xC2|\x9B"
       "B.JPG",
       "A%C2%9BB.JPG"},
      {"A\xE2\x01\x80\xAE"
       "B.JPG",
       "A%E2%80%AEB.JPG"},
      {"A\xE2\x80\x01\xAE"
       "B.JPG",
       "A%E2%80%AEB.JPG"},
      {"A\xE2:\x81\xA6"
       "B.JPG",
       "A%E2%81%A6B.JPG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.segment), c.expected);
    // Removes the four bytes of ".JPG" to get the stem. The renderer appends the extension again,
    // so both routes must end in the same text.
    MediaMetadata named = testing::names_only(c.segment.substr(0, c.segment.size() - 4), "JPG");
    EXPECT_EQ(render("{original_filename}", named), c.expected);
  }
}

TEST(CameraModelShort, CutsTheMakeFromTheModel) {
  // The make is trimmed and cut from the front of the model without regard to case, accented
  // letters included. If the full make does not match, its first word can: "ACME OPTICAL CO."
  // shortens "ACME Z 6_2" to "Z 6_2". No space is needed after the make. A cut that would leave
  // nothing is not made, so "Acme" stays "Acme", and a blank make cuts nothing.
  const struct {
    std::optional<std::string> make;
    std::optional<std::string> model;
    const char* expected;
  } cases[] = {
      {"Acme", "Acme Falcon 5", "Falcon 5"},
      {"ACME OPTICAL CO.", "ACME Z 6_2", "Z 6_2"},
      {"ACME", "acme X-T4", "X-T4"},
      {"Vexo", "ILX-7", "ILX-7"},
      {"Acme", "Acme", "Acme"},
      {"Acme", std::nullopt, "unknown"},
      {"Acme", "", "unknown"},
      {std::nullopt, "Acme Falcon", "Acme Falcon"},
      {" \t", "Acme Falcon", "Acme Falcon"},
      {"  Acme  ", "AcmeFalcon", "Falcon"},
      {"\xC3\x89"
       "clair Ltd",
       "\xC3\xA9"
       "clair E1",
       "E1"},
  };
  for (const auto& c : cases) {
    MediaMetadata m = testing::names_only("x", "y");
    m.camera_make = c.make;
    m.camera_model = c.model;
    EXPECT_EQ(camera_model_short(m), c.expected) << c.make.value_or("<none>") << " / " << c.model.value_or("<none>");
  }
}

}  // namespace
}  // namespace quarvelline
