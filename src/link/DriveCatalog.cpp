#include "link/DriveCatalog.h"
#include "core/WinText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

#ifndef _WIN32
namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as \ooo.
std::string unescapeMountPath(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The disks of kestro-sim: the file "disk.img" at the root of a FUSE file system that
// kestro-sim mounted as root (type fuse.kestro-sim, or fuse with the source kestro-sim, and
// user_id=0: nobody else can make such a mount).
std::vector<std::string> simDiskFiles(const std::string& mountInfo)
{
    std::vector<std::string> files;
    std::ifstream in(mountInfo);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4)
            continue;
        const std::string& type = dash[1];
        const std::string& source = dash[2];
        const std::string options = "," + dash[3] + ",";
        if ((type == "fuse.kestro-sim" || type == "fuse") && source == "kestro-sim" &&
            options.find(",user_id=0,") != std::string::npos)
            files.push_back(unescapeMountPath(f[4]) + "/disk.img");
    }
    return files;
}

std::string firstLine(const fs::path& p)
{
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

} // namespace
#endif

std::vector<std::string> SystemCatalog::usbDisks(const std::string& sysBlock, const std::string& mountInfo)
{
#ifdef _WIN32
    // Drive N is \\.\PhysicalDriveN, as the programmer's first host program had it; one that
    // cannot be opened is passed over when it is looked at.
    (void)sysBlock;
    (void)mountInfo;
    std::vector<std::string> drives;
    for (int n = 1; n <= 7; ++n)
        drives.push_back("\\\\.\\PhysicalDrive" + std::to_string(n));
    return drives;
#else
    std::vector<std::string> names;
    std::vector<int> simLoops;
    std::vector<std::string> simFiles;
    bool simFilesRead = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sysBlock, ec)) {
        const std::string name = e.path().filename().string();
        int loop = -1;
        char extra = 0;
        if (std::sscanf(name.c_str(), "loop%d%c", &loop, &extra) == 1 && loop >= 0) {
            // A loop device is a programmer only when it is kestro-sim's.
            const std::string backing = firstLine(e.path() / "loop" / "backing_file");
            if (backing.empty())
                continue;
            if (!simFilesRead) {
                simFiles = simDiskFiles(mountInfo);
                simFilesRead = true;
            }
            if (std::find(simFiles.begin(), simFiles.end(), backing) != simFiles.end())
                simLoops.push_back(loop);
            continue;
        }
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
    std::sort(simLoops.begin(), simLoops.end());
    for (int n : simLoops)
        names.push_back("/dev/loop" + std::to_string(n));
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
    errno = 0;
    std::unique_ptr<RawDisk> disk;
    bool schemed = false;
    for (const auto& [prefix, opener] : schemes_)
        if (!schemed && entry.rfind(prefix, 0) == 0) {
            disk = opener(entry.substr(prefix.size()), access);
            schemed = true;
        }
    if (!schemed)
        disk = openBlockDevice(entry, access);
    openErrors_[size_t(n)] = disk ? 0 : errno ? errno : -1;
    return disk;
}

int SystemCatalog::openError(int n) const
{
    return n >= 1 && n <= 7 ? openErrors_[size_t(n)] : 0;
}

} // namespace kestro
