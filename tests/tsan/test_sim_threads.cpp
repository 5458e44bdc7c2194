// kestro-sim's two threads on one device model: the FUSE session thread serves transfers while
// the main thread unplugs and plugs the programmer. Built with ThreadSanitizer, which fails the
// run on any data race between them.
#include "link/RawDisk.h"
#include "sim/DeviceModel.h"
#include "sim/server/SimServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kestro;
using namespace kestro::sim;

TEST(SimThreads, TransfersRaceNothingWhileThePlugStateChanges)
{
    DeviceModel model;
    FuseDisk disk(model, -1);
    disk.connect();
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, failed{0};
    std::thread session([&] {
        std::vector<uint8_t> out;
        while (!done) {
            const int err = disk.read(disk.currentGeneration(), MailboxOffset, SectorSize, out);
            (err == 0 ? served : failed)++;
            if (!model.plugged())
                std::this_thread::yield();
        }
    });
    // The session thread's first transfer comes before the plug state starts changing: on a busy
    // machine the thread may otherwise be scheduled only once the loop below has ended.
    while (served == 0 && failed == 0)
        std::this_thread::yield();
    for (int i = 0; i < 3000; ++i) {
        model.unplug();
        disk.disconnect();
        std::this_thread::yield();
        model.plug();
        disk.connect();
        std::this_thread::yield();
    }
    done = true;
    session.join();
    EXPECT_GT(served.load(), 0);
}
