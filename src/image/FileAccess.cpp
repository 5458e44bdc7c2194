// The file system's parts that are the same on every system: the causes of failures in the
// operator's words, and the names of temporary files.
#include "image/FileAccess.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace kestro {

namespace files {

// The cause of a failed file operation, in Russian for the common cases.
std::string causeText(int err)
{
    switch (err) {
    case ENOENT: return "Нет такого файла или каталога";
    case EACCES: return "Отказано в доступе";
    case EPERM: return "Операция не позволена";
    case EISDIR: return "Это каталог";
    case ENOTDIR: return "Не является каталогом";
    case EIO: return "Ошибка ввода/вывода";
    case ENOSPC: return "На устройстве не осталось свободного места";
#ifdef EDQUOT
    case EDQUOT: return "Превышена дисковая квота";
#endif
    case EROFS: return "Файловая система доступна только для чтения";
    case EFBIG: return "Файл слишком большой";
    case ENAMETOOLONG: return "Слишком длинное имя файла";
    case ELOOP: return "Слишком много уровней символьных ссылок";
    case EMFILE:
    case ENFILE: return "Слишком много открытых файлов";
    case ENOMEM: return "Недостаточно памяти";
    case EBUSY: return "Устройство или ресурс занято";
    case ETXTBSY: return "Текстовый файл занят";
    case EXDEV: return "Недопустимая ссылка между устройствами";
    default: return std::strerror(err);
    }
}

std::string randomSuffix()
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once from the system's randomness and the clock: a random device that turns out
    // deterministic still gives every process its own names.
    static std::mt19937_64 rng(uint64_t(std::random_device{}()) ^
                               uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::string s(6, 'X');
    for (char& c : s)
        c = Letters[rng() % (sizeof Letters - 1)];
    return s;
}

// A file that could not be read to its end.
void readFailed(const std::string& path, const std::string& cause, LoadOutcome& out)
{
    out = LoadOutcome{};
    out.kind = LoadOutcome::Kind::Failed;
    out.message = "Не удалось прочитать файл " + path + ": " + cause;
}

bool openText(files::LoadFile& file, const std::string& path, bool records, uint64_t& size, LoadOutcome& out)
{
    if (!file.open(path, records, out))
        return false;
    std::string cause;
    if (file.size(size, cause)) {
        if (size <= MaxHexFileSize)
            return true;
        cause = causeText(EFBIG);
    }
    readFailed(path, cause, out);
    return false;
}

} // namespace files

} // namespace kestro
