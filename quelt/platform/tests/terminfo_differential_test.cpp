// Every description installed on this machine, read and expanded by our code
// and by ncurses' libtinfo, must give the same capabilities, the same colour
// count and the same setaf, setab and reset sequences.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quelt/platform/terminal_capabilities.hpp"
#include "quelt/platform/tests/ncurses_reference.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;
using testing::NcursesCapability;

// Positions of the "gn" and "hc" flags among the booleans, as in <term.h>.
constexpr std::size_t generic_type_flag = 6;
constexpr std::size_t hard_copy_flag = 7;
using testing::NcursesView;

// Keeps an absent capability apart from an empty one: the first prints as (none), the second as a
// pair of quotes. Backslash and quote are escaped in hex too, so a printed \x1b can only stand for
// the byte itself.
std::string visible(const std::optional<std::string>& text) {
  if (!text) {
    return "(none)";
  }
  std::string out = "\"";
  for (const char c : *text) {
    // Without the cast, byte 0x80 would be negative where char is signed, and %02x would print
    // ffffff80 instead of 80.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '\\' || c == '"') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// One Tally is shared by the whole run. The checks append to it instead of failing at once, so one
// bad description does not hide the others.
struct Tally {
  fs::path scratch;  // a directory for copies that ncurses will load
  std::size_t files = 0;
  std::size_t generic_or_hardcopy = 0;
  std::size_t descriptions = 0;  // distinct files after symbolic links
  std::size_t expansions = 0;
  // Counts converted results, not descriptions: setaf, setab, foreground and reset checks of one
  // file can each add to it.
  std::size_t nul_from_percent_c = 0;
  std::size_t string_parameters = 0;
  std::vector<std::string> differences;
  std::vector<std::string> refused_by_ncurses;
};

// ncurses builds its result as a C string, so "%c" of 0 comes out as \200
// there, where terminfo(5) and we write the NUL byte itself. That one case is
// compared with our NUL bytes in the form ncurses gives them.
std::optional<std::string> as_ncurses_writes(const std::optional<std::string>& ours, Tally& tally) {
  if (!ours || ours->find('\0') == std::string::npos) {
    return ours;
  }
  ++tally.nul_from_percent_c;
  std::string text = *ours;
  // Only our side is converted. ESC [ NUL becomes ESC [ \x80, and a result without a NUL is
  // compared unchanged.
  std::replace(text.begin(), text.end(), '\0', '\x80');
  return text;
}

// Holds a reference to the tally, which must outlive it.
class Comparison {
 public:
  Comparison(std::string where, Tally& tally) : where_(std::move(where)), tally_(tally) {}

  void expect(const std::string& what, const std::optional<std::string>& ours,
              const std::optional<std::string>& theirs) {
    // Compares optionals, so a missing capability differs from an empty string.
    if (ours != theirs) {
      tally_.differences.push_back(where_ + " " + what + ": ours " + visible(ours) + ", ncurses " +
                                   visible(theirs));
    }
  }

  void expect_number(const std::string& what, long long ours, long long theirs) {
    if (ours != theirs) {
      tally_.differences.push_back(where_ + " " + what + ": ours " + std::to_string(ours) +
                                   ", ncurses " + std::to_string(theirs));
    }
  }

  // The raw capability, and its expansion with 0..7 when ncurses made one.
  void capability(const std::string& name, const std::optional<std::string>& ours,
                  const NcursesCapability& theirs, bool expansions) {
    expect(name, ours, theirs.value);
    // If only ncurses has the capability, the line above has already recorded it and there is
    // nothing to expand.
    if (!ours || !expansions) {
      return;
    }
    // The loop below passes integers, which do not suit a capability that expects strings, so only
    // the raw text is compared.
    if (theirs.takes_strings) {
      ++tally_.string_parameters;
      return;
    }
    for (int c = 0; c < 8; ++c) {
      const std::array<int, 1> parameters{c};
      ++tally_.expansions;
      expect(name + "(" + std::to_string(c) + ")",
             as_ncurses_writes(expand_capability(*ours, parameters), tally_),
             theirs.expanded[static_cast<std::size_t>(c)]);
    }
  }

 private:
  std::string where_;
  Tally& tally_;
};

// A file that cannot be opened gives an empty string, which compare() then hands to the parser
// like any other content.
std::string contents(const fs::path& file) {
  std::string bytes;
  if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
      bytes.append(buffer, got);
    }
    std::fclose(in);
  }
  return bytes;
}

// Parses the file, looks it up again by name, then checks the result against the ncurses view.
// Only a refusal by either reader ends it early; other mismatches are recorded and the remaining
// checks still run.
void compare(const fs::path& directory, const fs::path& file, const std::string& name,
             Tally& tally) {
  const std::string bytes = contents(file);
  const std::string where = file.string();
  const auto ours = parse_terminfo(bytes);
  if (!ours) {
    tally.differences.push_back(where + ": our reader refuses it");
    return;
  }
  // The lookup by name finds this very file.
  TerminfoDefaults nowhere;
  nowhere.empty_dirs_element = directory / "no such directory";
  if (find_terminal_description({.term = name, .terminfo = directory.string()}, nowhere) != ours) {
    tally.differences.push_back(where + ": find_terminal_description disagrees with the file");
  }

  std::string why;
  auto theirs = testing::ncurses_view(directory.string(), name, why);
  if (!theirs) {
    // setupterm refuses generic ("gn") and hardcopy ("hc") terminals. ncurses
    // loads a copy with those two flags cleared; nothing compared here
    // depends on them.
    const auto header_field = [&](std::size_t at) {
      // Header fields are 16-bit little-endian: bytes 1a 01 give 0x011a, or 282. The casts stop a
      // byte of 0x80 or more from being sign-extended into the high bits.
      return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8U);
    };
    std::string copy = bytes;
    for (const std::size_t flag : {generic_type_flag, hard_copy_flag}) {
      // A file may store fewer booleans than the full list. A flag beyond the stored count is
      // already false, and writing at its place would damage the data that follows.
      if (flag < header_field(4)) {
        // The booleans follow the 12-byte header and the names. With 20 bytes of names, gn is at
        // 12 + 20 + 6 = 38 and hc at 39. Overwriting in place keeps later offsets valid.
        copy[12 + header_field(2) + flag] = '\0';
      }
    }
    // Keeps the subdirectory name, so that ncurses finds the copy under scratch by the same name
    // as the original.
    const fs::path copy_file = tally.scratch / file.parent_path().filename() / name;
    fs::create_directories(copy_file.parent_path());
    if (std::FILE* out = std::fopen(copy_file.c_str(), "wb")) {
      std::fwrite(copy.data(), 1, copy.size(), out);
      std::fclose(out);
    }
    theirs = testing::ncurses_view(tally.scratch.string(), name, why);
    if (!theirs) {
      tally.refused_by_ncurses.push_back(where + " (" + why + ")");
      return;
    }
    ++tally.generic_or_hardcopy;
  }
  Comparison check(where, tally);
  // The long name is the part after the last bar: "abc|abc terminal" gives "abc terminal". Without
  // a bar the whole field is used.
  const std::size_t bar = ours->names.rfind('|');
  check.expect("long name", ours->names.substr(bar == std::string::npos ? 0 : bar + 1),
               theirs->long_name);
  // An absent count on our side and any negative one from ncurses both become -1, so they compare
  // equal.
  check.expect_number("colors", ours->colors.value_or(-1),
                      theirs->colors < 0 ? -1 : theirs->colors);
  check.capability("setaf", ours->setaf, theirs->setaf, true);
  check.capability("setab", ours->setab, theirs->setab, true);
  check.capability("sgr0", ours->sgr0, theirs->sgr0, false);
  check.capability("sgr", ours->sgr, theirs->sgr, false);
  check.capability("op", ours->op, theirs->op, false);
  check.capability("bold", ours->bold, theirs->bold, false);

  // What the console report writes, against what ncurses' tputs writes.
  const TerminalColours colours(*ours);
  // Colours count only when both setaf and setab exist: 8 colours without setab give 0.
  const long long reference_count =
      theirs->setaf.value && theirs->setab.value && theirs->colors > 0 ? theirs->colors : 0;
  check.expect_number("colour count", colours.colour_count(), reference_count);
  if (!theirs->setaf.takes_strings) {
    for (std::uint32_t c = 0; c < 8; ++c) {
      // At or past the colour count the expected output is an empty string. With a count of 0,
      // that holds for all eight colours.
      const std::optional<std::string> reference =
          c < reference_count ? theirs->foreground_written[c] : std::optional<std::string>("");
      check.expect("foreground " + std::to_string(c),
                   as_ncurses_writes(colours.set_foreground(c), tally), reference);
    }
  }
  // Follows the order in which the reset text is chosen, sgr0 before sgr, so a string-taking sgr
  // matters only when sgr0 is absent.
  const bool reset_takes_strings = (ours->sgr0 && theirs->sgr0.takes_strings) ||
                                   (!ours->sgr0 && ours->sgr && theirs->sgr.takes_strings);
  if (!reset_takes_strings) {
    const bool has_reset = ours->sgr0 || ours->sgr || ours->op;
    check.expect("reset", as_ncurses_writes(colours.reset(), tally),
                 has_reset ? theirs->reset_written : std::optional<std::string>(""));
    // Checks the expansion apart from the written form, which helps to tell an expansion error
    // from an output error.
    if (const auto& text = ours->sgr0 ? ours->sgr0 : ours->sgr ? ours->sgr : ours->op) {
      check.expect("reset expanded", as_ncurses_writes(expand_capability(*text, {}), tally),
                   theirs->reset_expanded);
    }
  }
}

TEST(TerminfoDifferential, EveryInstalledDescriptionMatchesNcurses) {
  Tally tally;
  std::string scratch = (fs::temp_directory_path() / "quelt-terminfo-reference-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string, so scratch holds the real directory name only
  // after this call.
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
  tally.scratch = scratch;
  std::set<fs::path> seen;
  for (const char* root : {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"}) {
    const fs::path directory(root);
    if (!fs::is_directory(directory)) {
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      // Descriptions sit one level down, in "{c}/{name}" or "{hex}/{name}".
      if (entry.is_regular_file() && entry.path().parent_path().parent_path() == directory) {
        files.push_back(entry.path());
      }
    }
    // Directory iteration has no fixed order; sorting keeps the report the same between runs.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      ++tally.files;
      // An alias reached through a symbolic link counts once here but is still compared, because
      // its lookup name differs.
      if (seen.insert(fs::canonical(file)).second) {
        ++tally.descriptions;
      }
      compare(directory, file, file.filename().string(), tally);
    }
  }

  std::printf(
      "compared %zu files (%zu distinct descriptions) with ncurses, %zu of them generic or "
      "hardcopy: %zu setaf/setab expansions; %zu results with %%c of 0; %zu capabilities with "
      "string parameters; %zu refused by ncurses; %zu differences\n",
      tally.files, tally.descriptions, tally.generic_or_hardcopy, tally.expansions,
      tally.nul_from_percent_c, tally.string_parameters, tally.refused_by_ncurses.size(),
      tally.differences.size());
  // Must come after the last compare(), which may still write copies there, and before the
  // expectations, which do not need it.
  fs::remove_all(tally.scratch);
  for (const auto& refused : tally.refused_by_ncurses) {
    std::printf("  ncurses refuses %s\n", refused.c_str());
  }
  EXPECT_GT(tally.files, 0U) << "no terminfo description installed";
  EXPECT_TRUE(tally.refused_by_ncurses.empty());
  std::ostringstream listing;
  // Lists at most 50 differences; the summary printed above gives the full number.
  for (std::size_t i = 0; i < tally.differences.size() && i < 50; ++i) {
    listing << "  " << tally.differences[i] << "\n";
  }
  EXPECT_TRUE(tally.differences.empty()) << listing.str();
}

}  // namespace
}  // namespace quelt::platform
