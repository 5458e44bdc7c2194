// The image as the document the operator loads and saves: a load or a save, what it came to, and
// the texts the front ends show for it. The window and the command line both go through here, so
// that a file is read, refused and named the same way in both.
#pragma once
#include "image/ImageFiles.h"

#include <string>
#include <string_view>

namespace kestro {

// What a load or a save came to.
struct FileReport {
    bool ok = true;       // the whole file was read, or the image was written whole
    bool refresh = false; // a load changed the image: the editor shows it again
    // The window's box, when there is one: its caption and text ("Ошибка" with a fixed text, or
    // "Kestro" with the cause, as the default error box shows it).
    std::string caption, box;
    // One line for the command line: the file, and the cause when it is known.
    std::string detail;
};

class ImageDocument {
public:
    explicit ImageDocument(ImageBytes& bytes) : bytes_(bytes) {}

    // The log lines that announce a load and a save.
    static std::string loadingLine(const std::string& file) { return "Загрузка файла " + file; }
    static std::string savingLine(const std::string& file) { return "Сохранение файла " + file; }

    // A file into the image (ByName: the window's rule). A load that fails before it changes a
    // byte leaves the image as it was.
    FileReport load(const std::string& path, FileFormat format = FileFormat::ByName);
    // The same for an image that is of no use unless the whole file is read (one loaded to be
    // saved): an Intel HEX file goes straight into it, with no working copy, so a failed load may
    // leave it partly changed.
    // `notes`: what the load notes beside the image (see LoadNotes).
    FileReport loadOnce(const std::string& path, FileFormat format = FileFormat::ByName,
                        const LoadNotes* notes = nullptr);
    // Bytes already read (standard input) into the image, in the given format; `stored`, when
    // given, is told the bytes set.
    FileReport loadBytes(std::string_view data, FileFormat format, StoredBytes* stored = nullptr);
    // How a load's outcome reads to the operator.
    static FileReport report(const LoadOutcome& outcome);

    // A save in two steps: the target is made first (so that a name that cannot be written is
    // refused before anything else happens), the image written and committed after. Until the
    // commit, an earlier file of that name is untouched.
    FileReport create(const std::string& path);
    // format ByName: by the target's name (the command line's rule).
    FileReport commit(FileFormat format);

    // The whole image as a file of that format holds it (Raw: the bytes themselves).
    static std::string encode(const ImageBytes& image, FileFormat format);

private:
    ImageBytes& bytes_;
    ImageSaver saver_;
    std::string target_;
};

} // namespace kestro
