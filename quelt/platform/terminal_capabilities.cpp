/*
 * Turns the environment's terminal settings into escape sequences for a foreground colour and for
 * a reset. TerminalColours holds either a ready description or a pending search, which state()
 * runs on first use. The search builds a directory list from the environment, reads the first
 * entry that exists for TERM and has parse_terminfo check and decode it, with a built-in mintty
 * description as a fallback. set_foreground and reset then pass a capability string through
 * Expander, a small stack machine, and strip_padding removes the delay marks from the result.
 * Malformed input comes back as nullopt, not as an exception.
 */
#include "quelt/platform/terminal_capabilities.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace quelt::platform {
namespace {

// ---------------------------------------------------------------------------
// Compiled descriptions

constexpr int legacy_magic = 0432;
// The magic number decides how wide the numbers are: 4 bytes each with this one, 2 with
// legacy_magic. String offsets take 2 bytes either way.
constexpr int extended_number_magic = 01036;

// Positions of the capabilities we keep, in the order of <term.h>.
constexpr std::size_t colors_index = 13;
constexpr std::size_t bold_index = 27;
constexpr std::size_t sgr0_index = 39;
constexpr std::size_t sgr_index = 131;
constexpr std::size_t op_index = 297;
constexpr std::size_t setaf_index = 359;
constexpr std::size_t setab_index = 360;

// As a 16-bit field this is stored as the bytes FF FF, which little_endian_16 sign-extends to -1.
constexpr std::int32_t absent_value = -1;
// Also the lowest value a file may hold: values_are_valid rejects anything below it.
constexpr std::int32_t cancelled_value = -2;

// Bounds-checked cursor over the file's bytes.
class ByteReader {
 public:
  // Keeps only a view, so the bytes must outlive the reader and every part that take() hands out.
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const { return position_; }
  // Cannot wrap below zero, because position_ moves only by amounts checked against what is left.
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }

  std::optional<std::string_view> take(std::size_t count) {
    // Compared with the remaining bytes rather than as position_ + count, so that a huge count
    // cannot overflow the sum and pass. A refused take leaves the position where it was.
    if (count > remaining()) {
      return std::nullopt;
    }
    const std::string_view part = bytes_.substr(position_, count);
    position_ += count;
    return part;
  }

  // Sections of shorts begin on an even offset; the filler byte may be
  // missing at the very end of the file.
  void align_to_even() {
    // The offset is counted from the start of the file: after a 12-byte header, 20 bytes of names
    // and 37 booleans the position is 69, and the numbers begin at 70.
    if (position_ % 2 != 0 && remaining() > 0) {
      ++position_;
    }
  }

  std::optional<std::int16_t> short_integer() {
    const auto part = take(2);
    if (!part) {
      return std::nullopt;
    }
    return little_endian_16(*part, 0);
  }

  // Does not check bounds: at + 1 must lie inside `part`. The bytes go through unsigned char
  // first, since a negative char would otherwise smear its sign bits over the high byte.
  static std::int16_t little_endian_16(std::string_view part, std::size_t at) {
    const auto low = static_cast<std::uint16_t>(static_cast<unsigned char>(part[at]));
    const auto high = static_cast<std::uint16_t>(static_cast<unsigned char>(part[at + 1]));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8U)));
  }

  static std::int32_t little_endian_32(std::string_view part, std::size_t at) {
    std::uint32_t value = 0;
    // Goes from the highest byte down, so that each shift makes room for the next lower one: 00 01
    // 00 00 gives 0x100, which is 256.
    for (std::size_t i = 4; i-- > 0;) {
      value = (value << 8U) | static_cast<unsigned char>(part[at + i]);
    }
    return static_cast<std::int32_t>(value);
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// An array of numbers (2 or 4 bytes each) or of string offsets (2 bytes).
struct IntegerArray {
  std::string_view data;
  std::size_t width = 2;

  // The division is exact because read_array takes count * width bytes.
  [[nodiscard]] std::size_t size() const { return data.size() / width; }
  // The index is not checked here; callers compare it with size() first.
  [[nodiscard]] std::int32_t at(std::size_t index) const {
    return width == 2 ? ByteReader::little_endian_16(data, index * width)
                      : ByteReader::little_endian_32(data, index * width);
  }
};

// `count` must not be negative: the cast to size_t would turn -1 into a huge value. Both parsers
// therefore reject negative header fields before they come here. A count of 0 gives an empty
// array, not a failure.
std::optional<IntegerArray> read_array(ByteReader& reader, std::int32_t count, std::size_t width) {
  const auto data = reader.take(static_cast<std::size_t>(count) * width);
  if (!data) {
    return std::nullopt;
  }
  return IntegerArray{*data, width};
}

// Every value must be non-negative, absent or cancelled.
bool values_are_valid(const IntegerArray& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values.at(i) < cancelled_value) {
      return false;
    }
  }
  return true;
}

// The NUL-terminated string at `offset` of `table`; nullopt when the offset is
// past the end or the string has no NUL.
std::optional<std::string_view> string_at(std::string_view table, std::int32_t offset) {
  // The sign is tested before the cast, which would make a negative offset large. An offset equal
  // to the table's size is refused too, as no byte stands there.
  if (offset < 0 || static_cast<std::size_t>(offset) >= table.size()) {
    return std::nullopt;
  }
  const std::string_view rest = table.substr(static_cast<std::size_t>(offset));
  const std::size_t end = rest.find('\0');
  // Without this check a string cut off by the end of the table would pass as a complete one.
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return rest.substr(0, end);
}

// Resolves every offset of `offsets` against `table`. Absent and cancelled
// entries become nullopt; a bad offset fails the whole array.
std::optional<std::vector<std::optional<std::string_view>>> resolve_strings(
    const IntegerArray& offsets, std::string_view table) {
  // The result keeps one slot per offset, so that positions such as setaf_index still fit after
  // absent entries. The views point into `table` and are valid only as long as its bytes.
  std::vector<std::optional<std::string_view>> strings(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::int32_t offset = offsets.at(i);
    if (offset == absent_value || offset == cancelled_value) {
      continue;
    }
    strings[i] = string_at(table, offset);
    if (!strings[i]) {
      return std::nullopt;
    }
  }
  return strings;
}

// Copies one string out of the file's bytes, so that the description can outlive them. A file may
// store fewer strings than the standard list has; an index past its end then counts as absent.
std::optional<std::string> owned(const std::vector<std::optional<std::string_view>>& strings,
                                 std::size_t index) {
  if (index >= strings.size() || !strings[index]) {
    return std::nullopt;
  }
  return std::string(*strings[index]);
}

// The user-defined capabilities after the standard string table. Returns
// false when the section is present but malformed.
bool read_extended_section(ByteReader& reader, std::size_t number_width,
                           TerminalDescription& description) {
  reader.align_to_even();
  // Ten bytes are the five 2-byte header fields, so the unchecked dereference of short_integer()
  // below always has a value. Fewer bytes count as a file without the section, not as a broken
  // one.
  if (reader.remaining() < 10) {
    return true;  // no extended section
  }
  std::array<std::int32_t, 5> header{};
  for (auto& field : header) {
    field = *reader.short_integer();
    if (field < 0) {
      return false;
    }
  }
  const auto [boolean_count, number_count, string_count, item_count, table_size] = header;
  static_cast<void>(item_count);  // implied by the three counts; not needed

  const auto booleans = reader.take(static_cast<std::size_t>(boolean_count));
  if (!booleans) {
    return false;
  }
  // An odd number of one-byte booleans leaves the position odd, and the arrays behind them start
  // on an even offset.
  reader.align_to_even();
  const auto numbers = read_array(reader, number_count, number_width);
  const auto string_offsets = read_array(reader, string_count, 2);
  // One name for each capability, in the order booleans, numbers, strings. The sum cannot
  // overflow: three 16-bit counts add up to 98301 at most.
  const auto name_offsets = read_array(reader, boolean_count + number_count + string_count, 2);
  const auto table = reader.take(static_cast<std::size_t>(table_size));
  // The takes above run in file order and are checked together here. A failed one does not move
  // the reader, so later ones may have read the wrong place, but nothing has been used yet.
  if (!numbers || !string_offsets || !name_offsets || !table || !values_are_valid(*numbers) ||
      !values_are_valid(*string_offsets)) {
    return false;
  }

  const auto strings = resolve_strings(*string_offsets, *table);
  if (!strings) {
    return false;
  }
  // The names follow the string values in the table, and their offsets count
  // from the end of those values.
  std::size_t names_start = 0;
  // With the values "ab" and "c" the names start at 3 + 2 = 5, each value counting its NUL. Absent
  // and cancelled values occupy no bytes in the table and add nothing.
  for (const auto& value : *strings) {
    if (value) {
      names_start += value->size() + 1;
    }
  }
  // Must come before substr, which throws std::out_of_range for a start beyond the end.
  if (names_start > table->size()) {
    return false;
  }
  const std::string_view names_table = table->substr(names_start);
  std::vector<std::string_view> names(name_offsets->size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto name = string_at(names_table, name_offsets->at(i));
    if (!name) {
      return false;
    }
    names[i] = *name;
  }

  // Runs on through all three loops, in the order in which the names are stored. It has to advance
  // for entries that are not kept as well, or each later value would get its neighbour's name.
  std::size_t next_name = 0;
  for (const char flag : *booleans) {
    const std::string_view name = names[next_name++];
    // Any other byte, such as 0 or a cancelled mark, leaves the name out of the set.
    if (flag == 1) {
      description.extended_booleans.emplace(name);
    }
  }
  for (std::size_t i = 0; i < numbers->size(); ++i) {
    const std::string_view name = names[next_name++];
    if (numbers->at(i) >= 0) {
      description.extended_numbers.emplace(name, numbers->at(i));
    }
  }
  for (const auto& value : *strings) {
    const std::string_view name = names[next_name++];
    if (value) {
      description.extended_strings.emplace(name, *value);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parameter expansion

constexpr std::size_t max_field_width = 10000;
// Bounds the output of a hostile or broken capability. run() compares after each literal character
// or operation, and a single operation adds little more than max_field_width characters, so the
// excess stays small.
constexpr std::size_t max_expansion_size = std::size_t{1} << 20;
// %p takes a single digit from 1 to 9, so there are never more than nine parameters.
constexpr std::size_t parameter_count = 9;

// Arithmetic on parameters is done on unsigned values, because signed overflow is undefined.
// Converting back wraps: 2147483647 + 1 becomes -2147483648.
int wrapping_from(std::uint32_t value) { return static_cast<int>(value); }
std::uint32_t bits_of(int value) { return static_cast<std::uint32_t>(value); }

// What format_spec read between "%" and the conversion letter. `present` lets operation() refuse a
// format in front of an operator that takes none, such as "%5c".
struct PrintfFields {
  bool present = false;    // any flag, width or precision was given
  bool left = false;       // "-"
  bool plus = false;       // "+"
  bool space = false;      // " "
  bool alternate = false;  // "#"
  bool zero = false;       // leading 0 of the width
  std::size_t width = 0;
  std::optional<std::size_t> precision;
};

// Pads `body` (after its sign or prefix `head`) to the field width.
std::string fit_to_width(std::string_view head, std::string_view body, const PrintfFields& fields,
                         bool zero_pad) {
  std::string text;
  const std::size_t length = head.size() + body.size();
  // The comparison guards the unsigned subtraction: a text longer than the field gets no fill and
  // is not cut.
  const std::size_t fill = fields.width > length ? fields.width - length : 0;
  if (fields.left) {
    text.append(head).append(body).append(fill, ' ');
  } else if (zero_pad) {
    // Zeros go between head and body, so that a sign or "0x" stays in front: -5 in a field of 6
    // becomes "-00005".
    text.append(head).append(fill, '0').append(body);
  } else {
    text.append(fill, ' ').append(head).append(body);
  }
  return text;
}

// printf's %d, %o, %x and %X of an int, with the flags of `fields`.
std::string format_integer(int value, char conversion, const PrintfFields& fields) {
  std::string head;
  std::uint32_t magnitude = bits_of(value);
  if (conversion == 'd') {
    if (value < 0) {
      head = "-";
      // Negated as unsigned, because -value would overflow for the smallest int; here -2147483648
      // gives 2147483648.
      magnitude = 0U - magnitude;
    } else if (fields.plus) {
      head = "+";
    } else if (fields.space) {
      head = " ";
    }
  }
  const std::uint32_t base = conversion == 'd' ? 10U : conversion == 'o' ? 8U : 16U;
  const char* const digit_set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  // Produces no digit for 0. The minimum of one digit below then adds the "0", while an explicit
  // precision of 0 leaves the text empty, as printf does.
  for (std::uint32_t rest = magnitude; rest != 0; rest /= base) {
    digits.insert(digits.begin(), digit_set[rest % base]);
  }
  const std::size_t minimum_digits = fields.precision.value_or(1);
  if (digits.size() < minimum_digits) {
    digits.insert(0, minimum_digits - digits.size(), '0');
  }
  if (fields.alternate) {
    // The octal prefix is itself a digit, so it is added only when no leading zero is there yet,
    // for instance from the precision.
    if (conversion == 'o' && (digits.empty() || digits.front() != '0')) {
      digits.insert(digits.begin(), '0');
    } else if ((conversion == 'x' || conversion == 'X') && magnitude != 0) {
      head = conversion == 'x' ? "0x" : "0X";
    }
  }
  // As in printf, left alignment or a precision switches zero padding off; the field is then
  // filled with spaces.
  return fit_to_width(head, digits, fields, fields.zero && !fields.left && !fields.precision);
}

// Expands one capability for one set of parameters. Stack, variables and position belong to the
// object, and run() moves the output away, so each expansion needs a new Expander. The capability
// is only viewed and must outlive it.
class Expander {
 public:
  Expander(std::string_view capability, std::span<const int> parameters) : text_(capability) {
    // Parameters beyond the ninth are ignored; missing ones keep the 0 of the array's
    // initialisation.
    const std::size_t given = std::min(parameters.size(), parameter_count);
    for (std::size_t i = 0; i < given; ++i) {
      parameters_[i] = parameters[i];
    }
    // termcap convention: with no "%p" anywhere, the parameters wait on the
    // stack, the first on top.
    termcap_stack_ = !mentions_parameter();
    if (termcap_stack_) {
      for (std::size_t i = given; i-- > 0;) {
        stack_.push_back(parameters_[i]);
      }
    }
  }

  std::optional<std::string> run() {
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      // A lone "%" as the last character is dropped: operation() needs a character after it, and
      // the short-circuit keeps it from being called without one.
      if (c != '%') {
        output_.push_back(c);
      } else if (position_ < text_.size() && !operation()) {
        return std::nullopt;
      }
      if (output_.size() > max_expansion_size) {
        return std::nullopt;
      }
    }
    return std::move(output_);
  }

 private:
  // Scans in pairs after a "%", so "%%p1" is a literal percent sign followed by "p1" and does not
  // count as a parameter.
  bool mentions_parameter() const {
    for (std::size_t i = 0; i + 1 < text_.size(); ++i) {
      if (text_[i] == '%') {
        if (text_[i + 1] == 'p') {
          return true;
        }
        ++i;  // the character after "%" never starts an operation
      }
    }
    return false;
  }

  [[nodiscard]] bool at_end() const { return position_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[position_]; }

  void push(int value) { stack_.push_back(value); }
  // An empty stack yields 0 rather than a failure, so a capability that pops too much still
  // expands.
  int pop() {
    if (stack_.empty()) {
      return 0;
    }
    const int value = stack_.back();
    stack_.pop_back();
    return value;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads a number of at most max_field_width; false when it is larger.
  bool field_number(std::size_t& value) {
    while (!at_end() && is_digit(peek())) {
      value = value * 10 + static_cast<std::size_t>(peek() - '0');
      ++position_;
      // Tested after every digit, so that the value cannot overflow however many digits follow.
      // The limit also caps the memory that one width or precision can ask for.
      if (value > max_field_width) {
        return false;
      }
    }
    return true;
  }

  // %[[:]flags][width[.precision]] in front of a conversion.
  bool format_spec(PrintfFields& fields) {
    bool colon = false;
    // "-" and "+" are also arithmetic operators, so they count as flags only after a colon:
    // "%:-5d" aligns to the left, while "%-" subtracts. The peek is valid because operation() is
    // called only when a character follows the "%".
    if (peek() == ':') {
      colon = true;
      fields.present = true;
      ++position_;
    }
    for (; !at_end(); ++position_) {
      const char c = peek();
      if (c == '#') {
        fields.alternate = true;
      } else if (c == ' ') {
        fields.space = true;
      } else if (colon && c == '-') {
        fields.left = true;
      } else if (colon && c == '+') {
        fields.plus = true;
      } else {
        break;
      }
      fields.present = true;
    }
    // Zeros must be taken before the width, where they would just be leading digits: "%02d" gives
    // zero padding and a width of 2.
    if (!at_end() && peek() == '0') {
      fields.zero = true;
      fields.present = true;
      while (!at_end() && peek() == '0') {
        ++position_;
      }
    }
    if (!at_end() && is_digit(peek())) {
      fields.present = true;
      if (!field_number(fields.width)) {
        return false;
      }
    }
    if (!at_end() && peek() == '.') {
      fields.present = true;
      ++position_;
      std::size_t precision = 0;
      if (!field_number(precision)) {
        return false;
      }
      // Set even when no digit follows the dot, so "%.d" has precision 0, which differs from
      // having none.
      fields.precision = precision;
    }
    return true;
  }

  // Handles one "%" sequence; the "%" has been consumed and something
  // follows it. False: the sequence cannot be expanded.
  bool operation() {
    PrintfFields fields;
    if (!format_spec(fields) || at_end()) {
      return false;
    }
    const char op = text_[position_++];
    // Only these conversions take a format. Anything else behind flags, width or precision fails
    // the whole expansion.
    if (fields.present && op != 'd' && op != 'o' && op != 'x' && op != 'X' && op != 's') {
      return false;
    }
    switch (op) {
      case '%':
        output_.push_back('%');
        return true;
      case 'c':
        // Only the low eight bits go out, so 256 writes a NUL byte, which the std::string holds
        // like any other.
        output_.push_back(static_cast<char>(static_cast<unsigned char>(bits_of(pop()) & 0xFFU)));
        return true;
      case 'd':
      case 'o':
      case 'x':
      case 'X':
        output_ += format_integer(pop(), op, fields);
        return true;
      case 's': {
        // A number stands for the empty string; precision cannot shorten it.
        static_cast<void>(pop());
        output_ += fit_to_width("", "", fields, false);
        return true;
      }
      case 'l':
        // All parameters are numbers, and a number counts as an empty string, so its length is 0.
        static_cast<void>(pop());
        push(0);
        return true;
      case 'p':
        if (at_end() || peek() < '1' || peek() > '9') {
          return false;
        }
        // The digit is 1-based: "%p1" reads parameters_[0]. Naming a parameter the caller did not
        // pass pushes 0.
        push(parameters_[static_cast<std::size_t>(text_[position_++] - '1')]);
        return true;
      case 'P':
      case 'g':
        return variable(op == 'P');
      case '\'':
        // Two more characters are needed, the literal itself and the closing quote; the size test
        // must come first to keep the index in range.
        if (text_.size() - position_ < 2 || text_[position_ + 1] != '\'') {
          return false;
        }
        // Through unsigned char, so that a byte such as 0xE9 is pushed as 233 and not as a
        // negative number.
        push(static_cast<unsigned char>(text_[position_]));
        position_ += 2;
        return true;
      case '{':
        return literal();
      case '!':
        push(pop() == 0 ? 1 : 0);
        return true;
      case '~':
        push(wrapping_from(~bits_of(pop())));
        return true;
      case 'i':
        increment_first_two();
        return true;
      case '?':
      // Nothing is recorded for a conditional: "%?" and "%;" do no work when reached, and skip_to
      // finds the matching parts by scanning ahead.
      case ';':
        return true;
      case 't':
        // A false condition goes on behind "%e", where an else-if chain tests again. In
        // "%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m" with parameter 9, 9 < 8 is false, so the text
        // after "%e" runs: "9", then 9 - 8 = 1, then "m", giving "91m".
        if (pop() == 0) {
          skip_to(true);
        }
        return true;
      case 'e':
        // Reached only by running off the end of a "then" part that was taken, so everything up to
        // the closing "%;" is skipped, further "%e" branches included.
        skip_to(false);
        return true;
      default:
        return binary(op);
    }
  }

  // `store` pops into the variable, otherwise its value is pushed. Small letters and capitals are
  // separate sets; both start at 0 in every Expander, so a stored value does not reach another
  // expansion.
  bool variable(bool store) {
    if (at_end()) {
      return false;
    }
    const char name = text_[position_++];
    int* slot = nullptr;
    if (name >= 'a' && name <= 'z') {
      slot = &dynamic_[static_cast<std::size_t>(name - 'a')];
    } else if (name >= 'A' && name <= 'Z') {
      slot = &static_[static_cast<std::size_t>(name - 'A')];
    } else {
      return false;
    }
    if (store) {
      *slot = pop();
    } else {
      push(*slot);
    }
    return true;
  }

  // %{digits}: the value wraps modulo 2^32 like the arithmetic.
  bool literal() {
    // Unsigned, so that a long digit string wraps instead of overflowing: "%{4294967297}" pushes
    // 1.
    std::uint32_t value = 0;
    const std::size_t start = position_;
    while (!at_end() && is_digit(peek())) {
      value = value * 10U + static_cast<std::uint32_t>(peek() - '0');
      ++position_;
    }
    // Empty braces, a sign or a missing "}" make the expansion fail.
    if (position_ == start || at_end() || peek() != '}') {
      return false;
    }
    ++position_;
    push(wrapping_from(value));
    return true;
  }

  bool binary(char op) {
    // The right operand was pushed last and so comes off first: "%p1%{8}%-" computes parameter 1
    // minus 8. Swapping these two lines would reverse subtraction, division, remainder and the
    // comparisons.
    const int y = pop();
    const int x = pop();
    const std::uint32_t ux = bits_of(x);
    const std::uint32_t uy = bits_of(y);
    switch (op) {
      case '+':
        push(wrapping_from(ux + uy));
        return true;
      case '-':
        push(wrapping_from(ux - uy));
        return true;
      case '*':
        push(wrapping_from(ux * uy));
        return true;
      case '/':
        // Division by zero gives 0 instead of trapping. -1 is handled apart, since the smallest
        // int divided by -1 does not fit in an int; the unsigned negation wraps back to the same
        // value.
        push(y == 0 ? 0 : (y == -1 ? wrapping_from(0U - ux) : x / y));
        return true;
      case 'm':
        // The remainder by -1 is 0 for every x, but computing it for the smallest int is
        // undefined, so it is not computed.
        push(y == 0 || y == -1 ? 0 : x % y);
        return true;
      case '&':
        push(wrapping_from(ux & uy));
        return true;
      case '|':
        push(wrapping_from(ux | uy));
        return true;
      case '^':
        push(wrapping_from(ux ^ uy));
        return true;
      case '=':
        push(x == y ? 1 : 0);
        return true;
      case '<':
        push(x < y ? 1 : 0);
        return true;
      case '>':
        push(x > y ? 1 : 0);
        return true;
      case 'A':
        push(x != 0 && y != 0 ? 1 : 0);
        return true;
      case 'O':
        push(x != 0 || y != 0 ? 1 : 0);
        return true;
      default:
        return false;
    }
  }

  // %i adds 1 to the first two parameters, once per expansion. With the
  // termcap stack the two bottom entries take the new values too (ncurses).
  void increment_first_two() {
    if (incremented_) {
      return;
    }
    incremented_ = true;
    for (std::size_t i = 0; i < 2; ++i) {
      parameters_[i] = wrapping_from(bits_of(parameters_[i]) + 1U);
      if (termcap_stack_ && i < stack_.size()) {
        stack_[i] = parameters_[i];
      }
    }
  }

  // Moves past the "%;" that closes the current conditional, or past its
  // "%e" when `stop_at_else`; nested conditionals are skipped whole. Without
  // them the expansion ends.
  void skip_to(bool stop_at_else) {
    int level = 0;
    while (position_ < text_.size()) {
      // Takes "%" and the character after it as a pair, so that in "%%;" the second "%" does not
      // combine with ";" into an end mark.
      if (text_[position_++] != '%' || position_ >= text_.size()) {
        continue;
      }
      const char c = text_[position_++];
      if (c == '?') {
        ++level;
      } else if (c == ';') {
        // At level 0 this closes the conditional being skipped; at a deeper level it closes one
        // that was opened during the skip.
        if (level == 0) {
          return;
        }
        --level;
      } else if (c == 'e' && stop_at_else && level == 0) {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::string output_;
  std::vector<int> stack_;
  std::array<int, parameter_count> parameters_{};
  std::array<int, 26> dynamic_{};
  std::array<int, 26> static_{};
  bool termcap_stack_ = false;
  bool incremented_ = false;
};

// ---------------------------------------------------------------------------
// The search

bool directory_exists(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a directory counts as one.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The whole of a regular file of at most max_terminfo_file_size bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  std::optional<std::string> contents;
  struct stat status {};
  // Checked on the open descriptor, so that the type tested is that of the file actually read.
  // Directories, FIFOs and devices leave `contents` empty.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    std::string bytes;
    std::array<char, 8192> buffer{};
    bool failed = false;
    // Goes on until the size exceeds the limit, not just reaches it. A file of exactly the limit
    // is thus read to its end, while a larger one is noticed after at most one buffer too many.
    while (bytes.size() <= max_terminfo_file_size) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // Zero is the end of the file and keeps the bytes; a negative result drops them, so that a
        // partial file is never parsed.
        failed = got < 0;
        break;
      }
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!failed && bytes.size() <= max_terminfo_file_size) {
      contents = std::move(bytes);
    }
  }
  ::close(fd);
  return contents;
}

// Tells an unset variable (nullopt) from an empty one (an empty string), which matters for
// TERMINFO_DIRS. The value is copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> home_from_password_database() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; 4096 is then a first try, doubled as long
  // as getpwuid_r reports ERANGE, up to 1 MiB.
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  for (; size <= (std::size_t{1} << 20); size *= 2) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      continue;
    }
    // A user without an entry is reported as error 0 with a null `found`, so both have to be
    // tested.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, which ends with this pass of the loop, so the text is copied
    // out.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// The name becomes the last part of a path. A slash or ".." could lead that path out of the
// searched directory, and first_character needs at least one byte.
bool name_is_safe(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The first character of a name: its bytes and its code. A name that does
// not begin with well-formed UTF-8 has its first byte as first character.
struct FirstCharacter {
  std::string_view bytes;
  std::uint32_t code = 0;
};

// `name` must not be empty. For a name beginning with the bytes C3 A9 the code is (0x03 << 6) |
// 0x29 = 0xE9; for "xterm" it is 0x78, the byte itself.
FirstCharacter first_character(std::string_view name) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(name[at]); };
  const unsigned char lead = byte(0);
  std::size_t length = 1;
  std::uint32_t code = lead;
  // The smallest code that needs this many bytes. Comparing with it rejects overlong forms: C0 80
  // decodes to 0, below 0x80.
  std::uint32_t minimum = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2, code = lead & 0x1FU, minimum = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, code = lead & 0x0FU, minimum = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, code = lead & 0x07U, minimum = 0x10000;
  }
  if (length > 1) {
    // The length is settled before the loop, whose condition tests `valid` first, so no byte past
    // the end of the name is read.
    bool valid = length <= name.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      valid = (byte(i) & 0xC0U) == 0x80U;
      code = (code << 6U) | (byte(i) & 0x3FU);
    }
    if (!valid || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
      return FirstCharacter{name.substr(0, 1), lead};
    }
  }
  return FirstCharacter{name.substr(0, length), code};
}

std::string lowercase_hex(std::uint32_t code) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  // A do-while, so that 0 gives "0" and not an empty string.
  do {
    text.insert(text.begin(), digits[code % 16]);
    code /= 16;
  } while (code != 0);
  return text;
}

}  // namespace

// Walks the file front to back: header, names, booleans, numbers, string offsets, string table,
// extended section. Each step depends on the reader standing right behind the one before. A fault
// in any section rejects the file, so a caller never gets a partly filled description.
std::optional<TerminalDescription> parse_terminfo(std::string_view bytes) {
  ByteReader reader(bytes);
  std::array<std::int32_t, 6> header{};
  for (auto& field : header) {
    const auto value = reader.short_integer();
    if (!value) {
      return std::nullopt;
    }
    field = *value;
  }
  const auto [magic, names_size, boolean_count, number_count, string_count, table_size] = header;
  std::size_t number_width = 0;
  if (magic == legacy_magic) {
    number_width = 2;
  } else if (magic == extended_number_magic) {
    number_width = 4;
  } else {
    return std::nullopt;
  }
  if (names_size < 0 || boolean_count < 0 || number_count < 0 || string_count < 0 ||
      table_size < 0) {
    return std::nullopt;
  }

  const auto names = reader.take(static_cast<std::size_t>(names_size));
  // The names must be terminated; the find() further down relies on it.
  if (!names || names->find('\0') == std::string_view::npos) {
    return std::nullopt;
  }
  // The standard booleans are not kept, but have to be passed over to reach the numbers.
  if (!reader.take(static_cast<std::size_t>(boolean_count))) {
    return std::nullopt;
  }
  reader.align_to_even();
  const auto numbers = read_array(reader, number_count, number_width);
  const auto string_offsets = read_array(reader, string_count, 2);
  const auto table = reader.take(static_cast<std::size_t>(table_size));
  if (!numbers || !string_offsets || !table || !values_are_valid(*numbers) ||
      !values_are_valid(*string_offsets)) {
    return std::nullopt;
  }
  const auto strings = resolve_strings(*string_offsets, *table);
  if (!strings) {
    return std::nullopt;
  }

  TerminalDescription description;
  description.names = std::string(names->substr(0, names->find('\0')));
  // A file may store fewer numbers than the index needs, and a negative entry is absent or
  // cancelled; in both cases `colors` stays unset.
  if (colors_index < numbers->size() && numbers->at(colors_index) >= 0) {
    description.colors = numbers->at(colors_index);
  }
  description.setaf = owned(*strings, setaf_index);
  description.setab = owned(*strings, setab_index);
  description.sgr0 = owned(*strings, sgr0_index);
  description.sgr = owned(*strings, sgr_index);
  description.op = owned(*strings, op_index);
  description.bold = owned(*strings, bold_index);

  if (!read_extended_section(reader, number_width, description)) {
    return std::nullopt;
  }
  return description;
}

std::optional<std::string> expand_capability(std::string_view capability,
                                             std::span<const int> parameters) {
  return Expander(capability, parameters).run();
}

std::string strip_padding(std::string_view expanded) {
  std::string text;
  std::size_t i = 0;
  const auto is_digit = [&](std::size_t at) {
    return at < expanded.size() && expanded[at] >= '0' && expanded[at] <= '9';
  };
  while (i < expanded.size()) {
    if (expanded[i] != '$') {
      text.push_back(expanded[i++]);
      continue;
    }
    if (i + 1 >= expanded.size() || expanded[i + 1] != '<') {
      // A "$" that opens no padding goes out with the character after it.
      text.append(expanded.substr(i, 2));
      i += 2;
      continue;
    }
    const std::size_t start = i + 2;
    // A delay begins with a digit or a dot and needs a ">" somewhere behind it. Otherwise, as in
    // "$<x>", the two opening characters are ordinary text and scanning resumes right after them.
    const bool opens = is_digit(start) || (start < expanded.size() && expanded[start] == '.');
    if (!opens || expanded.find('>', start) == std::string_view::npos) {
      text.append("$<");
      i = start;
      continue;
    }
    i = start;
    while (is_digit(i)) {
      ++i;
    }
    if (i < expanded.size() && expanded[i] == '.') {
      ++i;
      while (is_digit(i)) {
        ++i;
      }
    }
    while (i < expanded.size() && (expanded[i] == '*' || expanded[i] == '/')) {
      ++i;
    }
    ++i;  // the closing ">" (tputs takes whatever character stands here)
  }
  return text;
}

TerminfoEnvironment terminfo_environment_from_process() {
  TerminfoEnvironment environment;
  environment.term = environment_value("TERM");
  environment.terminfo = environment_value("TERMINFO");
  environment.terminfo_dirs = environment_value("TERMINFO_DIRS");
  environment.msyscon = environment_value("MSYSCON");
  environment.home = environment_value("HOME");
  // An empty HOME is treated like an unset one, so the password database is asked in both cases.
  if (!environment.home || environment.home->empty()) {
    environment.home = home_from_password_database();
  }
  return environment;
}

TerminfoDefaults system_terminfo_defaults() {
  return TerminfoDefaults{
      .system_directories = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                             "/boot/system/data/terminfo"},
      .empty_dirs_element = "/usr/share/terminfo",
  };
}

std::vector<std::filesystem::path> terminfo_search_path(const TerminfoEnvironment& environment,
                                                        const TerminfoDefaults& defaults) {
  std::vector<std::filesystem::path> directories;
  // Without TERM there is no name to look up, so the other variables do not matter.
  if (!environment.term) {
    return directories;
  }
  // Put first, so an entry in the TERMINFO directory wins over the same name elsewhere.
  if (environment.terminfo) {
    directories.emplace_back(*environment.terminfo);
  }
  // When set, TERMINFO_DIRS replaces both ~/.terminfo and the system directories. An empty element
  // stands for the default directory: ":/opt/ti" gives that directory, then /opt/ti, and an empty
  // value gives it alone.
  if (environment.terminfo_dirs) {
    std::string_view rest = *environment.terminfo_dirs;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view element = rest.substr(0, colon);
      directories.push_back(element.empty() ? defaults.empty_dirs_element
                                            : std::filesystem::path(element));
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  } else {
    if (environment.home && !environment.home->empty()) {
      directories.push_back(std::filesystem::path(*environment.home) / ".terminfo");
    }
    directories.insert(directories.end(), defaults.system_directories.begin(),
                       defaults.system_directories.end());
  }
  return directories;
}

std::optional<TerminalDescription> find_terminal_description(
    const TerminfoEnvironment& environment) {
  return find_terminal_description(environment, system_terminfo_defaults());
}

std::optional<TerminalDescription> find_terminal_description(const TerminfoEnvironment& environment,
                                                             const TerminfoDefaults& defaults) {
  // Without TERM there is no terminal at all, not even the mintty fallback.
  if (!environment.term) {
    return std::nullopt;
  }
  std::optional<TerminalDescription> description;
  if (name_is_safe(*environment.term)) {
    const std::string& name = *environment.term;
    const FirstCharacter first = first_character(name);
    // Entries lie in a subdirectory named after the first character or after its code in hex:
    // "xterm" is looked for as x/xterm, then as 78/xterm.
    const std::array<std::string, 2> subdirectories{std::string(first.bytes),
                                                    lowercase_hex(first.code)};
    bool found = false;
    for (const auto& directory : terminfo_search_path(environment, defaults)) {
      // After a hit the remaining directories are passed over without being examined.
      if (found || !directory_exists(directory)) {
        continue;
      }
      for (const auto& subdirectory : subdirectories) {
        const std::filesystem::path file = directory / subdirectory / name;
        if (path_exists(file)) {
          // Set as soon as the path exists, before it is read. An unreadable or malformed entry
          // therefore ends the search and hides a good one in a later directory.
          found = true;
          if (const auto bytes = read_small_file(file)) {
            description = parse_terminfo(*bytes);
          }
          break;
        }
      }
    }
  }
  // Applies whenever no description came out: a refused name, no entry or a broken one. An unset
  // MSYSCON compares unequal.
  if (!description && environment.msyscon == "mintty.exe") {
    description = mintty_description();
  }
  return description;
}

TerminalDescription mintty_description() {
  TerminalDescription description;
  description.names = "mintty";
  description.colors = 8;
  // Writes the colour as one digit after the 3, so colour 2 gives "\x1b[32m"; with 8 colours the
  // parameter stays between 0 and 7.
  description.setaf = "\x1b[3%p1%dm";
  description.setab = "\x1b[4%p1%dm";
  description.sgr0 = "\x1b[0m";
  description.bold = "\x1b[1m";
  return description;
}

namespace {

// `path` made absolute against the working directory of now; as it is when
// it is absolute already or the working directory is unknown.
std::string absolute_now(std::string path) {
  // An empty path has to stay empty, because absolute_elements_now passes empty elements through
  // here.
  if (path.empty() || path.front() == '/') {
    return path;
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // std::filesystem::absolute leaves symbolic links alone and does not need the path to exist.
  return error ? path : absolute.string();
}

// Every colon-separated element of a TERMINFO_DIRS value made absolute; an
// empty element stays empty (it stands for the default directory).
std::string absolute_elements_now(std::string_view elements) {
  std::string joined;
  while (true) {
    const std::size_t colon = elements.find(':');
    joined += absolute_now(std::string(elements.substr(0, colon)));
    // Tested after the element was added, so the last one, without a colon behind it, is included
    // and the number of elements stays the same.
    if (colon == std::string_view::npos) {
      return joined;
    }
    joined += ':';
    elements.remove_prefix(colon + 1);
  }
}

}  // namespace

// A search put off until colours are first asked for. The constructor fills in the inputs and
// nothing changes them later; `found` is written only inside the call_once on `searched` and read
// after it.
struct TerminalColours::PendingSearch {
  TerminfoEnvironment environment;
  std::optional<TerminfoDefaults> defaults;  // none: the system's
  std::once_flag searched;
  State found;
};

TerminalColours::State TerminalColours::state_of(TerminalDescription description) {
  State state;
  state.description = std::move(description);
  // Colours count only when both setters and the number are known. set_foreground dereferences
  // setaf after comparing with colour_count alone, so this condition must keep covering setaf.
  if (state.description.setaf && state.description.setab && state.description.colors) {
    state.colour_count = static_cast<std::uint32_t>(*state.description.colors);
  }
  return state;
}

TerminalColours::TerminalColours(TerminalDescription description)
    : state_(state_of(std::move(description))) {}

TerminalColours::TerminalColours(const TerminfoEnvironment& environment,
                                 std::optional<TerminfoDefaults> defaults)
    : pending_(std::make_shared<PendingSearch>()) {
  // Copies the inputs, since the search may run long after the caller's objects are gone.
  pending_->environment = environment;
  pending_->defaults = std::move(defaults);
  // The search may run after a test has changed the working directory.
  TerminfoEnvironment& kept = pending_->environment;
  if (kept.terminfo) {
    kept.terminfo = absolute_now(std::move(*kept.terminfo));
  }
  if (kept.terminfo_dirs) {
    kept.terminfo_dirs = absolute_elements_now(*kept.terminfo_dirs);
  }
  if (kept.home) {
    kept.home = absolute_now(std::move(*kept.home));
  }
  // Without given defaults there is nothing to fix: the system's directories are absolute already.
  if (pending_->defaults) {
    for (std::filesystem::path& directory : pending_->defaults->system_directories) {
      if (directory.is_relative()) {
        directory = absolute_now(directory.string());
      }
    }
    std::filesystem::path& empty_element = pending_->defaults->empty_dirs_element;
    if (empty_element.is_relative()) {
      empty_element = absolute_now(empty_element.string());
    }
  }
}

// Callers must come through here and not read state_ themselves, which stays unfilled when a
// search is pending. Threads that ask at the same time wait in call_once for the one that
// searches. A search that finds nothing counts as done and is not repeated; one that throws is
// tried again at the next call.
const TerminalColours::State& TerminalColours::state() const {
  if (!pending_) {
    return state_;
  }
  PendingSearch& search = *pending_;
  std::call_once(search.searched, [&search] {
    if (std::optional<TerminalDescription> description = find_terminal_description(
            search.environment, search.defaults ? *search.defaults : system_terminfo_defaults())) {
      search.found = state_of(std::move(*description));
    }
  });
  return search.found;
}

// Has two kinds of empty result: an empty string when the terminal lacks this colour, so that
// nothing need be written, and nullopt when the capability is there but cannot be expanded.
std::optional<std::string> TerminalColours::set_foreground(std::uint32_t colour) const {
  const State& colours = state();
  if (colour >= colours.colour_count) {
    return std::string();
  }
  const std::array<int, 1> parameters{static_cast<int>(colour)};
  auto expanded = expand_capability(*colours.description.setaf, parameters);
  if (!expanded) {
    return std::nullopt;
  }
  return strip_padding(*expanded);
}

std::optional<std::string> TerminalColours::reset() const {
  const TerminalDescription& described = state().description;
  // Takes the first capability the terminal has. sgr is expanded without parameters, so all nine
  // are 0, which asks for no attribute; op only restores the default colours and comes last. If
  // the chosen one cannot be expanded, the later ones are not tried.
  for (const auto* capability : {&described.sgr0, &described.sgr, &described.op}) {
    if (*capability) {
      auto expanded = expand_capability(**capability, {});
      if (!expanded) {
        return std::nullopt;
      }
      return strip_padding(*expanded);
    }
  }
  return std::string();
}

}  // namespace quelt::platform
