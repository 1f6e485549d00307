// The preload list that puts the thread-creation shim
// (probes/spawn_failure_shim.cpp) into a child process. A sanitizer runtime
// that is a shared library must come first in it; the calling test is built
// the same way as the programs it runs, so that runtime is the one this
// process loaded.
#pragma once

#include <link.h>

#include <string>
#include <string_view>

namespace quelt::testing {

inline std::string spawn_failure_preload(const std::string& shim) {
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* found) {
        const std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        if (name.find("/libasan.so") == std::string_view::npos) {
          return 0;
        }
        *static_cast<std::string*>(found) = std::string(name);
        return 1;
      },
      &runtime);
  return runtime.empty() ? shim : runtime + ":" + shim;
}

}  // namespace quelt::testing
