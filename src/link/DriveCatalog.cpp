#include "link/DriveCatalog.h"
#include "core/WinText.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kestro {
namespace fs = std::filesystem;

std::vector<std::string> splitDriveList(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t colon = list.find(DriveListSeparator, start);
        out.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

SystemCatalog::SystemCatalog()
{
#ifdef _WIN32
    // In UTF-8, whatever the ANSI code page (getenv's) can spell.
    if (const wchar_t* env = ::_wgetenv(L"KESTRO_DRIVES")) {
        entries_ = splitDriveList(narrow(env));
        fromEnvironment_ = true;
    }
#else
    if (const char* env = std::getenv("KESTRO_DRIVES")) {
        entries_ = splitDriveList(env);
        fromEnvironment_ = true;
    }
#endif
}

SystemCatalog::SystemCatalog(std::vector<std::string> entries)
    : entries_(std::move(entries)), fromEnvironment_(true)
{
}

std::vector<std::string> SystemCatalog::usbDisks(const std::string& sysBlock)
{
#ifdef _WIN32
    // Drive N is \\.\PhysicalDriveN, as the programmer's first host program had it; one that
    // cannot be opened is passed over when it is looked at.
    (void)sysBlock;
    std::vector<std::string> drives;
    for (int n = 1; n <= 7; ++n)
        drives.push_back("\\\\.\\PhysicalDrive" + std::to_string(n));
    return drives;
#else
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sysBlock, ec)) {
        fs::path dev = e.path() / "device";
        if (!fs::exists(dev, ec))
            continue; // virtual block devices (loop, ram, dm) have no device link
        std::string real = fs::canonical(dev, ec).string();
        if (ec || real.find("/usb") == std::string::npos)
            continue;
        names.push_back(e.path().filename().string());
    }
    // sda, sdb, ..., sdz, sdaa: shorter names first, then by name.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (auto& n : names)
        n = "/dev/" + n;
    return names;
#endif
}

void SystemCatalog::addScheme(const std::string& prefix, EntryOpener open)
{
    schemes_.emplace_back(prefix, std::move(open));
}

std::string SystemCatalog::name(int n) const
{
    const std::vector<std::string> list = drives();
    return n >= 1 && size_t(n) <= list.size() && !list[size_t(n) - 1].empty() ? list[size_t(n) - 1]
                                                                              : DriveCatalog::name(n);
}

std::unique_ptr<RawDisk> SystemCatalog::open(int n, Access access)
{
    if (n < 1 || n > 7)
        return nullptr;
    // The machine's USB disks are listed anew for every open: disks come and go.
    const std::vector<std::string> list = drives();
    if (size_t(n) > list.size())
        return nullptr;
    const std::string& entry = list[size_t(n) - 1];
    if (entry.empty())
        return nullptr;
    for (const auto& [prefix, opener] : schemes_)
        if (entry.rfind(prefix, 0) == 0)
            return opener(entry.substr(prefix.size()), access);
    return openBlockDevice(entry, access);
}

} // namespace kestro
