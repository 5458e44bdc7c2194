/*
 * Turns the outcome of an image load into the captions and texts the window and the command line
 * show. The three loads hand the referenced image bytes_ to the matching ImageFiles function, and
 * report converts the result. A save is done in two calls on the same object. create records
 * target_ and makes the temporary file through saver_. commit then encodes the image and hands it
 * to saver_. Because commit resolves ByName from target_, create must come first.
 */
#include "image/ImageDocument.h"

#include "core/Error.h"
#include "image/SRecord.h"

namespace kestro {

FileReport ImageDocument::report(const LoadOutcome& r)
{
    FileReport f;
    // ok holds only for Loaded, yet refresh is also true for OutOfBounds, because that load still
    // changed the image.
    f.ok = r.kind == LoadOutcome::Kind::Loaded;
    f.refresh = r.refresh();
    switch (r.kind) {
    case LoadOutcome::Kind::Loaded:
        break;
    case LoadOutcome::Kind::ReadError:
        f.caption = "Ошибка";
        f.box = "Ошибка чтения файла";
        // An empty message falls back to the fixed box text, so detail is never blank.
        f.detail = r.message.empty() ? f.box : withFullStop(r.message);
        break;
    case LoadOutcome::Kind::OutOfBounds:
        f.caption = "Ошибка";
        f.box = "Выход за пределы адресного пространства!";
        // line is set only for record files. Zero here means a raw file longer than the image.
        f.detail = f.box + (r.line ? " Данные строки " + std::to_string(r.line) + " лежат за адресом 5FFFF."
                                   : std::string(" Файл длиннее образа (0x60000 байт)."));
        break;
    case LoadOutcome::Kind::Failed:
        f.caption = "Kestro";
        f.box = f.detail = withFullStop(r.message);
        break;
    }
    return f;
}

FileReport ImageDocument::load(const std::string& path, FileFormat format)
{
    return report(loadImageFile(path, bytes_, format));
}

FileReport ImageDocument::loadOnce(const std::string& path, FileFormat format, const LoadNotes* notes)
{
    return report(loadImageFileOnce(path, bytes_, format, notes));
}

FileReport ImageDocument::loadBytes(std::string_view data, FileFormat format, StoredBytes* stored)
{
    return report(loadImageData(data, bytes_, format, stored));
}

FileReport ImageDocument::create(const std::string& path)
{
    FileReport f;
    // target_ is recorded even when create fails.
    target_ = path;
    if (!saver_.create(path)) {
        f.ok = false;
        f.caption = "Ошибка";
        f.box = "Ошибка записи файла";
        f.detail = withFullStop(saver_.createError());
    }
    return f;
}

std::string ImageDocument::encode(const ImageBytes& image, FileFormat format)
{
    switch (format) {
    case FileFormat::IntelHex: return intelHexText(image);
    case FileFormat::SRecord: return sRecordText(image);
    case FileFormat::ByName:
    case FileFormat::Raw: break;
    }
    // Raw and ByName both produce the image bytes unchanged, all MSize of them.
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

FileReport ImageDocument::commit(FileFormat format)
{
    // ByName is resolved by the command line's rule here, not the window's, so a .srec target is
    // saved as S-records.
    if (format == FileFormat::ByName)
        format = toolFormatByName(target_);
    FileReport f;
    std::string error;
    // Raw is the image itself; records are written from their text.
    const std::string text = format == FileFormat::Raw ? std::string() : encode(bytes_, format);
    const bool written = text.empty() ? saver_.commit(bytes_, error)
                                      : saver_.commit(reinterpret_cast<const uint8_t*>(text.data()), text.size(), error);
    if (!written) {
        f.ok = false;
        f.caption = "Kestro";
        f.box = f.detail = withFullStop(error);
    }
    return f;
}

} // namespace kestro
