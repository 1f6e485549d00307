/*
 * Passes a benchmark body's batches on to the harness's bencher.
 */
#include "quelt/harness/authoring/bench_body.hpp"

#include "quelt/harness/run/bencher.hpp"

namespace quelt {

// Both members are references: writing `bytes` changes `bencher`, which must outlive this view.
Bencher::Bencher(harness::Bencher& bencher) : bytes(bencher.bytes), bencher_(bencher) {}

void Bencher::run(void (*batch)(void* context, std::uint64_t count), void* context) {
  bencher_.run(batch, context);
}

}  // namespace quelt
