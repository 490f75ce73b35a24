// Test-only program: the delivery thread on its own, over the given queue and archive directories,
// with the sites of the given sites.csv, appending to existing destinations (DoubleLock off). It runs
// until it is killed; DeliveryCrashTest kills it at random moments and starts it again.
//
//   delivery_driver <queue dir> <archive dir> <sites.csv>

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "queue/uQueue.h"
#include "sites/SiteListGlobal.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <queue dir> <archive dir> <sites.csv>\n", argv[0]);
        return 2;
    }
    try {
        qx::TSiteList sites;
        sites.LoadFromFile(argv[3]);
        qx::SiteList = &sites;
        qx::TQueue queue;
        queue.SetQueuePath(argv[1]);
        queue.SetArchivePath(argv[2]);
        queue.DoubleLock = false;
        queue.SetActive(true);
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "delivery_driver: %s\n", e.what());
        return 1;
    }
}
