// kestro-sim: the emulated programmer as a real block device. A FUSE file system with one file,
// disk.img, whose mailbox sector is answered by the device model, attached as a loop device.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;

namespace kestro::sim {

class DeviceModel;

// The FUSE side: mounts the file system and serves it from a thread of its own, which stop()
// always ends and joins.
class FuseDisk {
public:
    static constexpr const char* FileName = "disk.img";
    static constexpr int64_t DiskSize = 1 << 20; // 1 MiB: 2048 sectors

    FuseDisk(DeviceModel& model, int notifyFd);
    ~FuseDisk();
    FuseDisk(const FuseDisk&) = delete;
    FuseDisk& operator=(const FuseDisk&) = delete;

    // Mounts on the folder open as mountDirFd (mountPoint is its path, for the unmount) and
    // starts the session thread. Returns false (with a message in error).
    bool start(int mountDirFd, const std::string& mountPoint, std::string& error);
    // Unmounts (never through a link), ends and joins the session thread and closes the FUSE
    // connection: a loop device still held open elsewhere fails its transfers from then on.
    void stop();

    // A new connection of the device: opens made from now on are live, older ones are dead.
    void connect();
    // The device is gone: every transfer through any open file fails from now on.
    void disconnect();
    bool connected() const { return connected_; }

    // Request handlers (called on the session thread).
    int read(uint64_t fh, int64_t off, size_t size, std::vector<uint8_t>& out);
    int write(uint64_t fh, int64_t off, const uint8_t* data, size_t size);
    uint64_t currentGeneration() const { return generation_; }

private:
    void modelGone();
    void serve();

    DeviceModel& model_;
    int notifyFd_;
    fuse_session* se_ = nullptr;
    std::thread thread_;
    int wakeFd_ = -1; // tells the session thread to end
    std::string mountPoint_;
    bool mounted_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> generation_{0};
    std::vector<uint8_t> shadow_; // every sector but the mailbox: kept in memory
};

// One attached loop device.
struct LoopDevice {
    int number = -1;
    int fd = -1; // held open while attached
    std::string path() const { return "/dev/loop" + std::to_string(number); }
};

// Attaches the open file backingFd (named backingFile) as a new loop device (512-byte sectors,
// direct I/O). Returns false with a message in error.
bool attachLoop(int backingFd, const std::string& backingFile, LoopDevice& dev, std::string& error);
// Starts the removal of the device: detaches its backing file (at once, or at the last close of
// whoever still holds it open) and deletes the device. Returns true when the device is gone;
// false when someone still holds it open (call removeLoop(number) again later).
bool detachLoop(LoopDevice& dev);
bool removeLoop(int number);
// For devices still held open when we end: a small process of its own waits until each one is let
// go of (its backing file, backingFile, detached) and then removes it, so that no empty loop
// device is left behind.
void removeWhenReleased(const std::vector<int>& numbers, const std::string& backingFile);
// Sends a synthetic uevent ("add", "remove") for /sys/block/loopN.
void announce(int number, const char* action);

// Recovery after a killed run: detaches loop devices backed by a file under dir and lazily
// unmounts a stale mount at mountPoint (never through a link). Messages go to stderr.
void recoverStale(const std::string& backingFile, const std::string& mountPoint);
bool isMountPoint(const std::string& path);
std::vector<int> loopsBackedBy(const std::string& backingFile);

} // namespace kestro::sim
