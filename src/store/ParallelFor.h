// Splits a read-only walk over a large range across a few threads. Long walks over records are mostly waiting for
// memory, which several cores do side by side; short ones stay on the calling thread, where a thread start would
// cost more than it saves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace brevion::store {

// Calls work(begin, end) over consecutive parts of [0, count), the first part on the calling thread, and returns
// when every part is done. work must only read shared state (or write its own part of a result).
template<typename Work> void parallelFor(std::ptrdiff_t count, std::ptrdiff_t minimumPerThread, Work &&work)
{
    const std::ptrdiff_t cores = std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency());
    const std::ptrdiff_t perThread = std::max<std::ptrdiff_t>(1, minimumPerThread);
    const std::ptrdiff_t threads = std::min<std::ptrdiff_t>({ cores, 8, count / perThread });
    if (threads < 2) {
        if (count > 0)
            work(std::ptrdiff_t(0), count);
        return;
    }
    const std::ptrdiff_t share = (count + threads - 1) / threads;
    auto part = [&work, share, count](std::ptrdiff_t t) { work(t * share, std::min(count, (t + 1) * share)); };
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads - 1));
    std::ptrdiff_t t = 1;
    try {
        for (; t < threads; ++t)
            workers.emplace_back(part, t);
    } catch (const std::system_error &) {
        // No more threads to be had: the parts left over run here.
    }
    for (; t < threads; ++t)
        part(t);
    part(0);
    for (auto &w : workers)
        w.join();
}

} // namespace brevion::store
