// convert: a file into the filled image, the whole image saved in another format; no programmer.
#include "cli/Commands.h"
#include "cli/Inputs.h"

#include "image/Coverage.h"
#include "image/ImageDocument.h"
#include "ops/Journal.h"

#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace kestro {

namespace {

// An image for one load and save, its memory mapped in one go rather than a page fault at a time
// as the fill first touches it: a part of a short convert that shows.
class PopulatedImage {
public:
    PopulatedImage()
    {
#ifdef _WIN32
        image_ = (owned_ = std::unique_ptr<ImageBytes>(new ImageBytes)).get();
#else
        void* m = ::mmap(nullptr, sizeof(ImageBytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (m != MAP_FAILED)
            image_ = new (m) ImageBytes;
        else
            image_ = (owned_ = std::unique_ptr<ImageBytes>(new ImageBytes)).get();
#endif
    }
    ~PopulatedImage()
    {
#ifndef _WIN32
        if (!owned_)
            ::munmap(image_, sizeof(ImageBytes));
#endif
    }
    PopulatedImage(const PopulatedImage&) = delete;
    PopulatedImage& operator=(const PopulatedImage&) = delete;
    ImageBytes& operator*() const { return *image_; }
    ImageBytes* operator->() const { return image_; }

private:
    ImageBytes* image_ = nullptr;
    std::unique_ptr<ImageBytes> owned_;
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
    // The checksums come from the one load: it hashes the file's bytes as it reads them and notes
    // which bytes of the image it sets.
    Sha256Stream fileDigest;
    StoredBytes stored;
    LoadNotes notes;
    if (!r.quiet) {
        notes.read = [&fileDigest](const uint8_t* data, size_t size) { fileDigest.update(data, size); };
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
    // The checksums are said once the image is saved (a failed save says only why).
    std::ostringstream sums;
    if (!r.quiet)
        printChecksums(sums, *image, stored.coverages(), source, fileDigest.hex());
    log << ImageDocument::savingLine(target) << std::endl;
    std::string error;
    if (target == "-") {
        if (!writeToOutput(r.outputFormat, *image, out, error)) {
            err << error << std::endl;
            return ExitUsage;
        }
        err << sums.str() << std::flush;
        return ExitOk;
    }
    if (!(rep = document.create(target)).ok || !(rep = document.commit(r.outputFormat)).ok) {
        err << rep.detail << std::endl;
        return ExitUsage;
    }
    err << sums.str() << std::flush;
    return ExitOk;
}

} // namespace kestro
