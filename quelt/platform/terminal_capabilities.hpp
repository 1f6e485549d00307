// Our own reader of the terminal capability database (terminfo): compiled
// descriptions in both on-disk formats, the parameter language of capability
// strings, the search for the description of $TERM, and the colour sequences
// the console report writes. Nothing here links a terminal library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::platform {

// The part of a compiled description that we keep. Absent and cancelled
// capabilities are both nullopt (or missing from the extended maps).
struct TerminalDescription {
  std::string names;  // "xterm-256color|xterm with 256 colors"

  std::optional<std::int32_t> colors;  // "colors"
  std::optional<std::string> setaf;    // set foreground colour
  std::optional<std::string> setab;    // set background colour
  std::optional<std::string> sgr0;     // all attributes off
  std::optional<std::string> sgr;      // set attributes (nine parameters)
  std::optional<std::string> op;       // original colour pair
  std::optional<std::string> bold;     // "bold"

  // User-defined capabilities of the extended section, by name.
  std::set<std::string, std::less<>> extended_booleans;  // those that are set
  std::map<std::string, std::int32_t, std::less<>> extended_numbers;
  std::map<std::string, std::string, std::less<>> extended_strings;

  friend bool operator==(const TerminalDescription&, const TerminalDescription&) = default;
};

// Compiled descriptions are a few kilobytes; a larger file is not one.
inline constexpr std::size_t max_terminfo_file_size = std::size_t{1} << 20;

// Decodes a compiled description: the legacy format (magic 0432, 16-bit
// numbers) or the extended-number format (magic 01036, 32-bit numbers), with
// the optional section of user-defined capabilities after the string table.
// Anything malformed (a bad magic, a negative count or size, a section or
// string offset past the end, a string or name without its NUL, a number or
// offset below -2) gives nullopt. Fewer than ten bytes after the string table
// mean "no extended section", as in the terminal libraries.
[[nodiscard]] std::optional<TerminalDescription> parse_terminfo(std::string_view bytes);

// Expands a capability string with up to nine numeric parameters (missing
// ones are 0, extra ones are ignored), in the stack language of terminfo(5).
// Choices where the language leaves room, all shared with ncurses unless said
// otherwise:
//  - popping an empty stack gives 0; "/" and "m" by 0 give 0; arithmetic
//    wraps modulo 2^32 (so INT_MIN / -1 is INT_MIN, where ncurses traps);
//  - the stack holds only numbers, so "%s" prints a number as the empty
//    string (with its width) and "%l" pushes 0;
//  - "%c" writes the value modulo 256 as one byte, NUL included (ncurses
//    writes 0 as \200 because its result is a C string);
//  - a string without any "%p" gets the parameters pushed beforehand, the
//    first on top (the termcap convention), and "%i" then also bumps the two
//    bottom stack entries, exactly as ncurses does;
//  - static (%P[A-Z]) and dynamic (%P[a-z]) variables start at 0 in every
//    call: nothing carries over from one expansion to the next;
//  - a "%" that ends the string is dropped; "%t"/"%e" skip forward to their
//    "%e"/"%;" at the same nesting level, and a conditional that never ends
//    simply ends the expansion;
//  - the flags "-" and "+" need the ":" prefix; a leading 0 of the width is
//    the zero-padding flag (printf); ncurses ignores "+" altogether;
//  - padding "$<..>" is copied unchanged (see strip_padding).
// nullopt, "cannot be expanded", for sequences that mean nothing: an unknown
// operation, "%p" not followed by 1-9, "%P"/"%g" not followed by a letter,
// "%'" without its closing quote, "%{" without digits and "}", flags or a
// width before anything but d, o, x, X or s, two dots, a width or precision
// above 10000, or a result above 1 MiB. ncurses passes over these silently.
[[nodiscard]] std::optional<std::string> expand_capability(std::string_view capability,
                                                           std::span<const int> parameters);

// What tputs() writes for an expanded string when no delay is wanted: every
// padding specification "$<" digits [. digits] [*/]... ">" is removed; a "$"
// that does not start one is kept.
[[nodiscard]] std::string strip_padding(std::string_view expanded);

// The terminfo variables of the environment, and the home directory.
struct TerminfoEnvironment {
  std::optional<std::string> term;
  std::optional<std::string> terminfo;
  std::optional<std::string> terminfo_dirs;
  std::optional<std::string> home;
  std::optional<std::string> msyscon;
};

// TERM, TERMINFO, TERMINFO_DIRS and MSYSCON from the process environment;
// home from HOME when it is set and not empty, else from the password
// database entry of the real user id.
[[nodiscard]] TerminfoEnvironment terminfo_environment_from_process();

// The fixed directories of the search, replaceable in tests.
struct TerminfoDefaults {
  // Searched after "$HOME/.terminfo" when TERMINFO_DIRS is not set.
  std::vector<std::filesystem::path> system_directories;
  // What an empty element of TERMINFO_DIRS stands for.
  std::filesystem::path empty_dirs_element;
};

// /etc/terminfo, /lib/terminfo, /usr/share/terminfo, /boot/system/data/terminfo;
// an empty TERMINFO_DIRS element is /usr/share/terminfo.
[[nodiscard]] TerminfoDefaults system_terminfo_defaults();

// The directories searched, in order: TERMINFO if set; then each element of
// TERMINFO_DIRS if set; otherwise $HOME/.terminfo (when home is known) and the
// system directories. Empty when TERM is not set.
[[nodiscard]] std::vector<std::filesystem::path> terminfo_search_path(
    const TerminfoEnvironment& environment, const TerminfoDefaults& defaults);

// The description of $TERM: in each directory of the search path that
// exists, "{c}/{name}" and then "{hex of c}/{name}" are tried, c being the
// first character of the name (a UTF-8 character, else its first byte) and the
// hex its code in lower case without leading zeros; the first file that exists is read and decoded,
// and the search ends there. When none exists, or the one found cannot be read or decoded, MSYSCON
// equal to "mintty.exe" gives mintty_description(); otherwise nullopt. TERM unset or empty, or a
// name with "/" or ".." in it (which could lead outside the directory), finds no file.
[[nodiscard]] std::optional<TerminalDescription> find_terminal_description(
    const TerminfoEnvironment& environment);
[[nodiscard]] std::optional<TerminalDescription> find_terminal_description(
    const TerminfoEnvironment& environment, const TerminfoDefaults& defaults);

// The built-in description used for mintty when no file serves: 8 colours,
// ANSI setaf/setab, sgr0 and bold.
[[nodiscard]] TerminalDescription mintty_description();

// The colour sequences of the console report, from one description. Every
// sequence is the expanded capability with its padding removed, as tputs()
// would write it; nullopt means the capability could not be expanded.
class TerminalColours {
 public:
  explicit TerminalColours(TerminalDescription description);

  // The colours of the terminal that `environment` names, with the
  // description that find_terminal_description(environment, defaults) gives
  // at the first use of the object (by any of the members below, once for
  // all copies), so that a report without colours never searches; no
  // `defaults` means system_terminfo_defaults(). Without a description there
  // are no colours: a count of 0, "" for every sequence. Relative
  // directories are taken relative to the working directory at construction.
  explicit TerminalColours(const TerminfoEnvironment& environment,
                           std::optional<TerminfoDefaults> defaults = std::nullopt);

  // "colors" when the description has both setaf and setab, else 0.
  [[nodiscard]] std::uint32_t colour_count() const { return state().colour_count; }

  // setaf expanded with `colour` when it is below colour_count(), else "".
  [[nodiscard]] std::optional<std::string> set_foreground(std::uint32_t colour) const;

  // The first of sgr0, sgr and op that the description has, expanded with no
  // parameters (so sgr gets its nine parameters all 0); "" when it has none.
  [[nodiscard]] std::optional<std::string> reset() const;

  [[nodiscard]] const TerminalDescription& description() const { return state().description; }

 private:
  struct State {
    TerminalDescription description;
    std::uint32_t colour_count = 0;
  };
  struct PendingSearch;

  static State state_of(TerminalDescription description);
  [[nodiscard]] const State& state() const;

  State state_;
  // Set while the description is still to be searched for.
  std::shared_ptr<PendingSearch> pending_;
};

}  // namespace quelt::platform
