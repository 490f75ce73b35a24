#pragma once
// Turns a deadlock into a failure: a test that is still running after a generous bound is reported
// and the test program aborted, rather than left hanging until the runner kills it. The bound is
// never a measure of speed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qx::test {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound = std::chrono::seconds(120)) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        Name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "?";
        Guard = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(Mutex);
            if (!Done.wait_for(lock, bound, [this] { return Cancelled; })) {
                std::fprintf(stderr, "%s did not finish: deadlock\n", Name.c_str());
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Cancelled = true;
        }
        Done.notify_all();
        Guard.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string Name;
    std::mutex Mutex;
    std::condition_variable Done;
    bool Cancelled = false;
    std::thread Guard;
};

}  // namespace qx::test
