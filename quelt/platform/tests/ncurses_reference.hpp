// What ncurses' libtinfo makes of one installed description: the independent
// reference of the terminfo differential test. Kept in a file of its own
// because <term.h> defines a macro for every capability name.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quelt::platform::testing {

struct NcursesCapability {
  std::optional<std::string> value;  // tigetstr; absent and cancelled are nullopt
  bool takes_strings = false;        // a parameter is used as a string (%s, %l)
  // tiparm with parameters (c, 0, 0, ...) for c = 0..7; nullopt when tiparm
  // gave NULL. Empty when the capability is absent or takes strings.
  std::array<std::optional<std::string>, 8> expanded;
};

struct NcursesView {
  std::string long_name;  // longname()
  int colors = -1;        // tigetnum("colors")
  NcursesCapability setaf, setab, sgr0, sgr, op, bold;
  // tiparm(reset, 0 x 9) of the first of sgr0, sgr and op, and what tputs
  // writes of it; nullopt when there is none (or it takes strings).
  std::optional<std::string> reset_expanded;
  std::optional<std::string> reset_written;
  // What tputs writes of setaf expanded with 0..7.
  std::array<std::optional<std::string>, 8> foreground_written;
};

// setupterm(name) with TERMINFO set to `directory`; nullopt when ncurses
// refuses the description (its message in `why`).
std::optional<NcursesView> ncurses_view(const std::string& directory, const std::string& name,
                                        std::string& why);

}  // namespace quelt::platform::testing
