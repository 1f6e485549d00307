// The floor of the execution benchmark: what starting one named thread per
// test costs without any harness work. It creates and joins 10,000 threads
// as the harness starts its workers (2 MiB stack, named by the thread
// itself, one small result handed to the main thread through a mutex and a
// condition variable), keeping at most N in flight.
//
//   quelt_exec_thread_floor [N]    N threads in flight, 1 by default
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t count = 10'000;
constexpr std::size_t stack_size = 2 * 1024 * 1024;

struct Results {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::size_t> finished;  // ids, in finish order
};

struct Job {
  std::size_t id = 0;
  std::array<char, 16> name{};  // what the kernel keeps: 15 bytes and a NUL
  Results* results = nullptr;
};

void* worker(void* raw) {
  auto* job = static_cast<Job*>(raw);
  pthread_setname_np(pthread_self(), job->name.data());
  {
    const std::lock_guard lock(job->results->mutex);
    job->results->finished.push_back(job->id);
  }
  job->results->ready.notify_one();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t in_flight =
      argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 1;
  if (in_flight == 0) {
    std::fputs("usage: quelt_exec_thread_floor [threads in flight, at least 1]\n", stderr);
    return 2;
  }
  Results results;
  std::vector<Job> jobs(count);
  std::vector<pthread_t> handles(count);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);

  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t done = 0;
  while (done < count) {
    while (running < in_flight && next < count) {
      Job& job = jobs[next];
      job.id = next;
      job.results = &results;
      std::snprintf(job.name.data(), job.name.size(), "tests::t%05zu", next);
      if (const int error = pthread_create(&handles[next], &attr, worker, &job); error != 0) {
        std::fprintf(stderr, "pthread_create: error %d\n", error);
        return 1;
      }
      ++next;
      ++running;
    }
    std::size_t id = 0;
    {
      std::unique_lock lock(results.mutex);
      results.ready.wait(lock, [&] { return !results.finished.empty(); });
      id = results.finished.front();
      results.finished.pop_front();
    }
    pthread_join(handles[id], nullptr);
    --running;
    ++done;
  }
  pthread_attr_destroy(&attr);
  std::printf("%zu threads, %zu in flight\n", done, in_flight);
  return 0;
}
