// Saving the memory image: the whole image or nothing, earlier files kept on every failure, links
// others planted, names of every length and script.
#ifndef _WIN32
#include "support/Nobody.h"
#endif
#include "support/Portable.h"
#include "support/ExternalTool.h"
#include "support/Files.h"
#include "support/TestData.h"
#include "support/TempDir.h"
#include "image/ImageFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/resource.h>
#endif
#include <vector>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

// ---- Saving ----

using ImageSave = TempDir;

TEST_F(ImageSave, WritesWholeImageAndLeavesNoTemporary)
{
    const auto img = randomImage(3);
    const fs::path p = path("image.bin");
    {
        ImageSaver saver;
        ASSERT_TRUE(saver.create(p.string()));
        std::string err;
        ASSERT_TRUE(saver.commit(*img, err)) << err;
        EXPECT_TRUE(err.empty());
    }
    EXPECT_EQ(fs::file_size(p), 393216u);
    EXPECT_TRUE(readFile(p) == asText(img->data(), MSize));
    EXPECT_EQ(others({"image.bin"}), std::vector<std::string>{});

#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
#endif
}

TEST_F(ImageSave, ReplacesEarlierFileKeepingItsMode)
{
    const fs::path p = path("image.bin");
    writeFile(p, std::string(MSize + 1000, '\x77')); // a longer earlier file
#ifndef _WIN32
    ::chmod(p.c_str(), 0640);
#endif
    const auto img = randomImage(4);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(p.string()));
    std::string err;
    ASSERT_TRUE(saver.commit(*img, err)) << err;
    EXPECT_TRUE(readFile(p) == asText(img->data(), MSize));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
}

#ifndef _WIN32 // Windows replaces a link at the name
TEST_F(ImageSave, WritesThroughSymbolicLink)
{
    const fs::path real = path("real.bin");
    writeFile(real, "old");
    const fs::path link = path("link.bin");
    fs::create_symlink(real, link);
    const auto img = randomImage(6);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(link.string()));
    std::string err;
    ASSERT_TRUE(saver.commit(*img, err)) << err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(readFile(real) == asText(img->data(), MSize));
}

#endif

TEST_F(ImageSave, CannotCreate)
{
    writeFile(path("keep.bin"), "keep");
    fs::create_directory(path("sub.bin"));
    const std::vector<std::string> bad = {
        path("no/such/folder/x.bin").string(),
        path("sub.bin").string(),    // a folder of that name
        path("keep.bin/x.bin").string(), // a file where a folder should be
    };
    for (const auto& target : bad) {
        ImageSaver saver;
        EXPECT_FALSE(saver.create(target)) << target;
    }
    EXPECT_EQ(readFile(path("keep.bin")), "keep");
    EXPECT_EQ(others({"keep.bin", "sub.bin"}), std::vector<std::string>{});
}

TEST_F(ImageSave, UnwritableFolder)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: permission bits are not its access control";
#endif
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: folder permissions do not stop writing";
    const fs::path sub = path("ro");
    fs::create_directory(sub);
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
    ImageSaver saver;
    EXPECT_FALSE(saver.create((sub / "x.bin").string()));
    fs::permissions(sub, fs::perms::owner_all);
}

TEST_F(ImageSave, AbandonedSaveRemovesTemporary)
{
    writeFile(path("image.bin"), "earlier");
    {
        ImageSaver saver;
        ASSERT_TRUE(saver.create(path("image.bin").string()));
        EXPECT_EQ(others({"image.bin"}).size(), 1u); // the temporary file, beside the target
    }
    EXPECT_EQ(others({"image.bin"}), std::vector<std::string>{});
    EXPECT_EQ(readFile(path("image.bin")), "earlier");
}

#ifndef _WIN32 // file size limits, mounts, other users and their links
namespace {

// Limits the size of files this process may write, for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

} // namespace

TEST_F(ImageSave, FailedWriteKeepsEarlierFile)
{
    const fs::path p = path("image.bin");
    const auto old = randomImage(7);
    writeFile(p, asText(old->data(), MSize));
    const auto img = randomImage(8);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(p.string()));
    std::string err;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(saver.commit(*img, err));
    }
    EXPECT_EQ(err, "Не удалось записать файл " + p.string()
                       + ": Файл слишком большой. Прежний файл не изменён.");
    EXPECT_TRUE(readFile(p) == asText(old->data(), MSize));
    EXPECT_EQ(others({"image.bin"}), std::vector<std::string>{});

    // Without an earlier file the message does not promise one.
    const fs::path q = path("new.bin");
    ImageSaver saver2;
    ASSERT_TRUE(saver2.create(q.string()));
    {
        FileSizeLimit limit(4096);
        EXPECT_FALSE(saver2.commit(*img, err));
    }
    EXPECT_EQ(err, "Не удалось записать файл " + q.string() + ": Файл слишком большой. Файл не создан.");
    EXPECT_FALSE(fs::exists(q));
    EXPECT_EQ(others({"image.bin"}), std::vector<std::string>{});
}

TEST_F(ImageSave, FullDiskKeepsEarlierFile)
{
    const fs::path mnt = path("mnt");
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string m;
        ~Unmount() { ::umount2(m.c_str(), MNT_DETACH); }
    } unmount{mnt.string()};

    const fs::path p = mnt / "image.bin";
    writeFile(p, "earlier contents");
    const auto img = randomImage(9);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(p.string()));
    std::string err;
    EXPECT_FALSE(saver.commit(*img, err));
    EXPECT_EQ(err, "Не удалось записать файл " + p.string()
                       + ": На устройстве не осталось свободного места. Прежний файл не изменён.");
    EXPECT_EQ(readFile(p), "earlier contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(mnt), fs::directory_iterator()), 1);

    // A read-only file system: the file cannot be created at all.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0)
        << std::strerror(errno);
    ImageSaver saver2;
    EXPECT_FALSE(saver2.create(p.string()));
    EXPECT_EQ(readFile(p), "earlier contents");
}

// ---- Saving where others can put links ----

// Links are followed only when they are the user's own and not in a folder like /tmp: a link
// another user planted (as the last name or as a folder on the way), or any link in a sticky
// folder open to everyone, is refused, and nothing is written anywhere.
TEST_F(ImageSave, PlantedLinksAreNotFollowed)
{
    KESTRO_NEEDS_ROOT();
    ::chmod(dir_.c_str(), 0755); // nobody may reach the folders below
    const fs::path shared = path("shared"), others_ = path("nobodys"), mine = path("mine");
    ASSERT_TRUE(test::makeSharedFolder(shared.string()));
    fs::create_directory(others_);
    ASSERT_EQ(::chown(others_.c_str(), test::NobodyUid, test::NobodyGid), 0);
    fs::create_directory(mine);
    ::chmod(mine.c_str(), 0700);
    const fs::path victim = mine / "victim.bin";
    writeFile(victim, "root's own file");
    ::chmod(victim.c_str(), 0600);

    ASSERT_TRUE(test::nobodyLinks(victim.string(), (shared / "image.bin").string()));
    ASSERT_TRUE(test::nobodyLinks(victim.string(), (others_ / "image.bin").string()));
    ASSERT_TRUE(test::nobodyLinks(mine.string(), (shared / "folder").string()));
    ASSERT_TRUE(test::nobodyLinks(mine.string(), (others_ / "folder").string()));
    fs::create_symlink(victim, shared / "mine.bin"); // root's own link, in the shared folder
    ASSERT_TRUE(test::nobodyLinks("../mine/victim.bin", (others_ / "relative.bin").string()));

    struct Case {
        fs::path target;
        std::string why;
    } cases[] = {
        {shared / "image.bin", "символьная ссылка " + (shared / "image.bin").string() + " принадлежит другому пользователю"},
        {others_ / "image.bin", "символьная ссылка " + (others_ / "image.bin").string() + " принадлежит другому пользователю"},
        {others_ / "relative.bin", "символьная ссылка " + (others_ / "relative.bin").string() + " принадлежит другому пользователю"},
        {shared / "folder" / "victim.bin", "символьная ссылка " + (shared / "folder").string() + " принадлежит другому пользователю"},
        {others_ / "folder" / "new.bin", "символьная ссылка " + (others_ / "folder").string() + " принадлежит другому пользователю"},
        {shared / "mine.bin", "символьная ссылка " + (shared / "mine.bin").string() + " лежит в общем каталоге, открытом для записи всем"},
    };
    const auto img = randomImage(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        ImageSaver saver;
        EXPECT_FALSE(saver.create(c.target.string()));
        EXPECT_EQ(saver.createError(), "Ошибка записи файла " + c.target.string() + ": " + c.why);
    }
    EXPECT_EQ(readFile(victim), "root's own file");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(mine), fs::directory_iterator()), 1) << "nothing new in root's folder";
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 3) << "no temporary file left";
    EXPECT_TRUE(fs::is_symlink(shared / "image.bin"));

    // Root's own links outside shared folders keep working, also on the way to the file.
    fs::create_symlink(mine, path("to-mine"));
    ImageSaver saver;
    ASSERT_TRUE(saver.create(path("to-mine/victim.bin").string())) << saver.createError();
    std::string err;
    ASSERT_TRUE(saver.commit(*img, err)) << err;
    EXPECT_TRUE(readFile(victim) == asText(img->data(), MSize));
}

// A file of another user is replaced by one of the running user's with the usual mode: its
// owner and mode are not taken over (root would otherwise make a file the other user can change).
TEST_F(ImageSave, OwnerAndModeComeOnlyFromTheUsersOwnFile)
{
    KESTRO_NEEDS_ROOT();
    ::chmod(dir_.c_str(), 0755);
    const fs::path shared = path("shared");
    ASSERT_TRUE(test::makeSharedFolder(shared.string()));
    const fs::path theirs = shared / "image.bin";
    ASSERT_TRUE(test::asNobody([&] {
        const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
    }));
    const auto img = randomImage(13);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(theirs.string())) << saver.createError();
    std::string err;
    ASSERT_TRUE(saver.commit(*img, err)) << err;
    struct stat st {};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    EXPECT_TRUE(readFile(theirs) == asText(img->data(), MSize));
}

// Whoever runs it: a link of one's own in a folder like /tmp is not followed either.
TEST_F(ImageSave, OwnLinkInASharedFolderIsRefused)
{
    const fs::path shared = path("shared");
    ASSERT_TRUE(test::makeSharedFolder(shared.string()));
    writeFile(path("real.bin"), "old");
    fs::create_symlink(path("real.bin"), shared / "link.bin");
    ImageSaver saver;
    EXPECT_FALSE(saver.create((shared / "link.bin").string()));
    EXPECT_EQ(saver.createError(), "Ошибка записи файла " + (shared / "link.bin").string() + ": символьная ссылка "
                                       + (shared / "link.bin").string() + " лежит в общем каталоге, открытом для записи всем");
    EXPECT_EQ(readFile(path("real.bin")), "old");
    EXPECT_TRUE(fs::is_symlink(shared / "link.bin"));
}
#endif

#ifndef _WIN32
// The temporary file beside the target has a name of its own length: every name the folder takes
// (up to 255 bytes, in any script) can be saved, and one it does not take is refused by name.
TEST_F(ImageSave, NamesUpToTheLongestTheFolderTakes)
{
    const std::string cyrillic = "\xD0\xBE"; // "о": two bytes
    struct Case {
        std::string name;
        bool saved;
    } cases[] = {
        {std::string(251, 'a') + ".bin", true},           // 255 bytes
        {std::string(250, 'b') + ".bin", true},           // 254
        {std::string(244, 'c') + ".bin", true},           // 248
        {[&] { std::string n; for (int i = 0; i < 125; ++i) n += cyrillic; return n + "x.bin"; }(), true}, // 255
        {std::string(252, 'd') + ".bin", false},          // 256: too long for any folder
    };
    const auto img = randomImage(12);
    for (const auto& c : cases) {
        const fs::path p = path(c.name);
        ImageSaver saver;
        const bool created = saver.create(p.string());
        std::string err;
        const bool committed = created && saver.commit(*img, err);
        EXPECT_EQ(committed, c.saved) << c.name.size() << " bytes: " << saver.createError() << err;
        if (c.saved) {
            EXPECT_TRUE(readFile(p) == asText(img->data(), MSize)) << c.name.size();
        } else {
            EXPECT_NE(saver.createError().find("Слишком длинное имя файла"), std::string::npos)
                << saver.createError();
        }
    }
    std::vector<std::string> names;
    for (const auto& c : cases)
        if (c.saved)
            names.push_back(c.name);
    EXPECT_EQ(others(names), std::vector<std::string>{}) << "no temporary file left";
}
#endif

// Names are UTF-8 inside, whatever the system's own names are made of.
TEST_F(ImageSave, NamesInCyrillicAreSavedAndLoaded)
{
    const fs::path p = dir_ / fs::path(u8"образ №1.bin");
    const std::u8string u8 = p.u8string();
    const std::string name(u8.begin(), u8.end());
    const auto img = randomImage(11);
    ImageSaver saver;
    ASSERT_TRUE(saver.create(name)) << saver.createError();
    std::string err;
    ASSERT_TRUE(saver.commit(*img, err)) << err;
    EXPECT_TRUE(readFile(p) == asText(img->data(), MSize));
    auto back = filledImage();
    const LoadOutcome loaded = loadImageFile(name, *back);
    EXPECT_TRUE(loaded.kind == LoadOutcome::Kind::Loaded) << loaded.message;
    EXPECT_EQ(firstDiff(*back, *img), -1);
}

#ifdef _WIN32
// A read-only file is not replaced: the save is refused before anything is written.
TEST_F(ImageSave, ReadOnlyEarlierFileIsKept)
{
    const fs::path p = path("image.bin");
    writeFile(p, "earlier");
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ImageSaver saver;
    EXPECT_FALSE(saver.create(p.string()));
    EXPECT_EQ(saver.createError(), "Ошибка записи файла " + p.string() + ": Отказано в доступе");
    fs::permissions(p, fs::perms::owner_all);
    EXPECT_EQ(readFile(p), "earlier");
    EXPECT_EQ(others({"image.bin"}), std::vector<std::string>{});
}

// An earlier file is replaced the way Windows keeps what belongs to the name (ReplaceFileW): its
// attributes stay; a name without a file gets a plain new file.
TEST_F(ImageSave, ReplacingKeepsTheEarlierFilesAttributes)
{
    const fs::path kept = path("kept.bin"), fresh = path("fresh.bin");
    writeFile(kept, "earlier");
    constexpr DWORD Marked = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(::SetFileAttributesW(kept.wstring().c_str(), Marked));
    const auto img = randomImage(12);
    for (const fs::path& p : {kept, fresh}) {
        ImageSaver saver;
        ASSERT_TRUE(saver.create(p.string())) << saver.createError();
        std::string err;
        ASSERT_TRUE(saver.commit(*img, err)) << err;
        EXPECT_TRUE(readFile(p) == asText(img->data(), MSize)) << p;
    }
    const DWORD was = ::GetFileAttributesW(kept.wstring().c_str());
    EXPECT_EQ(was & Marked, Marked) << std::hex << was;
    EXPECT_EQ(::GetFileAttributesW(fresh.wstring().c_str()) & Marked, 0u);
    EXPECT_EQ(others({"kept.bin", "fresh.bin"}), std::vector<std::string>{});
}

// The temporary file's name does not grow with the target's: a long name is no longer one.
TEST_F(ImageSave, TheTemporaryNameHasALengthOfItsOwn)
{
    std::vector<size_t> lengths;
    for (const std::string& name : {std::string("a.bin"), std::string(120, 'n') + ".bin"}) {
        ImageSaver saver;
        ASSERT_TRUE(saver.create(path(name).string())) << saver.createError();
        const auto temporary = others({});
        ASSERT_EQ(temporary.size(), 1u);
        lengths.push_back(temporary[0].size());
    }
    EXPECT_EQ(lengths[0], lengths[1]);
}
#endif
