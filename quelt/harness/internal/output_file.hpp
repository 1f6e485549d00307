// The files that a run writes for whoever started it (the premature-exit
// marker, the shard status file, the XML report, the log file) are named by
// the environment or the command line, so they may name anything: these
// helpers write only to a regular file at the name itself, or in place to a
// character device (/dev/null, or a terminal behind /dev/stdout), and refuse
// everything else before it is opened. A symbolic link is followed only to a
// character device; a FIFO is never opened, so nothing blocks.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <type_traits>

namespace quelt::harness::internal {

// The kinds of file that a run refuses to write to, as error codes of their
// own category, whose messages say what the file is ("a directory, not a
// regular file").
enum class RefusedFile {
  directory = 1,
  fifo,
  socket,
  block_device,
  symbolic_link,
  other,
};
const std::error_category& refused_file_category() noexcept;
std::error_code make_error_code(RefusedFile kind) noexcept;

// What a name holds, as far as writing to it goes.
struct PathLook {
  enum class Kind {
    absent,            // nothing, or nothing that lstat can see: creating it tells why
    regular,           // a regular file, not through a link
    character_device,  // a character device, directly or through links
    refused,           // anything else; `refusal` says what
  };
  Kind kind = Kind::absent;
  bool through_link = false;  // `path` itself is a symbolic link
  std::error_code refusal;
};
PathLook look_at(const std::string& path);

// A descriptor open for writing, with the identity of what it writes to.
struct OutputFile {
  int fd = -1;
  bool character_device = false;  // written in place: never truncated, replaced or removed
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens `path` for writing: a regular file at the name (created with mode
// 0666 less the umask when absent, emptied when `truncate`) or a character
// device, directly or through links, left as it is. Returns the descriptor
// (blocking, close-on-exec), or the error: an errno of the open, or a
// RefusedFile for a name that holds anything else, found with lstat before
// opening and checked again with fstat after.
std::error_code open_output_file(const std::string& path, bool truncate, OutputFile& file);

// Whether `path` still names the regular file with `device` and `inode`.
bool names_file(const std::string& path, dev_t device, ino_t inode);

// Removes `path` if it still names the regular file with `device` and
// `inode`; anything else that took the name meanwhile stays.
void remove_if_still(const std::string& path, dev_t device, ino_t inode) noexcept;

}  // namespace quelt::harness::internal

namespace std {
template <>
struct is_error_code_enum<quelt::harness::internal::RefusedFile> : true_type {};
}  // namespace std
