// The files that a run writes for whoever started it (the premature-exit
// marker, the shard status file, the XML report, the log file) are named by
// the environment or the command line, so they may name anything: these
// helpers write only to a regular file, or in place to a character device
// (/dev/null, or a terminal behind /dev/stdout), and refuse everything else
// before it is opened. The files a test runner names are taken only at the
// name itself, a symbolic link there being followed only to a character
// device; the log file, which the user names, is followed through links as
// a shell's redirection would. A FIFO is never opened, so nothing blocks.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <type_traits>

namespace quelt::harness::internal {

// The kinds of file that a run refuses to write to while the system would
// let it, as error codes of their own category, whose messages say what the
// file is ("a FIFO, not a regular file"). A directory, which the system
// refuses itself, is refused with the system's error (EISDIR).
enum class RefusedFile {
  fifo = 1,
  socket,
  block_device,
  symbolic_link,
  other,
};
const std::error_category& refused_file_category() noexcept;
std::error_code make_error_code(RefusedFile kind) noexcept;

// Whether `error`, from look_at or open_output_file, is the run's own
// refusal of a kind of file (a RefusedFile) rather than a system error: a
// directory, which the system refuses itself, gets the system's (EISDIR),
// as a file that could not be opened does.
bool is_refusal(std::error_code error) noexcept;

// How far symbolic links at a file's name are followed.
enum class Links {
  to_devices_only,  // the files a test runner names: a link is refused unless it leads to a device
  followed,         // the log file: written through links, a dangling one creating its target
};

// What a name holds, as far as writing to it goes.
struct PathLook {
  enum class Kind {
    absent,            // nothing, or nothing that (l)stat can see: creating it tells why
    regular,           // a regular file, at the name itself unless links are followed
    character_device,  // a character device, directly or through links
    refused,           // anything else; `refusal` says what
  };
  Kind kind = Kind::absent;
  bool through_link = false;  // `path` itself is a symbolic link
  std::error_code refusal;
};
PathLook look_at(const std::string& path, Links links = Links::to_devices_only);

// A descriptor open for writing, with the identity of what it writes to.
struct OutputFile {
  int fd = -1;
  bool character_device = false;  // written in place: never truncated, replaced or removed
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens `path` for writing: a regular file (created with mode 0666 less the
// umask when absent, emptied when `truncate`), at the name itself or, when
// `links` are followed, wherever they lead; or a character device, directly
// or through links, left as it is. Returns the descriptor (blocking,
// close-on-exec), or the error: an errno of the open, or a refusal
// (is_refusal) for a name that holds anything else, found before opening
// and checked again with fstat after.
std::error_code open_output_file(const std::string& path, bool truncate, OutputFile& file,
                                 Links links = Links::to_devices_only);

// `path` as the working directory of now resolves it: a relative path gets
// that directory in front, so that it keeps naming the same file whatever
// the working directory later becomes. It stays as it is when the working
// directory cannot be read or the whole would be too long to use.
std::string absolute_path(const std::string& path);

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
