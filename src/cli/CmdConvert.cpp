// convert: a file into the filled image, the whole image saved in another format; no programmer.
#include "cli/Commands.h"
#include "cli/Inputs.h"

#include "image/Coverage.h"
#include "image/ImageDocument.h"
#include "ops/Journal.h"

#include <array>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace kestro {

namespace {

// An image for one load and save, its memory mapped in one go rather than a page fault at a time
// as the fill first touches it: a part of a short convert that shows. Where the system gives one,
// the image lies on one huge page made ready in a single step: a 4 KiB page's first touch costs
// microseconds on some machines (virtual ones above all), a hundred of them a large part of a
// convert.
class PopulatedImage {
public:
    PopulatedImage()
    {
#ifdef _WIN32
        image_ = (owned_ = std::unique_ptr<ImageBytes>(new ImageBytes)).get();
#else
        void* m = hugePage();
        if (!m) {
            m = ::mmap(nullptr, sizeof(ImageBytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            mapped_ = m == MAP_FAILED ? 0 : sizeof(ImageBytes);
        }
        if (mapped_)
            image_ = new (m) ImageBytes;
        else
            image_ = (owned_ = std::unique_ptr<ImageBytes>(new ImageBytes)).get();
#endif
    }
    ~PopulatedImage()
    {
#ifndef _WIN32
        if (mapped_)
            ::munmap(image_, mapped_);
#endif
    }
    PopulatedImage(const PopulatedImage&) = delete;
    PopulatedImage& operator=(const PopulatedImage&) = delete;
    ImageBytes& operator*() const { return *image_; }
    // The rest of the huge page after the image, for the file's text; none without a huge page.
    char* room() const { return roomSize() ? reinterpret_cast<char*>(image_ + 1) : nullptr; }
    size_t roomSize() const
    {
#ifdef _WIN32
        return 0;
#else
        return mapped_ > sizeof(ImageBytes) ? mapped_ - sizeof(ImageBytes) : 0;
#endif
    }
    ImageBytes* operator->() const { return image_; }

private:
#ifndef _WIN32
    // One huge page, its memory in place; nullptr when the system has none to give.
    void* hugePage()
    {
#ifdef MADV_HUGEPAGE
        constexpr size_t Huge = size_t(2) << 20, Small = 4096;
        static_assert(sizeof(ImageBytes) <= Huge);
        void* m = ::mmap(nullptr, 2 * Huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        // The huge page's boundary inside the mapping; the rest is given back.
        const auto start = reinterpret_cast<uintptr_t>(m);
        const uintptr_t aligned = (start + Huge - 1) & ~uintptr_t(Huge - 1);
        if (aligned > start)
            ::munmap(m, aligned - start);
        if (const uintptr_t tail = start + 2 * Huge - (aligned + Huge))
            ::munmap(reinterpret_cast<void*>(aligned + Huge), tail);
        auto* page = reinterpret_cast<unsigned char*>(aligned);
        // One write; the page's last 4 KiB in memory after it tell that the whole huge page came.
        unsigned char last = 0;
        if (::madvise(page, Huge, MADV_HUGEPAGE) == 0) {
            *static_cast<volatile unsigned char*>(page) = 0;
            if (::mincore(page + Huge - Small, Small, &last) != 0)
                last = 0;
        }
        if (!(last & 1)) {
            ::munmap(page, Huge);
            return nullptr;
        }
        mapped_ = Huge;
        return page;
#else
        return nullptr;
#endif
    }
    size_t mapped_ = 0; // bytes mapped here, unmapped at the end
#endif
    ImageBytes* image_ = nullptr;
    std::unique_ptr<ImageBytes> owned_;
};

// The checksums worked out beside the convert, on a thread of their own where one can be started
// (in line otherwise): the file's digest from the pieces the load reads into `room` as the load
// parses on, then the slots' figures while the image is saved.
class Checksums {
public:
    Checksums(const char* room, size_t roomSize) : room_(room), roomSize_(roomSize)
    {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the same work in line.
        }
    }
    ~Checksums()
    {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            worker_.join();
        }
    }
    Checksums(const Checksums&) = delete;
    Checksums& operator=(const Checksums&) = delete;

    // A piece of the file as read, in order. One in the room stays there and is hashed on the
    // thread; any other is hashed at once, after those before it.
    void fileBytes(const uint8_t* data, size_t size)
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(data), room = reinterpret_cast<uintptr_t>(room_);
        if (worker_.joinable()) {
            std::unique_lock lock(mutex_);
            if (at >= room && size <= roomSize_ && at - room <= roomSize_ - size) {
                pieces_.push_back({data, size});
                lock.unlock();
                wake_.notify_one();
                return;
            }
            idle_.wait(lock, [this] { return pieces_.empty() && !hashing_; });
        }
        digest_.update(data, size);
    }
    // The load has ended: the figures of the slots it filled. The image is not changed until
    // lines() has returned.
    void image(const ImageBytes& image, const std::array<Coverage, SlotCount>& covered)
    {
        image_ = &image;
        covered_ = covered;
        if (!worker_.joinable()) {
            slots_ = heldSlotFigures(image, covered);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            imageGiven_ = true;
        }
        wake_.notify_one();
    }
    // The lines to print, once the figures are worked out.
    std::string lines(const std::string& file)
    {
        if (worker_.joinable()) {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [this] { return slotsDone_; });
        }
        std::ostringstream text;
        printChecksums(text, slots_, file, digest_.hex());
        return text.str();
    }

private:
    struct Piece {
        const uint8_t* data;
        size_t size;
    };

    // The thread only hashes and sums: the lines are made (and their memory taken) by the convert.
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !pieces_.empty() || imageGiven_ || stop_; });
            if (!pieces_.empty()) {
                const Piece piece = pieces_.front();
                pieces_.pop_front();
                hashing_ = true;
                lock.unlock();
                digest_.update(piece.data, piece.size);
                lock.lock();
                hashing_ = false;
                if (pieces_.empty())
                    idle_.notify_all();
            } else if (imageGiven_) {
                lock.unlock();
                const auto slots = heldSlotFigures(*image_, covered_);
                lock.lock();
                slots_ = slots;
                slotsDone_ = true;
                idle_.notify_all();
                return;
            } else {
                return; // stopped: the load failed
            }
        }
    }

    const char* const room_;
    const size_t roomSize_;
    Sha256Stream digest_;
    const ImageBytes* image_ = nullptr;
    std::array<Coverage, SlotCount> covered_{};
    std::array<std::optional<SlotFigures>, SlotCount> slots_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_; // the thread's work; its pieces hashed, its lines done
    std::deque<Piece> pieces_;
    bool hashing_ = false, imageGiven_ = false, slotsDone_ = false, stop_ = false;
    std::thread worker_; // last: started once everything above is made
};

} // namespace

int runConvert(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    const std::string& source = r.files[0];
    const std::string& target = r.files[1];
    std::ostream& log = target == "-" ? err : out; // standard output may be the image itself
    PopulatedImage image; // filled just below: no zeroing first
    image->fill(Image::fillByte(r.fill));
    ImageDocument document(*image);
    log << ImageDocument::loadingLine(source) << std::endl;
    // The checksums come from the one load: it hands over the file's bytes as it reads them and
    // notes which bytes of the image it sets.
    std::optional<Checksums> sums;
    StoredBytes stored;
    LoadNotes notes;
    if (!r.quiet) {
        sums.emplace(image.room(), image.roomSize());
        notes.room = image.room();
        notes.roomSize = image.roomSize();
        notes.read = [&sums](const uint8_t* data, size_t size) { sums->fileBytes(data, size); };
        notes.stored = &stored;
    }
    FileReport rep;
    if (source == "-") {
        Input in;
        std::string error;
        if (!readInput(r, source, in, error)) {
            err << error << std::endl;
            return ExitUsage;
        }
        if (notes.read)
            notes.read(reinterpret_cast<const uint8_t*>(in.data.data()), in.data.size());
        rep = document.loadBytes(in.data, in.format, notes.stored);
    } else {
        // Parsed as it is read, straight into the image saved: it is of no use if the load fails.
        rep = document.loadOnce(source, r.format == FileFormat::ByName ? toolFormatByName(source) : r.format,
                                &notes);
    }
    if (!rep.ok) {
        err << rep.detail << std::endl;
        return ExitUsage;
    }
    // Worked out while the image is saved, said once it is (a failed save says only why).
    if (sums)
        sums->image(*image, stored.coverages());
    log << ImageDocument::savingLine(target) << std::endl;
    std::string error;
    if (target == "-") {
        if (!writeToOutput(r.outputFormat, *image, out, error)) {
            err << error << std::endl;
            return ExitUsage;
        }
        err << (sums ? sums->lines(source) : std::string()) << std::flush;
        return ExitOk;
    }
    if (!(rep = document.create(target)).ok || !(rep = document.commit(r.outputFormat)).ok) {
        err << rep.detail << std::endl;
        return ExitUsage;
    }
    err << (sums ? sums->lines(source) : std::string()) << std::flush;
    return ExitOk;
}

} // namespace kestro
