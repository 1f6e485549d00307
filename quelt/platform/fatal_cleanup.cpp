/*
 * Keeps noted files in a fixed static table and unlinks those still noted when a handler or an
 * exit hook runs. The constructor claims a free place by marking it busy, fills it, then publishes
 * it as noted; release() frees it again. remove_noted_files() walks the table without a lock and
 * relies on that order to read only complete entries.
 */
#include "quelt/platform/fatal_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quelt::platform {
namespace {

// A place is free (0), being filled or emptied by its owner (1), or holds a
// noted file (2); a handler reads only places that hold one.
enum : int { free_place = 0, busy_place = 1, noted_place = 2 };

struct Place {
  // The other fields are plain, so they are written only while this is busy; the release store of
  // noted_place makes them visible to a handler's acquire load.
  std::atomic<int> state{free_place};
  pid_t owner = 0;
  dev_t device = 0;
  ino_t inode = 0;
  char path[PATH_MAX] = {};
};

// A run notes one file at a time; the rest is room to spare.
std::array<Place, 4> places;

void remove_at_exit() { remove_noted_files(); }

void remove_at_exit_once() {
  static const bool registered = [] {
    (void)std::atexit(remove_at_exit);
    (void)std::at_quick_exit(remove_at_exit);
    return true;
  }();
  (void)registered;
}

}  // namespace

RemovedAtAbnormalEnd::RemovedAtAbnormalEnd(std::string_view path, dev_t device,
                                           ino_t inode) noexcept {
  // The terminating null needs a byte too: with a PATH_MAX of 4096, the longest path that fits has
  // 4095.
  if (path.empty() || path.size() >= PATH_MAX) {
    return;
  }
  remove_at_exit_once();
  for (std::size_t i = 0; i < places.size(); ++i) {
    Place& place = places[i];
    // Set anew for each place, since a failed exchange overwrites it with the state it found.
    int expected = free_place;
    if (!place.state.compare_exchange_strong(expected, busy_place, std::memory_order_acquire)) {
      continue;
    }
    place.owner = ::getpid();
    place.device = device;
    place.inode = inode;
    std::memcpy(place.path, path.data(), path.size());
    place.path[path.size()] = '\0';
    place.state.store(noted_place, std::memory_order_release);
    place_ = static_cast<int>(i);
    return;
  }
}

RemovedAtAbnormalEnd::RemovedAtAbnormalEnd(RemovedAtAbnormalEnd&& other) noexcept
    : place_(std::exchange(other.place_, -1)) {}

RemovedAtAbnormalEnd& RemovedAtAbnormalEnd::operator=(RemovedAtAbnormalEnd&& other) noexcept {
  if (this != &other) {
    release();
    place_ = std::exchange(other.place_, -1);
  }
  return *this;
}

void RemovedAtAbnormalEnd::release() noexcept {
  if (place_ < 0) {
    return;
  }
  places[static_cast<std::size_t>(std::exchange(place_, -1))].state.store(
      free_place, std::memory_order_release);
}

void remove_noted_files() noexcept {
  // A signal handler may have interrupted code that is about to read errno.
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  for (Place& place : places) {
    if (place.state.load(std::memory_order_acquire) != noted_place || place.owner != self) {
      continue;
    }
    struct stat now {};
    // lstat does not follow a symbolic link, so a link now standing at the name fails the
    // regular-file test and stays.
    if (::lstat(place.path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == place.device &&
        now.st_ino == place.inode) {
      (void)::unlink(place.path);
    }
  }
  errno = saved_errno;
}

}  // namespace quelt::platform
