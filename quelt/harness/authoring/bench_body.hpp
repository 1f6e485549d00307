// What the body of a QUELT_BENCH receives: a light view of the harness's
// Bencher, so that test files need not include the bencher itself.
//
//   QUELT_BENCH(sums) {
//     bencher.bytes = data.size();          // optional: reports MB/s
//     bencher.iter([&] { return sum(data); });
//   }
#pragma once

#include "quelt/harness/authoring/basics.hpp"

namespace quelt::harness {
class Bencher;
}  // namespace quelt::harness

namespace quelt {

class Bencher {
 public:
  explicit Bencher(harness::Bencher& bencher);
  Bencher(const Bencher&) = delete;
  Bencher& operator=(const Bencher&) = delete;

  // Bytes one iteration of the body processes; 0 means no throughput.
  harness::U64& bytes;

  // Times `body` (callable without arguments) as harness::Bencher::iter
  // does; its result, if any, is kept from being optimised away.
  template <class F>
  void iter(F&& body) {
    using Body = harness::basics::RemoveReferenceT<F>;
    run(
        [](void* context, harness::U64 count) {
          Body& run_body = *static_cast<Body*>(context);
          for (harness::U64 i = 0; i < count; ++i) {
            if constexpr (harness::basics::is_void<decltype(run_body())>) {
              run_body();
            } else {
              const auto& result = run_body();
              __asm__ __volatile__("" : : "r"(__builtin_addressof(result)) : "memory");
            }
          }
        },
        __builtin_addressof(body));
  }

 private:
  void run(void (*batch)(void* context, harness::U64 count), void* context);
  harness::Bencher& bencher_;
};

}  // namespace quelt
