/*
 * Tests the path from the environment to colour sequences: finding a compiled terminfo file,
 * parsing it, expanding its capability strings and removing padding. Files are built from a
 * RawEntry, which a test may damage either before or after write_terminfo turns it into bytes. The
 * search tests write such files below a temporary directory and recognise the one that was found
 * by its names line. The last test changes the environment variables of the process itself.
 */
#include "quelt/platform/terminal_capabilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quelt/platform/tests/terminfo_writer.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;
using testing::absent;
using testing::cancelled;
using testing::entry_with;
using testing::extended_with;
using testing::RawEntry;
using testing::write_terminfo;
namespace cap = testing::cap;

using namespace std::string_literals;

// The common starting entry: eight colours and five strings, with sgr left out. The magic chooses
// the number width, 0432 for 16 bits and 01036 for 32. Other tests expand its setaf, where colour
// 2 gives "\x1b[32m".
RawEntry colour_entry(int magic = 0432) {
  RawEntry entry = entry_with({{cap::setaf, "\x1b[3%p1%dm"},
                               {cap::setab, "\x1b[4%p1%dm"},
                               {cap::sgr0, "\x1b(B\x1b[m"},
                               {cap::op, "\x1b[39;49m"},
                               {cap::bold, "\x1b[1m"}},
                              {{0, 80}, {cap::colors, 8}});
  entry.magic = magic;
  return entry;
}

// Lengthens the string table so that the standard part ends on an odd
// offset: a filler byte then comes before the extended section.
void end_on_odd_offset(RawEntry& entry) {
  // Measures a copy without the extended section, because only the size of the standard part
  // decides whether a filler byte is needed.
  RawEntry standard = entry;
  standard.extended.reset();
  // The string table comes last in the standard part, so one more byte in it turns an even size
  // into an odd one and moves no other field.
  if (write_terminfo(standard).size() % 2 == 0) {
    entry.table.push_back('x');
  }
}

// ---------------------------------------------------------------------------
// Reading compiled descriptions

TEST(ParseTerminfo, ReadsBothFormats) {
  // Both magics have to give the same description, although their numbers take two bytes in one
  // and four in the other.
  for (const int magic : {0432, 01036}) {
    SCOPED_TRACE(magic);
    const auto description = parse_terminfo(write_terminfo(colour_entry(magic)));
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->names, "test|test terminal");
    EXPECT_EQ(description->colors, 8);
    EXPECT_EQ(description->setaf, "\x1b[3%p1%dm");
    EXPECT_EQ(description->setab, "\x1b[4%p1%dm");
    EXPECT_EQ(description->sgr0, "\x1b(B\x1b[m");
    EXPECT_EQ(description->op, "\x1b[39;49m");
    EXPECT_EQ(description->bold, "\x1b[1m");
    EXPECT_EQ(description->sgr, std::nullopt);
    EXPECT_TRUE(description->extended_strings.empty());
  }
}

TEST(ParseTerminfo, ExtendedNumberFormatKeepsThirtyTwoBitNumbers) {
  RawEntry entry = colour_entry(01036);
  // 0x1000000 needs 25 bits, so a reader that took two bytes per number could not return it.
  entry.numbers[cap::colors] = 0x1000000;
  EXPECT_EQ(parse_terminfo(write_terminfo(entry))->colors, 0x1000000);
  // The same bytes read as the legacy format are different numbers: the
  // width really follows the magic.
  entry.magic = 0432;
  entry.numbers[cap::colors] = 256;
  EXPECT_EQ(parse_terminfo(write_terminfo(entry))->colors, 256);
}

// Absent and cancelled are different markers in the file, but both come out as nullopt. setab is
// present in both cases, to show that its neighbours do not affect it.
TEST(ParseTerminfo, AbsentAndCancelledEntriesAreAbsent) {
  const struct {
    const char* name;
    std::int32_t colors;
    std::vector<std::size_t> cancelled_strings;
  } cases[] = {
      {"colors absent", absent, {cap::setaf}},
      {"colors cancelled", cancelled, {cap::setaf, cap::sgr0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto description = parse_terminfo(write_terminfo(
        entry_with({{cap::setab, "B"}}, {{cap::colors, c.colors}}, c.cancelled_strings)));
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->colors, std::nullopt);
    EXPECT_EQ(description->setaf, std::nullopt);
    EXPECT_EQ(description->sgr0, std::nullopt);
    EXPECT_EQ(description->setab, "B");
  }
  // Arrays shorter than the standard ones leave the rest absent.
  const auto short_arrays =
      parse_terminfo(write_terminfo(entry_with({{cap::bold, "b"}}, {{2, 5}})));
  ASSERT_TRUE(short_arrays.has_value());
  EXPECT_EQ(short_arrays->colors, std::nullopt);
  EXPECT_EQ(short_arrays->setaf, std::nullopt);
  EXPECT_EQ(short_arrays->bold, "b");
}

TEST(ParseTerminfo, ReadsTheExtendedSection) {
  for (const int magic : {0432, 01036}) {
    SCOPED_TRACE(magic);
    RawEntry entry = colour_entry(magic);
    end_on_odd_offset(entry);
    // A name is kept only if it has a value: "XT" is false, "CO" absent and "Se" without a string,
    // so the three are missing from the results. "Ss" stays, because an empty string is a value.
    entry.extended = extended_with({{"AX", 1}, {"XT", 0}, {"Tc", 1}},
                                   {{"U8", 1}, {"CO", absent}, {"RGB", 0x10000}},
                                   {{"Ms", "\x1b]52;%p1%s\x07"}, {"Se", std::nullopt}, {"Ss", ""}});
    const auto description = parse_terminfo(write_terminfo(entry));
    ASSERT_TRUE(description.has_value());
    EXPECT_EQ(description->extended_booleans, (std::set<std::string, std::less<>>{"AX", "Tc"}));
    const std::map<std::string, std::int32_t, std::less<>> numbers{
        {"U8", 1}, {"RGB", magic == 0432 ? 0 : 0x10000}};  // 16 bits keep only the low half
    EXPECT_EQ(description->extended_numbers, numbers);
    const std::map<std::string, std::string, std::less<>> strings{{"Ms", "\x1b]52;%p1%s\x07"},
                                                                  {"Ss", ""}};
    EXPECT_EQ(description->extended_strings, strings);
    EXPECT_EQ(description->setaf, "\x1b[3%p1%dm");
  }
}

// Every prefix of a file is either refused or, when it ends where the
// extended section could not begin, read without that section.
TEST(ParseTerminfo, EveryTruncationIsRefusedOrReadWithoutTheExtendedSection) {
  RawEntry entry = colour_entry();
  end_on_odd_offset(entry);
  entry.extended = extended_with({{"AX", 1}}, {{"U8", 1}}, {{"Ms", "m"}});
  const std::string full = write_terminfo(entry);
  RawEntry standard_only = entry;
  standard_only.extended.reset();
  const std::size_t standard_end = write_terminfo(standard_only).size();
  // The ranges below count on a filler byte, which is there only when the standard part ends on an
  // odd offset.
  ASSERT_EQ(standard_end % 2, 1U);
  const auto without_extended = parse_terminfo(write_terminfo(standard_only));
  ASSERT_TRUE(without_extended.has_value());

  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const auto description = parse_terminfo(std::string_view(full).substr(0, length));
    const std::size_t aligned = standard_end + 1;
    // The extended header takes ten bytes from the even offset after the filler; with fewer than
    // ten there is no extended section to read. If the standard part ended at 101, lengths 101 to
    // 111 would be readable, and from 112 on the header is complete, so a missing rest is an
    // error. The test against aligned comes first because the unsigned subtraction would wrap
    // around at length 101.
    const bool readable = length >= standard_end && (length <= aligned || length - aligned < 10);
    if (readable) {
      EXPECT_EQ(description, without_extended);
    } else {
      EXPECT_EQ(description, std::nullopt);
    }
  }
  EXPECT_EQ(parse_terminfo(full)->extended_strings.at("Ms"), "m");
}

// Each case damages one thing in a valid file and expects the parser to refuse the whole file, not
// to return the part that could still be read.
TEST(ParseTerminfo, RefusesMalformedFiles) {
  const auto valid = [] {
    RawEntry entry = colour_entry();
    entry.extended = extended_with({{"AX", 1}}, {{"U8", 1}}, {{"Ms", "m"}});
    return entry;
  };
  // Byte offsets of the fields in the file written from valid().
  const std::string bytes = write_terminfo(valid());
  // The header is six 16-bit fields, 12 bytes, followed by the names and their NUL. With the 18
  // characters of "test|test terminal" this gives 31, and the NUL is at 30.
  const std::size_t names_end = 12 + valid().names.size() + 1;
  // Counts back from the end of the file: the string table, four 16-bit offsets (one string value
  // and three names), one number, one boolean with its filler, and the ten header bytes. Adding an
  // extended capability to valid() changes these amounts.
  const auto extended_header = bytes.size() - valid().extended->table.size() - 2 * 4 /* offsets */ -
                               2 /* number */ - 2 /* boolean + filler */ - 10;
  // Writes a 16-bit field with the low byte first, as the format stores it. A value of -5 becomes
  // the bytes FB FF.
  const auto set_short = [](std::string& b, std::size_t at, std::int32_t value) {
    b[at] = static_cast<char>(value & 0xFF);
    b[at + 1] = static_cast<char>((value >> 8) & 0xFF);
  };

  const struct {
    const char* name;
    // Applied before writing, for values that the entry itself holds; null when the case has no
    // such change.
    std::function<void(RawEntry&)> change_entry;
    // Applied to the finished file, for header fields and bytes that are easier to reach there;
    // null when unused.
    std::function<void(std::string&)> change_bytes;
  } cases[] = {
      {"empty file", nullptr, [](std::string& b) { b.clear(); }},
      {"bad magic", [](RawEntry& e) { e.magic = 0433; }, nullptr},
      {"swapped magic bytes", nullptr, [](std::string& b) { std::swap(b[0], b[1]); }},
      {"negative names size", nullptr, [&](std::string& b) { set_short(b, 2, -5); }},
      {"negative boolean count", nullptr, [&](std::string& b) { set_short(b, 4, -1); }},
      {"negative number count", nullptr, [&](std::string& b) { set_short(b, 6, -1); }},
      {"negative string count", nullptr, [&](std::string& b) { set_short(b, 8, -2); }},
      {"negative table size", nullptr, [&](std::string& b) { set_short(b, 10, -1); }},
      {"names size past the end", nullptr, [&](std::string& b) { set_short(b, 2, 32000); }},
      {"string count past the end", nullptr, [&](std::string& b) { set_short(b, 8, 32767); }},
      {"table size past the end", nullptr,
       [&](std::string& b) { set_short(b, 10, static_cast<std::int32_t>(b.size())); }},
      {"names without NUL", nullptr, [&](std::string& b) { b[names_end - 1] = 'x'; }},
      {"string offset past the table",
       [](RawEntry& e) { e.string_offsets[cap::sgr0] = static_cast<std::int32_t>(e.table.size()); },
       nullptr},
      {"string offset below -2", [](RawEntry& e) { e.string_offsets[cap::op] = -3; }, nullptr},
      {"number below -2", [](RawEntry& e) { e.numbers[cap::colors] = -3; }, nullptr},
      {"last string without NUL", [](RawEntry& e) { e.table.pop_back(); }, nullptr},
      {"negative extended count", nullptr,
       [&](std::string& b) { set_short(b, extended_header + 2, -1); }},
      {"extended table size past the end", nullptr,
       [&](std::string& b) { set_short(b, extended_header + 8, 30000); }},
      {"extended string offset past the table",
       [](RawEntry& e) { e.extended->string_offsets[0] = 40; }, nullptr},
      {"extended name offset past the table", [](RawEntry& e) { e.extended->name_offsets[1] = 40; },
       nullptr},
      {"extended name absent", [](RawEntry& e) { e.extended->name_offsets[2] = absent; }, nullptr},
      {"extended number below -2", [](RawEntry& e) { e.extended->numbers[0] = -7; }, nullptr},
      {"extended table without final NUL", [](RawEntry& e) { e.extended->table.pop_back(); },
       nullptr},
  };
  // The undamaged file has to parse, otherwise the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(parse_terminfo(bytes).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawEntry entry = valid();
    if (c.change_entry) {
      c.change_entry(entry);
    }
    std::string file = write_terminfo(entry);
    if (c.change_bytes) {
      c.change_bytes(file);
    }
    EXPECT_EQ(parse_terminfo(file), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Expanding capability strings

struct ExpansionCase {
  const char* capability;
  // Parameters left out count as 0, so a case lists only those it needs.
  std::vector<int> parameters;
  std::optional<std::string> expected;  // nullopt: cannot be expanded
};

// Runs each case in a fresh call; the trace names the capability string that failed.
void check_expansions(const std::vector<ExpansionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability);
    EXPECT_EQ(expand_capability(c.capability, c.parameters), c.expected);
  }
}

// Parameters are pushed with %pN and popped by the conversion that prints them. In "%'0'%p1%+%c"
// the character code 48 and the parameter 7 add up to 55, which prints as "7". %c keeps the low
// eight bits, so 321 prints like 65. A number taken as a string is empty, which is why %s prints
// only its padding and %l pushes 0.
TEST(ExpandCapability, PrintsParameters) {
  check_expansions({
      {"\x1b[3%p1%dm", {3}, "\x1b[33m"},
      {"plain %% text", {}, "plain % text"},
      {"%p9%d%p2%d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "92"},
      {"%p2%d", {1}, "0"},  // parameters not given are 0
      {"%p1%d", {-42}, "-42"},
      {"%p1%c", {65}, "A"},
      {"%p1%c", {321}, "A"},    // modulo 256
      {"%p1%c|", {0}, "\0|"s},  // a NUL byte; ncurses writes \200
      {"%'0'%p1%+%c", {7}, "7"},
      {"%p1%x %p1%X %p1%o", {255}, "ff FF 377"},
      {"%p1%x", {-1}, "ffffffff"},
      {"%p1%s|%p1%3s|%p1%:-3s|", {5}, "|   |   |"},  // a number is an empty string
      {"%p1%l%d", {5}, "0"},
      {"\x1b[m$<2>", {}, "\x1b[m$<2>"},  // padding is left for the writer
      {"x%", {}, "x"},                   // a "%" that ends the string is dropped
  });
}

// Flags, width and precision act as in printf, except that a leading "-" needs a ":" before it.
// Without the colon "%-" is the subtraction operator, and the "5d|" behind it is plain text. The
// precision counts digits and the width the whole field, so "%10.4d" prints 5 as six spaces and
// "0005".
TEST(ExpandCapability, FormatsLikePrintf) {
  check_expansions({
      {"%p1%5d|", {5}, "    5|"},
      {"%p1%:-5d|", {5}, "5    |"},
      {"%p1%-5d|", {5}, "5d|"},  // without ":" the "-" subtracts
      {"%p1%:+d %p2%:+d", {5, -5}, "+5 -5"},
      {"%p1% d|%p2% d", {5, -5}, " 5|-5"},
      {"%p1%.3d %p2%.3d", {5, -5}, "005 -005"},
      {"%p1%03d %p2%05d", {5, -5}, "005 -0005"},
      {"%p1%10.4d|", {5}, "      0005|"},
      {"%p1%:-08d|", {5}, "5       |"},  // "-" wins over zero padding
      {"%p1%08.3d|", {5}, "     005|"},  // a precision turns zero padding off
      {"%p1%#o %p2%#o", {5, 0}, "05 0"},
      {"%p1%#x %p1%#X %p2%#x", {255, 0}, "0xff 0XFF 0"},
      {"%p1%#8x|", {255}, "    0xff|"},
      {"%p1%#08x|", {255}, "0x0000ff|"},
      {"%p1%.0d|%p1%#.0o", {0}, "|0"},
      {"%p1%:d", {7}, "7"},
  });
}

// The operand pushed last is the right one: 2 and 3 with "%-" give 2 - 3 = -1. Division rounds
// toward zero, and the remainder takes the sign of the left operand, so -7 gives -3 for / 2 and -1
// for m 3. Results wrap at 32 bits; INT_MIN divided by -1 stays INT_MIN. The literal 99999999999
// loses 23 times 2^32 and becomes 1215752191.
TEST(ExpandCapability, Arithmetic) {
  check_expansions({
      {"%p1%p2%+%d", {2, 3}, "5"},
      {"%p1%p2%-%d", {2, 3}, "-1"},
      {"%p1%p2%*%d", {4, -3}, "-12"},
      {"%p1%p2%/%d %p3%p2%/%d", {7, 2, -7}, "3 -3"},
      {"%p1%p2%m%d %p3%p2%m%d", {7, 3, -7}, "1 -1"},
      {"%p1%p2%/%d %p1%p2%m%d", {7, 0}, "0 0"},  // division by zero gives 0
      {"%p1%p2%/%d %p1%p2%m%d", {INT_MIN, -1}, "-2147483648 0"},
      {"%p1%p2%+%d %p3%{1}%-%d", {INT_MAX, 1, INT_MIN}, "-2147483648 2147483647"},
      {"%p1%p2%&%d %p1%p2%|%d %p1%p2%^%d", {12, 10}, "8 14 6"},
      {"%p1%~%d %p1%!%d %p2%!%d", {0, 7}, "-1 1 0"},
      {"%p1%p2%=%d%p1%p2%<%d%p1%p2%>%d", {2, 3}, "010"},
      {"%p1%p2%A%d%p1%p2%O%d%p1%p1%A%d", {2, 0}, "011"},
      {"%{12}%{30}%+%d", {}, "42"},
      {"%{4294967295}%d %{99999999999}%d", {}, "-1 1215752191"},  // literals wrap
      {"%d %+%d", {}, "0 0"},                                     // an empty stack pops 0
  });
}

// Upper-case and lower-case variables are separate, so Z keeps 7 when z becomes 1. %i adds one to
// the first two parameters; a value already pushed by %p1 stays as it was, hence "56". In
// "%i%d;%d" with 3 and 4, the bottom entry becomes 3 + 1 and the one above it 4 + 1, and popping
// from the top prints "5;4".
TEST(ExpandCapability, VariablesAndIncrement) {
  check_expansions({
      {"%p1%Pa%ga%ga%+%d", {21}, "42"},
      {"%p1%PZ%{1}%Pz%gZ%d%gz%d", {7}, "71"},
      {"%gb%d%gB%d", {}, "00"},  // every expansion starts with zeroed variables
      {"%i%p1%d;%p2%d", {0, 9}, "1;10"},
      {"%i%i%p1%d", {0}, "1"},  // once per expansion
      {"%p1%i%d%p1%d", {5}, "56"},
      // Without "%p" the parameters wait on the stack, first on top; "%i" then
      // also rewrites the two bottom entries, as ncurses does.
      {"\x1b[%d;%dH", {3, 4}, "\x1b[3;4H"},
      {"%i%d;%d", {3, 4}, "5;4"},
  });
}

// Skipping a branch has to count the conditionals inside it. With {0, 1} the nested string passes
// over the inner %e and %; before it reaches the outer %e, and then prints C. A "%%" has to be
// skipped as a pair, or its second "%" could be read as the start of the next sequence.
TEST(ExpandCapability, Conditionals) {
  const char* const chain = "%?%p1%{1}%=%tA%e%p1%{2}%=%tB%eC%;.";
  const char* const nested = "%?%p1%t%?%p2%tA%eB%;%e%?%p2%tC%eD%;%;.";
  check_expansions({
      {"%?%p1%tyes%eno%;", {1}, "yes"},
      {"%?%p1%tyes%eno%;", {0}, "no"},
      {chain, {1}, "A."},
      {chain, {2}, "B."},
      {chain, {3}, "C."},
      {nested, {1, 1}, "A."},
      {nested, {1, 0}, "B."},
      {nested, {0, 1}, "C."},
      {nested, {0, 0}, "D."},
      {"%?%p1%tX%;Y", {0}, "Y"},
      {"%?%p1%t%%%e%%%%%;|", {0}, "%%|"},
      {"%?%p1%tX", {0}, ""},  // a conditional that never ends ends the expansion
      {"a%eb%;c", {}, "ac"},
  });
}

// A sequence that is malformed or unknown makes the whole expansion fail, so the caller gets
// nullopt and no partial text. Widths are accepted up to 10000, and 10001 is refused.
TEST(ExpandCapability, RefusesSequencesThatMeanNothing) {
  std::string huge;
  // Each round prints 9999 characters, a width that is accepted by itself. 120 rounds would give
  // 1199880 characters, above the 1048576 of one MiB, so it is the total that is refused.
  for (int i = 0; i < 120; ++i) {
    huge += "%{1}%9999d";
  }
  check_expansions({
      {"%p0", {}, std::nullopt},
      {"%pa", {}, std::nullopt},
      {"%p", {}, std::nullopt},
      {"%P1", {}, std::nullopt},
      {"%g", {}, std::nullopt},
      {"%'a", {}, std::nullopt},
      {"%'ab", {}, std::nullopt},
      {"%{12", {}, std::nullopt},
      {"%{}", {}, std::nullopt},
      {"%{-1}", {}, std::nullopt},
      {"%Q", {}, std::nullopt},
      {"%5c", {65}, std::nullopt},
      {"%5{1}", {}, std::nullopt},
      {"%5.3.2d", {}, std::nullopt},
      {"%10001d", {}, std::nullopt},
      {"%5", {}, std::nullopt},
      {huge.c_str(), {}, std::nullopt},  // more than 1 MiB of output
  });
  // The greatest width still expands. The stack is empty, so the printed value is a 0 padded to
  // 10000 characters.
  EXPECT_EQ(expand_capability("%10000d", {})->size(), 10000U);
}

// A delay is "$<", then digits or a dot, then optional "*" and "/" marks, and ">". Text that does
// not begin that way stays, such as "$<>x" and "$<*>z", and so does "$<3", which has no ">". In
// "$<2x>y" the character after the number goes with it, which leaves ">y".
TEST(StripPadding, RemovesWhatTputsWouldNotWrite) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a$<2>b", "ab"}, {"a$<5.5*/>b", "ab"}, {"x$<1.23>y", "xy"}, {"$<.>", ""},
      {"$<>x", "$<>x"}, {"$<*>z", "$<*>z"},   {"$<3", "$<3"},      {"a$b", "a$b"},
      {"$", "$"},       {"$$<3>", "$$<3>"},   {"$<2x>y", ">y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_padding(c.text), c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Colour sequences

TEST(TerminalColours, CountNeedsBothColourCapabilities) {
  // Each copy below lacks one capability, so a count of 0 can be traced to that one.
  TerminalDescription description = *parse_terminfo(write_terminfo(colour_entry()));
  EXPECT_EQ(TerminalColours(description).colour_count(), 8U);
  TerminalDescription without_setab = description;
  without_setab.setab.reset();
  EXPECT_EQ(TerminalColours(without_setab).colour_count(), 0U);
  TerminalDescription without_setaf = description;
  without_setaf.setaf.reset();
  EXPECT_EQ(TerminalColours(without_setaf).colour_count(), 0U);
  TerminalDescription without_colors = description;
  without_colors.colors.reset();
  EXPECT_EQ(TerminalColours(without_colors).colour_count(), 0U);
}

// A colour at or above the count gives an empty string, which callers can write without effect;
// nullopt is kept for a sequence that cannot be expanded. The count is looked at first, so with
// the bad setaf colour 1 gives nullopt but colour 6 still gives "".
TEST(TerminalColours, ForegroundBelowTheCountOnly) {
  TerminalDescription description = *parse_terminfo(write_terminfo(colour_entry()));
  description.colors = 4;
  description.setaf = "\x1b[3%p1%dm$<1>";
  const TerminalColours colours(description);
  EXPECT_EQ(colours.set_foreground(1), "\x1b[31m");  // padding removed
  EXPECT_EQ(colours.set_foreground(3), "\x1b[33m");
  EXPECT_EQ(colours.set_foreground(4), "");
  EXPECT_EQ(colours.set_foreground(7), "");
  description.setaf = "%p1%Q";
  EXPECT_EQ(TerminalColours(description).set_foreground(1), std::nullopt);
  EXPECT_EQ(TerminalColours(description).set_foreground(6), "");
}

// The capabilities are added from the least preferred to the most, so each new one has to take
// over from the one before.
TEST(TerminalColours, ResetTakesTheFirstOfSgr0SgrAndOp) {
  TerminalDescription description;
  EXPECT_EQ(TerminalColours(description).reset(), "");
  description.op = "OP";
  EXPECT_EQ(TerminalColours(description).reset(), "OP");
  // Both conditions are false with zero parameters, so the attributes 7 and 11 drop out and
  // "\x1b[0m" remains.
  description.sgr = "\x1b[0%?%p1%t;7%;%?%p9%t;11%;m";  // nine parameters, all 0
  EXPECT_EQ(TerminalColours(description).reset(), "\x1b[0m");
  description.sgr0 = "\x1b[m$<2>";
  EXPECT_EQ(TerminalColours(description).reset(), "\x1b[m");
  // A present sgr0 that cannot be expanded gives nullopt; there is no falling back to sgr or op,
  // although both are still set.
  description.sgr0 = "%{";
  EXPECT_EQ(TerminalColours(description).reset(), std::nullopt);
}

// The built-in description goes through the same expansion as one read from a file, so its strings
// are checked both raw and expanded.
TEST(TerminalColours, MinttyDescription) {
  const TerminalColours colours(mintty_description());
  EXPECT_EQ(colours.colour_count(), 8U);
  EXPECT_EQ(colours.set_foreground(2), "\x1b[32m");
  EXPECT_EQ(colours.reset(), "\x1b[0m");
  EXPECT_EQ(colours.description().setab, "\x1b[4%p1%dm");
  EXPECT_EQ(colours.description().bold, "\x1b[1m");
}

// ---------------------------------------------------------------------------
// The search

class TerminfoSearch : public ::testing::Test {
 protected:
  // Gives each test its own directory tree and search defaults, so that the descriptions installed
  // on the machine cannot affect the result. The three system directories do not exist until a
  // test installs something in them.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quelt-terminfo-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    defaults_.system_directories = {root_ / "etc", root_ / "lib", root_ / "usr"};
    // Stands in for an empty element of TERMINFO_DIRS; it is also the last system directory here.
    defaults_.empty_dirs_element = root_ / "usr";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a description whose names line is `names` to directory/sub/name.
  fs::path install(const fs::path& directory, const std::string& sub, const std::string& name,
                   const std::string& names) {
    // The names line does not have to match the file name, so tests use it as a label that tells
    // which file was read.
    RawEntry entry = colour_entry();
    entry.names = names;
    return install_bytes(directory, sub, name, write_terminfo(entry));
  }
  fs::path install_bytes(const fs::path& directory, const std::string& sub, const std::string& name,
                         const std::string& bytes) {
    fs::create_directories(directory / sub);
    // Replaces a file that is already there. The temporary stream closes at the end of the
    // statement, so the bytes are on file before a search can open it.
    std::ofstream(directory / sub / name, std::ios::binary) << bytes;
    return directory / sub / name;
  }
  // Reduces a search to the label of the file it found, or nullopt when there is no description.
  std::optional<std::string> found(const TerminfoEnvironment& environment) {
    const auto description = find_terminal_description(environment, defaults_);
    return description ? std::optional(description->names) : std::nullopt;
  }

  fs::path root_;
  TerminfoDefaults defaults_;
};

// Compares only the list of directories, so paths such as "/t" need not exist. TERMINFO comes
// first, then either the elements of TERMINFO_DIRS or the home directory followed by the system
// ones.
TEST_F(TerminfoSearch, DirectoriesInOrder) {
  using Paths = std::vector<fs::path>;
  const fs::path etc = root_ / "etc", lib = root_ / "lib", usr = root_ / "usr";
  const auto path = [&](TerminfoEnvironment environment) {
    return terminfo_search_path(environment, defaults_);
  };
  EXPECT_EQ(path({.terminfo = "/t", .home = "/h"}), Paths{});  // TERM unset
  EXPECT_EQ(path({.term = "x"}), (Paths{etc, lib, usr}));
  EXPECT_EQ(path({.term = "x", .home = "/h"}), (Paths{"/h/.terminfo", etc, lib, usr}));
  EXPECT_EQ(path({.term = "x", .terminfo = "/t", .home = "/h"}),
            (Paths{"/t", "/h/.terminfo", etc, lib, usr}));
  // "/a::/b:" has four elements, the second and fourth empty, and each empty one turns into usr.
  // /h/.terminfo is missing because TERMINFO_DIRS is set.
  EXPECT_EQ(path({.term = "x", .terminfo = "/t", .terminfo_dirs = "/a::/b:", .home = "/h"}),
            (Paths{"/t", "/a", usr, "/b", usr}));
  // A set but empty variable is one empty element, which differs from an unset variable.
  EXPECT_EQ(path({.term = "x", .terminfo_dirs = ""}), (Paths{usr}));
  const TerminfoDefaults system = system_terminfo_defaults();
  EXPECT_EQ(terminfo_search_path({.term = "x", .home = "/h"}, system),
            (Paths{"/h/.terminfo", "/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                   "/boot/system/data/terminfo"}));
  EXPECT_EQ(terminfo_search_path({.term = "x", .terminfo_dirs = ":"}, system),
            (Paths{"/usr/share/terminfo", "/usr/share/terminfo"}));
}

// Files are added step by step in places that rank higher, and the answer has to change each time.
// Within a directory the subdirectory is the first character of the name or its code in
// hexadecimal, "78" for "x".
TEST_F(TerminfoSearch, FirstFileFoundWins) {
  install(root_ / "lib", "x", "xterm", "lib-letter");
  install(root_ / "usr", "x", "xterm", "usr-letter");
  EXPECT_EQ(found({.term = "xterm"}), "lib-letter");
  install(root_ / "etc", "78", "xterm", "etc-hex");
  EXPECT_EQ(found({.term = "xterm"}), "etc-hex");
  install(root_ / "etc", "x", "xterm", "etc-letter");
  EXPECT_EQ(found({.term = "xterm"}), "etc-letter");  // letter before hex
  install(root_ / "home" / ".terminfo", "x", "xterm", "home");
  EXPECT_EQ(found({.term = "xterm", .home = (root_ / "home").string()}), "home");
  install(root_ / "own", "x", "xterm", "terminfo");
  EXPECT_EQ(found({.term = "xterm",
                   .terminfo = (root_ / "own").string(),
                   .home = (root_ / "home").string()}),
            "terminfo");
  // TERMINFO_DIRS replaces home and the system directories.
  EXPECT_EQ(found({.term = "xterm",
                   .terminfo_dirs = (root_ / "none").string(),
                   .home = (root_ / "home").string()}),
            std::nullopt);
  EXPECT_EQ(found({.term = "xterm", .terminfo_dirs = ":" + (root_ / "lib").string()}),
            "usr-letter");
  // The hexadecimal code of a character outside ASCII, without leading zeros.
  install(root_ / "usr", "e9", "\xc3\xa9tude", "accented");
  // The bytes C3 A9 are the UTF-8 form of U+00E9, so the subdirectory comes from the whole
  // character, "e9", and not from its first byte.
  EXPECT_EQ(found({.term = "\xc3\xa9tude"}), "accented");
}

// The first file that exists decides. The valid description in usr is not used as a replacement
// when the one in lib, which is searched earlier, cannot be read.
TEST_F(TerminfoSearch, AnUnreadableFirstFileEndsTheSearch) {
  install(root_ / "usr", "x", "xterm", "usr");
  const fs::path broken = install_bytes(root_ / "lib", "x", "xterm", "not terminfo");
  EXPECT_EQ(found({.term = "xterm"}), std::nullopt);
  // The built-in description still steps in when the search ends this way.
  EXPECT_EQ(found({.term = "xterm", .msyscon = "mintty.exe"}), "mintty");
  // Too large to be a description, although it begins with one.
  RawEntry entry = colour_entry();
  std::string big = write_terminfo(entry);
  // (Zeros after the string table read as an empty extended section.)
  const std::string filler(max_terminfo_file_size, '\0');
  // Shows that the padded bytes would parse, so the refusal that follows comes from the size and
  // not from the contents.
  ASSERT_TRUE(parse_terminfo(big + filler).has_value());
  install_bytes(root_ / "lib", "x", "xterm", big + filler);
  EXPECT_EQ(found({.term = "xterm"}), std::nullopt);
  // The same entry with only 100 zeros is accepted, which confirms that the size made the
  // difference.
  install_bytes(root_ / "lib", "x", "xterm", big + std::string(100, '\0'));
  EXPECT_EQ(found({.term = "xterm"}), "test|test terminal");
  // A FIFO is not read (and opening it does not wait for a writer).
  fs::remove(broken);
  // mkfifo fails when the path exists, so the regular file has to be removed before it.
  ASSERT_EQ(::mkfifo(broken.c_str(), 0600), 0);
  EXPECT_EQ(found({.term = "xterm"}), std::nullopt);
}

TEST_F(TerminfoSearch, NamesThatFindNothing) {
  // Each of these names, joined to a directory, would reach usr/x/xterm.
  install(root_ / "usr", "x", "xterm", "usr");
  for (const char* name : {"", "./x/xterm", "../usr/x/xterm", "..", "nothing", "X"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(found({.term = name}), std::nullopt);
    // MSYSCON has to be exactly "mintty.exe" for the built-in description; the next check shows
    // that "mintty" is not enough.
    EXPECT_EQ(found({.term = name, .msyscon = "mintty.exe"}), "mintty");
    EXPECT_EQ(found({.term = name, .msyscon = "mintty"}), std::nullopt);
  }
  // Without TERM there is no terminal, so no built-in description either.
  EXPECT_EQ(found({.msyscon = "mintty.exe"}), std::nullopt);
}

// Construction only remembers the environment; the first question about colours starts the search,
// and its result is shared with copies.
TEST_F(TerminfoSearch, ColoursOfAnEnvironmentSearchOnceAtTheirFirstUse) {
  const TerminalColours colours({.term = "xterm"}, defaults_);
  // Installed after construction, and found: nothing was searched so far.
  install(root_ / "lib", "x", "xterm", "lib");
  const TerminalColours copy = colours;
  // The copy is asked first, so the search runs through it and the original must see the same
  // result afterwards.
  EXPECT_EQ(copy.colour_count(), 8U);
  EXPECT_EQ(copy.set_foreground(2), "\x1b[32m");
  EXPECT_EQ(copy.reset(), "\x1b(B\x1b[m");
  // One search for all copies: a file that would now come first is not seen.
  install(root_ / "etc", "x", "xterm", "etc");
  EXPECT_EQ(colours.description().names, "lib");
  EXPECT_EQ(copy.description().names, "lib");
}

// Without a description the object still answers: no colours and empty sequences instead of
// nullopt, so output stays plain and no error is reported.
TEST_F(TerminfoSearch, ColoursWithoutADescriptionArePlain) {
  const TerminalColours none({.term = "xterm"}, defaults_);
  EXPECT_EQ(none.colour_count(), 0U);
  EXPECT_EQ(none.set_foreground(2), "");
  EXPECT_EQ(none.reset(), "");
  const TerminalColours mintty({.term = "xterm", .msyscon = "mintty.exe"}, defaults_);
  EXPECT_EQ(mintty.set_foreground(2), "\x1b[32m");
  EXPECT_EQ(mintty.reset(), "\x1b[0m");
}

// The objects are created in root_ but first used after the process has moved to "/". Relative
// directories would no longer be found there, so they must have been tied to the starting
// directory at construction.
TEST_F(TerminfoSearch, ColoursTakeRelativeDirectoriesFromTheStartingDirectory) {
  install(root_ / "own", "x", "xterm", "terminfo");
  install(root_ / "dirs", "x", "xterm", "terminfo-dirs");
  install(root_ / "home" / ".terminfo", "x", "xterm", "home");
  install(root_ / "usr", "x", "xterm", "default");
  const fs::path started_in = fs::current_path();
  fs::current_path(root_);
  const TerminalColours terminfo({.term = "xterm", .terminfo = "own"}, defaults_);
  // "none" does not exist and is passed over, so a directory without the file does not end the
  // search.
  const TerminalColours dirs({.term = "xterm", .terminfo_dirs = "none:dirs"}, defaults_);
  // The empty element after the colon stands for usr of the defaults, which is absolute already.
  const TerminalColours empty_element({.term = "xterm", .terminfo_dirs = "none:"}, defaults_);
  const TerminalColours home({.term = "xterm", .home = "home"}, defaults_);
  fs::current_path("/");
  EXPECT_EQ(terminfo.description().names, "terminfo");
  EXPECT_EQ(dirs.description().names, "terminfo-dirs");
  EXPECT_EQ(empty_element.description().names, "default");
  EXPECT_EQ(home.description().names, "home");
  // The working directory belongs to the process, so it is put back for the tests that follow and
  // before the tree is removed.
  fs::current_path(started_in);
}

TEST(TerminfoEnvironmentFromProcess, ReadsTheVariablesAndTheHome) {
  const char* const saved_home = std::getenv("HOME");
  // Copied before setenv is called, because the pointer from getenv may become invalid when the
  // variable changes.
  const std::optional<std::string> home =
      saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
  ASSERT_EQ(::setenv("TERM", "xterm-test", 1), 0);
  ASSERT_EQ(::setenv("TERMINFO_DIRS", "/a::/b", 1), 0);
  ASSERT_EQ(::unsetenv("TERMINFO"), 0);
  ASSERT_EQ(::setenv("MSYSCON", "mintty.exe", 1), 0);
  ASSERT_EQ(::setenv("HOME", "/some/home", 1), 0);
  TerminfoEnvironment environment = terminfo_environment_from_process();
  EXPECT_EQ(environment.term, "xterm-test");
  EXPECT_EQ(environment.terminfo, std::nullopt);
  EXPECT_EQ(environment.terminfo_dirs, "/a::/b");
  EXPECT_EQ(environment.msyscon, "mintty.exe");
  EXPECT_EQ(environment.home, "/some/home");
  ASSERT_EQ(::unsetenv("HOME"), 0);
  // The first result was a copy of the variables, so they have to be read again to see HOME
  // missing.
  environment = terminfo_environment_from_process();
  ASSERT_TRUE(environment.home.has_value());  // from the password database
  EXPECT_FALSE(environment.home->empty());
  // HOME is restored only if it was set at the start; otherwise it stays unset, as it was.
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  }
}

}  // namespace
}  // namespace quelt::platform
