/*
 * Loads one terminal description through ncurses and records what the library returns and writes
 * for it. ncurses_view selects the terminal with setupterm, copies capabilities out by name,
 * expands some of them with tiparm and sends results through tputs. The steps share process-wide
 * state: the environment, cur_term, ospeed and the string that tputs output gathers in, so one
 * call has to finish before the next begins.
 */
#include "quelt/platform/tests/ncurses_reference.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

// clang-format off
#include <curses.h>
#include <term.h>
#include <termcap.h>
// clang-format on

namespace quelt::platform::testing {
namespace {

// tputs accepts a plain function without a context argument, so its output has to gather in a
// global.
std::string collected;

int collect(int c) {
  collected.push_back(static_cast<char>(c));
  return c;
}

// ncurses reads a parameter pushed by %pN and then printed with %s or taken
// by %l as a char* argument; such capabilities cannot be called with numbers.
bool takes_strings(std::string_view text) {
  // Written as i + 2 < size() because size() - 2 would wrap around for texts shorter than two
  // characters.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] != 'p' || text[i + 2] < '1' || text[i + 2] > '9') {
      continue;
    }
    std::size_t next = i + 3;
    if (next < text.size() && text[next] == '%') {
      ++next;
      // Steps over flags, width and precision, so that %p1%3s is recognised just as %p1%s is.
      while (next < text.size() &&
             std::string_view(":-+# .0123456789").find(text[next]) != std::string_view::npos) {
        ++next;
      }
      if (next < text.size() && (text[next] == 's' || text[next] == 'l')) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string> expand(const char* text, int first) {
  const char* result = tiparm(text, first, 0, 0, 0, 0, 0, 0, 0, 0);
  if (result == nullptr) {
    return std::nullopt;
  }
  return std::string(result);
}

std::string written(const std::string& expanded) {
  collected.clear();
  tputs(expanded.c_str(), 1, collect);
  return collected;
}

NcursesCapability capability(const char* name, bool expand_it) {
  NcursesCapability result;
  char* text = tigetstr(name);
  // tigetstr has two failure values: null for an absent or cancelled capability, and (char*)-1 for
  // a name that is no string capability.
  if (text == nullptr || text == reinterpret_cast<char*>(static_cast<std::intptr_t>(-1))) {
    return result;
  }
  // Copied, because the text belongs to the terminal's data, which ncurses_view frees at its end.
  result.value = text;
  result.takes_strings = takes_strings(text);
  if (expand_it && !result.takes_strings) {
    for (int c = 0; c < 8; ++c) {
      result.expanded[static_cast<std::size_t>(c)] = expand(text, c);
    }
  }
  return result;
}

}  // namespace

std::optional<NcursesView> ncurses_view(const std::string& directory, const std::string& name,
                                        std::string& why) {
  ::setenv("TERMINFO", directory.c_str(), 1);
  ::unsetenv("TERMINFO_DIRS");
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int status = 0;
  // With a status pointer setupterm returns an error; with a null one it would print a message and
  // exit the process.
  if (setupterm(name.c_str(), null_fd, &status) != OK) {
    why = "setupterm status " + std::to_string(status);
    if (cur_term != nullptr) {
      del_curterm(cur_term);
    }
    return std::nullopt;
  }
  ospeed = 0;  // no baud rate: tputs writes no pad characters

  NcursesView view;
  view.long_name = longname();
  view.colors = tigetnum("colors");
  view.sgr0 = capability("sgr0", false);
  view.sgr = capability("sgr", false);
  view.op = capability("op", false);
  view.bold = capability("bold", false);
  // The reset first: static variables live in the terminal's data in ncurses
  // and must start at 0 as they do for our expansion.
  for (const NcursesCapability* reset : {&view.sgr0, &view.sgr, &view.op}) {
    // The first capability present decides, even when it takes strings: the loop then stops with
    // both reset fields empty.
    if (reset->value) {
      if (!reset->takes_strings) {
        view.reset_expanded = expand(reset->value->c_str(), 0);
        if (view.reset_expanded) {
          view.reset_written = written(*view.reset_expanded);
        }
      }
      break;
    }
  }
  view.setaf = capability("setaf", true);
  view.setab = capability("setab", true);
  for (std::size_t c = 0; c < 8; ++c) {
    if (view.setaf.expanded[c]) {
      view.foreground_written[c] = written(*view.setaf.expanded[c]);
    }
  }
  del_curterm(cur_term);
  return view;
}

}  // namespace quelt::platform::testing
