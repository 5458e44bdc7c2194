// What a user gets beside the build: the installed files checked by the freedesktop and man
// tools, the Debian package installed in a throw-away root, the scripts' first run, and the
// README's examples run as they stand.
#include "support/ChildProcess.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The source and build folders come from the compile definitions KESTRO_SOURCE_DIR and
// KESTRO_BIN_DIR. The README, the scripts and the lintian overrides are read under SourceDir, and
// the programs and the CPack config are taken from BinDir.
const std::string SourceDir = KESTRO_SOURCE_DIR;
const std::string BinDir = KESTRO_BIN_DIR;

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a path with spaces or quotes passes as one word. For example, it's becomes
// 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

using Result = kestro::test::CommandResult;
// Every test runs commands through this. The command strings below rely on shell syntax such as
// &&, redirections and leading VAR=value assignments, and the result's status and out are what the
// tests check.
const auto run = kestro::test::runCommand;

using kestro::test::readFile;

// Creates any missing parent folders first, so callers can write straight into fresh scratch
// paths. With executable set, the mode becomes 0755, so stub tools and copied scripts can be
// started from PATH or by bash.
void writeFile(const fs::path& p, const std::string& text, bool executable = false)
{
    fs::create_directories(p.parent_path());
    kestro::test::writeFile(p, text);
    if (executable)
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

// A scratch folder for one test or one suite. path is initialised from scratch, which works
// because scratch is declared first and so is constructed first.
struct TempDir {
    kestro::test::ScratchDir scratch{"kestro-dist"};
    fs::path path = scratch.path();
};

// Looks for the bytes 0xD0 or 0xD1, which begin the UTF-8 encoding of the basic Cyrillic letters.
// It is used to require that run.sh prints its messages without Russian text.
bool hasCyrillic(const std::string& s)
{
    return s.find('\xD0') != std::string::npos || s.find('\xD1') != std::string::npos;
}

// The words of a whitespace-separated list, sorted.
std::vector<std::string> sortedWords(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    // Sorting makes the comparison independent of the order in which COMPREPLY lists its words. An
    // empty line gives an empty vector, so an expected "" matches a line with no offers.
    std::sort(words.begin(), words.end());
    return words;
}

// The option names (-x, --xyz) that a help text mentions.
std::set<std::string> optionsIn(const std::string& help)
{
    std::set<std::string> names;
    // An option must follow the start of the text, whitespace, '[' or '|', so a hyphen inside a
    // word such as kestro-cli or blank-check is not taken. For example, "[-o FILE|--output FILE]"
    // yields -o and --output in group 2.
    const std::regex option(R"((^|[\s\[|])(--?[a-zA-Z][a-z0-9-]*))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        names.insert((*it)[2]);
    return names;
}

// ---------------------------------------------------------------------------------------------
// cmake --install into a scratch folder, with the prefix a package uses.

const std::vector<int> IconSizes = {16, 22, 24, 32, 48, 64, 128, 256};

// Installs the build once per suite into a scratch DESTDIR, with prefix /usr as a package would
// use, so every test reads the tree under dest_/usr. The install result is kept so each test can
// check it.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dest_ = new TempDir;
        // DESTDIR roots the install in the scratch folder, while --prefix /usr lays out the paths
        // the package will have. For example, the man page lands at
        // <scratch>/usr/share/man/man1/kestro.1.
        install_ = run("DESTDIR=" + quote(dest_->path.string()) + " cmake --install " + quote(BinDir) +
                       " --prefix /usr");
    }
    static void TearDownTestSuite()
    {
        // Deleting the TempDir ends the scratch folder's lifetime after the suite's last test;
        // dest_ is reset so no stale pointer remains.
        delete dest_;
        dest_ = nullptr;
    }
    // Checking in SetUp rather than in SetUpTestSuite makes each test stop with the install
    // output, instead of running against a partial tree.
    void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.out; }

    // For example, usr("bin/kestro") gives <scratch>/usr/bin/kestro.
    static fs::path usr(const std::string& rel) { return dest_->path / "usr" / rel; }

    static inline TempDir* dest_ = nullptr;
    static inline Result install_;
};

TEST_F(Installed, ProgramsAndDesktopFilesInPlace)
{
    // Each program must exist and be executable by the current user according to access(X_OK). The
    // ASSERT ends the test on the first missing program.
    for (const char* program : {"kestro", "kestro-cli", "kestro-sim"}) {
        const fs::path p = usr(std::string("bin/") + program);
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
    }
    // The data files installed beside the programs. is_regular_file also fails for a directory or
    // a missing path.
    for (const char* f : {"share/applications/kestro.desktop", "share/metainfo/org.kestro.kestro.metainfo.xml",
                          "share/icons/hicolor/scalable/apps/kestro.svg", "share/man/man1/kestro.1",
                          "share/man/man1/kestro-cli.1", "share/man/man8/kestro-sim.8",
                          "share/bash-completion/completions/kestro-cli", "lib/udev/rules.d/70-kestro.rules",
                          "share/doc/kestro/README.md", "share/doc/kestro/examples/firmware.hex",
                          "share/doc/kestro/examples/firmware-1.1.bin"})
        EXPECT_TRUE(fs::is_regular_file(usr(f))) << f;
}

TEST_F(Installed, DesktopEntryAndMetainfoPassTheirValidatorsAndAgree)
{
    const fs::path desktop = usr("share/applications/kestro.desktop");
    const fs::path metainfo = usr("share/metainfo/org.kestro.kestro.metainfo.xml");
    // desktop-file-validate must exit 0 and print nothing, so even hints fail the test.
    // appstreamcli runs with --no-net so it makes no network lookups, and only its status is
    // checked.
    Result r = run("desktop-file-validate " + quote(desktop.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << "no warnings or hints";
    r = run("appstreamcli validate --no-net " + quote(metainfo.string()));
    EXPECT_EQ(r.status, 0) << r.out;

    // The entry starts an installed program and names an installed icon; the metainfo launches
    // the installed entry.
    const std::string entry = readFile(desktop);
    std::smatch m;
    // The leading \n anchors the key at a line start, so a TryExec= line is not taken. The first
    // word of Exec, up to a space or newline, is looked up under usr/bin.
    ASSERT_TRUE(std::regex_search(entry, m, std::regex(R"(\nExec=([^ \n]+))")));
    EXPECT_TRUE(fs::exists(usr("bin/" + m[1].str()))) << m[1];
    // Icon= names a theme icon without an extension, and the 48x48 PNG is the file checked for it.
    ASSERT_TRUE(std::regex_search(entry, m, std::regex(R"(\nIcon=([^\n]+))")));
    EXPECT_TRUE(fs::exists(usr("share/icons/hicolor/48x48/apps/" + m[1].str() + ".png"))) << m[1];
    const std::string info = readFile(metainfo);
    // The launchable's desktop-id is a file name under share/applications, for example
    // kestro.desktop.
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(<launchable type="desktop-id">([^<]+)<)")));
    EXPECT_TRUE(fs::exists(usr("share/applications/" + m[1].str()))) << m[1];
}

TEST_F(Installed, IconsAtEveryHicolorSize)
{
    for (int size : IconSizes) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        const std::string png = readFile(usr("share/icons/hicolor/" + dir + "/apps/kestro.png"));
        // 24 bytes is the minimum to hold the parts checked: the 8-byte signature, the 4-byte
        // chunk length, "IHDR", then a 4-byte width and a 4-byte height. IHDR must be the first
        // chunk.
        ASSERT_GE(png.size(), 24u) << dir;
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << dir;
        EXPECT_EQ(png.substr(12, 4), "IHDR") << dir;
        // Reads a big-endian 32-bit number. Casting each char through uint8_t stops bytes above
        // 0x7F from sign-extending; for example, the bytes 00 00 01 00 give 256.
        auto be32 = [&](size_t at) {
            return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
                   (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
        };
        // The width is at offset 16 and the height at 20, right after the IHDR tag.
        EXPECT_EQ(be32(16), uint32_t(size)) << dir << " width";
        EXPECT_EQ(be32(20), uint32_t(size)) << dir << " height";
    }
}

TEST_F(Installed, ManPagesRenderWithoutWarnings)
{
    for (const char* page : {"man1/kestro.1", "man1/kestro-cli.1", "man8/kestro-sim.8"}) {
        const fs::path p = usr(std::string("share/man/") + page);
        // -ww turns on every groff warning and -z throws away the formatted text, so the page
        // itself never reaches r.out. An empty r.out therefore means nothing else was printed
        // while rendering in UTF-8.
        const Result r = run("groff -man -ww -z -Tutf8 " + quote(p.string()));
        EXPECT_EQ(r.status, 0) << page << "\n" << r.out;
        EXPECT_EQ(r.out, "") << page;
    }
}

// Every option and command that the programs' own help names is in their man pages and in the
// completion, so that a new option cannot be documented in one place only.
TEST_F(Installed, ManPagesAndCompletionNameWhatTheHelpNames)
{
    // Help comes from the build folder's programs, while the man pages and the completion come
    // from the install.
    const Result cliHelp = run(quote(BinDir + "/kestro-cli") + " --help");
    ASSERT_EQ(cliHelp.status, 0) << cliHelp.out;
    const Result simHelp = run(quote(BinDir + "/kestro-sim") + " --help");
    ASSERT_EQ(simHelp.status, 0) << simHelp.out;
    const Result windowHelp = run(quote(BinDir + "/kestro") + " --help");
    ASSERT_EQ(windowHelp.status, 0) << windowHelp.out;

    // Commands: the lines of the "Команды:" block that begin with a word.
    std::set<std::string> commands;
    const std::string& h = cliHelp.out;
    // The command block starts at the "Команды:" heading line and runs to the next blank line. The
    // substr length is that blank line's offset minus from.
    const size_t from = h.find("\nКоманды:\n");
    ASSERT_NE(from, std::string::npos) << h;
    const std::string block = h.substr(from, h.find("\n\n", from + 1) - from);
    // A command is a lower-case word indented by exactly two spaces at a line start, with inner
    // hyphens and a final letter, so blank-check is taken whole. Lines indented further, such as
    // descriptions, do not match because a space follows the two spaces.
    const std::regex command(R"(\n  ([a-z][a-z-]*[a-z])\b)"); // blank-check too
    for (auto it = std::sregex_iterator(block.begin(), block.end(), command); it != std::sregex_iterator(); ++it)
        commands.insert((*it)[1]);
    // Checks that parsing found known commands, so an empty set cannot make the loops below pass
    // with nothing to check.
    EXPECT_TRUE(commands.count("program") && commands.count("convert")) << block;

    const std::set<std::string> cliOptions = optionsIn(cliHelp.out);
    EXPECT_TRUE(cliOptions.count("--slot") && cliOptions.count("-o")) << cliHelp.out;
    const std::string cliMan = readFile(usr("share/man/man1/kestro-cli.1"));
    const std::string simMan = readFile(usr("share/man/man8/kestro-sim.8"));
    const std::string completion = readFile(usr("share/bash-completion/completions/kestro-cli"));
    // Man pages write a hyphen as \-, so this turns "--slot" into "\-\-slot". Stepping i by 2
    // skips the backslash and hyphen just written, so the next search starts at the following
    // character.
    auto roff = [](std::string s) {
        for (size_t i = 0; (i = s.find('-', i)) != std::string::npos; i += 2)
            s.replace(i, 1, "\\-");
        return s;
    };
    // w must stand alone: before it the start, whitespace, a double quote or '[', and after it the
    // end, whitespace, a quote, ']' or '='. w is spliced into the regex, so commands are passed as
    // "\\[" + c and must appear as keys like [program].
    auto word = [](const std::string& text, const std::string& w) {
        return std::regex_search(text, std::regex("(^|[\\s\"\\[])" + w + "($|[\\s\"\\]=])"));
    };
    for (const auto& c : commands) {
        // Each command needs its own ".B kestro\-cli <command>" line in the page; options below
        // only need to appear anywhere in it in roff form.
        EXPECT_NE(cliMan.find(".B kestro\\-cli " + roff(c)), std::string::npos) << c << " in kestro-cli(1)";
        EXPECT_TRUE(word(completion, "\\[" + c)) << c << " in the completion";
    }
    for (const auto& o : cliOptions) {
        EXPECT_NE(cliMan.find(roff(o)), std::string::npos) << o << " in kestro-cli(1)";
        EXPECT_TRUE(word(completion, o)) << o << " in the completion";
    }
    const std::set<std::string> simOptions = optionsIn(simHelp.out);
    EXPECT_TRUE(simOptions.count("--chip") && simOptions.count("--status-for-page")) << simHelp.out;
    // kestro-sim and the window are checked only against their man pages, since only kestro-cli
    // has a completion here.
    for (const auto& o : simOptions)
        EXPECT_NE(simMan.find(roff(o)), std::string::npos) << o << " in kestro-sim(8)";
    const std::set<std::string> windowOptions = optionsIn(windowHelp.out);
    EXPECT_TRUE(windowOptions.count("--version")) << windowHelp.out;
    const std::string windowMan = readFile(usr("share/man/man1/kestro.1"));
    for (const auto& o : windowOptions)
        EXPECT_NE(windowMan.find(roff(o)), std::string::npos) << o << " in kestro(1)";
}

// The installed completion in bash with bash-completion loaded, on a folder of image files.
TEST_F(Installed, CompletionOffersCommandsOptionsValuesAndFilesByFormat)
{
    // This needs the host's bash-completion library; without it the test fails rather than skips.
    const char* library = "/usr/share/bash-completion/bash_completion";
    ASSERT_TRUE(fs::exists(library)) << "bash-completion is not installed";
    TempDir dir;
    const fs::path files = dir.path / "files";
    // Mixed extensions and case, a non-image notes.txt and a folder sub, so each case shows how
    // the completion filters names by format. For example, B.HEX tests that .hex is matched
    // without regard to case.
    for (const char* f : {"a.hex", "B.HEX", "c.hexout", "d.bin", "e.img", "notes.txt", "g.ihex", "f.s19"})
        writeFile(files / f, "");
    fs::create_directory(files / "sub");

    struct Case {
        const char* line; // what is typed before TAB
        const char* offered;
    };
    // images is every file except notes.txt, plus the folder. everything adds notes.txt.
    const char* images = "B.HEX a.hex c.hexout d.bin e.img f.s19 g.ihex sub";
    const char* everything = "B.HEX a.hex c.hexout d.bin e.img f.s19 g.ihex notes.txt sub";
    // Each case pairs what is typed with the set of words expected. "" means nothing is offered,
    // for example after an option that takes free text.
    const Case cases[] = {
        {"kestro-cli ", "-h --help -V --version blank-check convert db detect floor job journal program read verify"},
        {"kestro-cli ve", "verify"},
        {"kestro-cli read -", "--device --fill --journal --output --output-format --require-journal --slot --voltage -o"},
        {"kestro-cli verify --", "--database --device --fill --format --job --journal --lot --quiet --require-journal --slot "
                                "--voltage"},
        {"kestro-cli program --", "--all --blank-only --database --device --dry-run --fill --format --job --journal "
                                 "--lot --quiet --require-journal --serial --slot"},
        {"kestro-cli convert -", "--fill --format --output-format --quiet"},
        {"kestro-cli blank-check -", "--device --fill --format --journal --quiet --slot"},
        {"kestro-cli job ", "create status release retire"},
        {"kestro-cli job release ", "sub"}, // jobs: *.kjob, and folders
        {"kestro-cli job release --lease-hours ", ""},
        {"kestro-cli job retire ", ""},
        {"kestro-cli db ", "init"},
        {"kestro-cli db init ", ""},
        {"kestro-cli floor -", "--database --html"},
        {"kestro-cli floor --html ", "sub"}, // pages: *.html, and folders
        {"kestro-cli floor --database ", ""},
        {"kestro-cli program --job db:line3 --lot ", ""},
        {"kestro-cli job create ", images},
        {"kestro-cli job status ", "sub"}, // jobs: *.kjob, *.json, and folders
        {"kestro-cli program --job ", "sub"}, // jobs: *.kjob, *.json, and folders
        {"kestro-cli program --serial ", ""},
        {"kestro-cli detect -", "--all --device"},
        {"kestro-cli journal -", "--check --journal --json --summary"},
        {"kestro-cli journal ", "sub"}, // journals: *.jsonl, and folders
        {"kestro-cli journal --check ", "sub"},
        {"kestro-cli program --journal ", "sub"},
        {"kestro-cli read --slot ", "1 2 3 4"},
        {"kestro-cli verify --voltage ", "2.7 3.6"},
        {"kestro-cli read --fill=0x", "0x00 0xFF"},
        {"kestro-cli convert --format ", "ihex raw srec"},
        {"kestro-cli convert --output-format ", "ihex raw srec"},
        {"kestro-cli read --slot 2 -o ", images},
        {"kestro-cli verify ", images},
        {"kestro-cli program --slot 3 --fill 0xFF ", images},
        {"kestro-cli program --dry-run ", images},
        {"kestro-cli verify --format ihex ", "B.HEX a.hex c.hexout g.ihex sub"},
        {"kestro-cli verify --format srec ", "f.s19 sub"},
        {"kestro-cli convert --format=raw ", everything},
        {"kestro-cli convert --format=raw notes.txt ", images},
        {"kestro-cli verify a.hex ", ""},
        {"kestro-cli convert a.hex ", images},
        {"kestro-cli convert a.hex d.bin ", ""},
        {"kestro-cli verify --device ", everything},
        {"kestro-cli verify --device d.bin ", images},
        {"kestro-cli program -- ", images},
    };
    // The script sources the library and the installed completion, then cds into the files so
    // names come bare; it exits 9 if kestro-cli has no completion. try splits words at spaces,
    // with '=' as its own word, adds an empty word after a trailing space, and prints COMPREPLY on
    // one line. For example, "kestro-cli read --fill=0x" has current word 0x and previous word =.
    std::string script = "source " + quote(library) + "\nsource " +
                         quote(usr("share/bash-completion/completions/kestro-cli").string()) + "\ncd " +
                         quote(files.string()) + R"(
complete -p kestro-cli >/dev/null || exit 9
try() {
    COMP_LINE=$1 COMP_POINT=${#1}
    local split=${1//=/ = }                 # bash breaks words at '=' too
    read -ra COMP_WORDS <<<"$split"
    [[ $1 == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kestro_cli kestro-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"
}
)";
    // One try per case, in order, so output line n answers case n.
    for (const auto& c : cases)
        script += "try " + quote(c.line) + "\n";
    const fs::path file = dir.path / "complete.sh";
    writeFile(file, script);
    // --norc and --noprofile keep the user's own bash setup out of the results.
    const Result r = run("bash --norc --noprofile " + quote(file.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    for (const auto& c : cases) {
        std::string got;
        // If output ends early, getline leaves got empty, which fails unless the case expects
        // nothing.
        std::getline(lines, got);
        EXPECT_EQ(sortedWords(got), sortedWords(c.offered)) << "[" << c.line << "]";
    }
}

// ---------------------------------------------------------------------------------------------
// The Debian package: built by cpack, read by dpkg-deb, installed by apt-get in a throw-away root.

// The package built by cpack into `dir`; empty with the reason in `log` when none was made.
fs::path buildPackage(const fs::path& dir, std::string& log)
{
    // cpack runs from dir with -B dir, so the .deb lands there. On failure an empty path is
    // returned and log keeps cpack's output; otherwise the first .deb found in dir is returned.
    const Result r = run("cd " + quote(dir.string()) + " && cpack -G DEB -B " + quote(dir.string()) + " --config " +
                         quote(BinDir + "/CPackConfig.cmake"));
    log = r.out;
    if (r.status != 0)
        return {};
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".deb")
            return e.path();
    return {};
}

TEST(DebianPackage, DependsOnItsLibrariesAndInstallsCleanlyInAThrowAwayRoot)
{
    TempDir dir;
    std::string log;
    const fs::path deb = buildPackage(dir.path, log);
    ASSERT_FALSE(deb.empty()) << log;
    // rfind(x, 0) == 0 is a prefix test: the file name must start with kestro_.
    EXPECT_EQ(deb.filename().string().rfind("kestro_", 0), 0u) << deb;
    Result r;

    // dpkg-deb -I prints the control fields indented by one space, which is why the search is for
    // " Package: kestro\n".
    r = run("dpkg-deb -I " + quote(deb.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string info = r.out;
    EXPECT_NE(info.find(" Package: kestro\n"), std::string::npos) << info;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(\n Depends: ([^\n]+))"))) << info;
    const std::string depends = m[1];
    // From the programs' shared libraries, with versions; passwd for the postinst's groupadd.
    // The window's SVG icon engine, fonts and Qt's Russian texts: a machine with nothing but the
    // package shows the window as it should be.
    for (const char* p : {"libc6 (>=", "libqt6widgets6 (>=", "libqt6core6 (>=", "libudev1 (>=", "libfuse3-3 (>=", "passwd",
                          "fonts-liberation2", "libqt6svg6", "qt6-translations-l10n"})
        EXPECT_NE(depends.find(p), std::string::npos) << p << " in " << depends;
    // postinst must be among the control members listed by -I.
    EXPECT_NE(info.find(" postinst "), std::string::npos) << info;

    // -c lists contents as paths like ./usr/bin/kestro. Each expected path ends in a newline, so
    // ./usr/bin/kestro cannot be satisfied by ./usr/bin/kestro-cli.
    r = run("dpkg-deb -c " + quote(deb.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"./usr/bin/kestro\n", "./usr/bin/kestro-cli\n", "./usr/bin/kestro-sim\n",
                          "./usr/share/applications/kestro.desktop\n", "./usr/share/metainfo/org.kestro.kestro.metainfo.xml\n",
                          "./usr/share/icons/hicolor/48x48/apps/kestro.png\n", "./usr/share/man/man1/kestro-cli.1.gz\n",
                          "./usr/share/man/man1/kestro.1.gz\n", "./usr/share/man/man8/kestro-sim.8.gz\n",
                          "./usr/share/doc/kestro/copyright\n", "./usr/share/doc/kestro/changelog.Debian.gz\n",
                          "./usr/share/bash-completion/completions/kestro-cli\n", "./usr/lib/udev/rules.d/70-kestro.rules\n"})
        EXPECT_NE(r.out.find(f), std::string::npos) << f;
    // No installed path may lie under /usr/local.
    EXPECT_EQ(r.out.find("/usr/local/"), std::string::npos);

    // Every program in the package is linked dynamically (build/kestro-cli is static for speed).
    const fs::path unpacked = dir.path / "unpacked";
    r = run("dpkg-deb -x " + quote(deb.string()) + " " + quote(unpacked.string()));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* program : {"kestro", "kestro-cli", "kestro-sim"}) {
        // readelf -l lists the program headers. A dynamically linked executable has an interpreter
        // header, reported as "Requesting program interpreter".
        r = run("readelf -l " + quote((unpacked / "usr/bin" / program).string()));
        EXPECT_NE(r.out.find("Requesting program interpreter"), std::string::npos) << program << "\n" << r.out;
    }

    // The mounts and chroot below need root. The package checks above have still run.
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing the package in a throw-away root needs root";
    // The root: this system under an overlay whose writes go to a tmpfs, in a private mount and
    // network namespace, so that nothing of the installation outlives the test and apt cannot
    // download (every dependency must already be satisfied here, as after scripts/setup.sh).
    const fs::path root = dir.path / "root";
    // A tmpfs at R holds the overlay's upper and work folders, so writes vanish with the
    // namespace; a failed mount exits 77. in_root runs chrooted with an empty environment. Exit 3
    // if group kestro already exists, so its presence after install comes from the package. set -e
    // ends the script nonzero at any failing step.
    const std::string script = R"SH(
set -e
R=)SH" + quote(root.string()) + R"SH(
mkdir -p "$R"
mount -t tmpfs tmpfs "$R" || exit 77
mkdir "$R/upper" "$R/work" "$R/m"
mount -t overlay overlay -o lowerdir=/,upperdir="$R/upper",workdir="$R/work" "$R/m" || exit 77
mount -t proc proc "$R/m/proc"
mount --bind /dev "$R/m/dev"
mkdir -p "$R/m/tmp/kestro-deb"
cp )SH" + quote(deb.string()) + R"SH( "$R/m/tmp/kestro-deb/"
in_root() { chroot "$R/m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
! in_root getent group kestro >/dev/null || { echo "group kestro exists already"; exit 3; }
in_root sh -c 'apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 /tmp/kestro-deb/kestro_*.deb'
echo "status: $(in_root dpkg-query -W -f='${Status}' kestro)"
echo "group: $(in_root getent group kestro | cut -d: -f1)"
echo "version: $(in_root kestro-cli --version)"
in_root desktop-file-validate /usr/share/applications/kestro.desktop
in_root apt-get purge -y -q -o Dpkg::Use-Pty=0 kestro
test ! -e "$R/m/usr/bin/kestro-cli" && echo "purged"
)SH";
    writeFile(dir.path / "install.sh", script);
    // unshare gives bash new mount and network namespaces, so the mounts end with it and apt has
    // no network.
    r = run("unshare --mount --net --fork bash " + quote((dir.path / "install.sh").string()));
    // 77 is the script's exit for a failed tmpfs or overlay mount, and it is treated as the
    // environment lacking support.
    if (r.status == 77)
        GTEST_SKIP() << "no overlay mount here:\n" << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    // The script's echo lines report the package status, the group, the version and the purge, in
    // that order.
    EXPECT_NE(r.out.find("status: install ok installed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("group: kestro\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version: kestro-cli "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("purged\n"), std::string::npos) << r.out;
}

// Debian's own checks of a package: lintian reports no error and no warning, except what the
// package overrides, each override with its reason.
TEST(DebianPackage, LintianFindsNothingToReport)
{
    // The test skips when lintian is absent.
    if (run("command -v lintian").status != 0)
        GTEST_SKIP() << "lintian is not installed (scripts/setup.sh installs it)";
    TempDir dir;
    std::string log;
    const fs::path deb = buildPackage(dir.path, log);
    ASSERT_FALSE(deb.empty()) << log;
    // --fail-on error,warning makes lintian exit nonzero on those tags. stderr is dropped, so any
    // tag that is printed fails the empty-output check.
    const Result r = run("lintian --fail-on error,warning " + quote(deb.string()) + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "") << "lintian's tags";

    // Each override is explained: a comment line right above it.
    const std::string overrides = readFile(SourceDir + "/data/debian/lintian-overrides");
    std::istringstream lines(overrides);
    std::string previous;
    // The loop's step sets previous after each line. Each non-empty line that is not a comment is
    // an override, and the line just before it must start with '#'. For example, a blank line
    // between the comment and the override fails.
    for (std::string l; std::getline(lines, l); previous = l) {
        if (!l.empty() && l[0] != '#') {
            EXPECT_EQ(previous.rfind("#", 0), 0u) << "no reason given for the override: " << l;
        }
    }
}

// The package installed by apt on a machine that has nothing else (a minimal Debian 12 made by
// mmdebstrap from this machine's package sources): kestro-cli runs, the README's examples run on
// the emulated programmer, and the window shows its tool bar with its pictures. The screenshot
// stays in the build folder (package-check/shot.png) to be looked at.
TEST(DebianPackage, InstalledOnAMinimalDebian12ItRunsAndShowsItsWindow)
{
    TempDir dir;
    std::string log;
    const fs::path deb = buildPackage(dir.path, log);
    ASSERT_FALSE(deb.empty()) << log;
    // The output goes to the build folder and is cleared first, with errors ignored through ec, so
    // an old shot.png cannot satisfy the last check.
    const fs::path out = fs::path(BinDir) / "package-check";
    std::error_code ec;
    fs::remove_all(out, ec);
    const Result r = run("bash " + quote(SourceDir + "/scripts/package-check.sh") + " " + quote(deb.string()) + " " +
                         quote(out.string()));
    // An exit of 77 from package-check.sh skips the test, with the script's output as the reason.
    if (r.status == 77)
        GTEST_SKIP() << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    // The expected report line has this form: installed: kestro 1.2-1 install ok installed, with a
    // dotted version and Debian revision -1.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\ninstalled: kestro [0-9.]+-1 install ok installed\n)"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nversion: kestro-cli [0-9.]+\n)"))) << r.out;
    // The first README example, programming slot 1, must report exit status 0.
    EXPECT_NE(r.out.find("example ok (0): kestro-cli program --slot 1 examples/firmware.hex"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("example FAILED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nPASSED\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(out / "shot.png"));
}

// ---------------------------------------------------------------------------------------------
// scripts/run.sh, run as a new user would.

// A folder of stand-ins for the tools run.sh may reach; each logs its name and arguments.
fs::path stubTools(const fs::path& dir, const fs::path& log)
{
    // Each stub appends "<tool> <args>" to log and succeeds. The log is created only when a stub
    // runs, so its absence shows none was called. Putting bin first in PATH shadows the real
    // tools.
    const fs::path bin = dir / "stub-bin";
    for (const char* tool : {"apt-get", "cmake", "make", "g++", "c++"})
        writeFile(bin / tool, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + quote(log.string()) + "\n", true);
    // Every package counts as installed.
    writeFile(bin / "dpkg-query", "#!/bin/sh\necho \"dpkg-query $*\" >> " + quote(log.string()) + "\nprintf installed\n", true);
    return bin;
}

TEST(RunScript, WithoutADisplaySaysSoBeforeInstallingOrBuilding)
{
    TempDir dir;
    const fs::path log = dir.path / "tools.log";
    const fs::path bin = stubTools(dir.path, log);
    // env -u removes the display variables so run.sh sees no display. HOME points into the scratch
    // folder.
    const Result r = run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH=" + quote(bin.string()) +
                         ":\"$PATH\" HOME=" + quote(dir.path.string()) + " bash " + quote(SourceDir + "/scripts/run.sh"));
    // The expected result is exit 1 with a message that names xvfb-run -a and contains no
    // Cyrillic.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("No display"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("xvfb-run -a"), std::string::npos) << r.out;
    EXPECT_FALSE(hasCyrillic(r.out)) << r.out;
    // The streamed message is evaluated only when the check fails, so readFile runs only when the
    // log exists.
    EXPECT_FALSE(fs::exists(log)) << "run.sh reached " << readFile(log);
}

// With a display, run.sh builds the window (and kestro-sim only when it serves as a block
// device), never the whole tree with its tests and benchmarks, then starts the window.
TEST(RunScript, BuildsOnlyWhatItRuns)
{
    TempDir dir;
    const fs::path repo = dir.path / "repo";
    // Only the three scripts are copied into a scratch repo, so run.sh runs against a tree whose
    // build/kestro is the stub written below, which logs KESTRO_DRIVES.
    for (const char* s : {"run.sh", "setup.sh", "packages.sh"})
        writeFile(repo / "scripts" / s, readFile(SourceDir + "/scripts/" + s), true);
    const fs::path log = dir.path / "tools.log";
    const fs::path bin = stubTools(dir.path, log);
    writeFile(repo / "build/kestro", "#!/bin/sh\necho \"kestro KESTRO_DRIVES=$KESTRO_DRIVES\" >> " + quote(log.string()) + "\n", true);

    // kestro-sim is expected in the build only when running as root with /dev/fuse and
    // /dev/loop-control present.
    const bool simDevice = ::geteuid() == 0 && fs::exists("/dev/fuse") && fs::exists("/dev/loop-control");
    struct Case {
        std::string drives; // KESTRO_DRIVES given by the caller, or none
        std::string targets;
    };
    // With KESTRO_DRIVES given, only the window is built. Without it, kestro-sim is added when
    // simDevice holds, and the window starts with KESTRO_DRIVES beginning "sim=".
    const Case cases[] = {
        {"sim=/nonexistent/chip.bin", "--target kestro"},
        {"", simDevice ? "--target kestro --target kestro-sim" : "--target kestro"},
    };
    for (const auto& c : cases) {
        // The log is removed so each case reads only its own calls.
        fs::remove(log);
        // XDG_STATE_HOME and KESTRO_STATE are unset. QT_QPA_PLATFORM=offscreen gives run.sh a
        // platform to use while DISPLAY stays unset, and KESTRO_DRIVES is passed only when the
        // case sets it.
        const Result r = run("env -u DISPLAY -u WAYLAND_DISPLAY -u KESTRO_DRIVES -u XDG_STATE_HOME -u KESTRO_STATE "
                             "QT_QPA_PLATFORM=offscreen " +
                             (c.drives.empty() ? std::string() : "KESTRO_DRIVES=" + quote(c.drives)) + " HOME=" + quote(dir.path.string()) + " PATH=" + quote(bin.string()) + ":\"$PATH\" bash " +
                             quote((repo / "scripts/run.sh").string()));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(hasCyrillic(r.out)) << r.out;
        const std::string tools = readFile(log);
        std::vector<std::string> builds;
        std::istringstream lines(tools);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("cmake --build", 0) == 0)
                builds.push_back(l);
        // Exactly one cmake --build call is allowed. The substring from " --target" compares the
        // whole target list, for example " --target kestro".
        ASSERT_EQ(builds.size(), 1u) << tools;
        EXPECT_EQ(builds[0].substr(builds[0].find(" --target")), " " + c.targets) << builds[0];
        EXPECT_EQ(tools.find("apt-get"), std::string::npos) << tools;
        // Drives passed by the caller must reach the window verbatim. Otherwise the value that
        // reaches it must start with sim=.
        EXPECT_NE(tools.find("kestro KESTRO_DRIVES=" + (c.drives.empty() ? "sim=" : c.drives)), std::string::npos) << tools;
    }
}

// ---------------------------------------------------------------------------------------------
// The README's command-line examples, run line by line as they stand (the chip file aside), each
// with the exit status its comment states.

TEST(Readme, CommandLineExamplesDoWhatTheySay)
{
    const std::string readme = readFile(SourceDir + "/README.md");
    std::vector<std::string> lines;
    bool inShell = false;
    std::istringstream in(readme);
    for (std::string l; std::getline(in, l);) {
        // A fence line toggles the block: it opens only when the line is exactly "```sh", and any
        // fence closes an open block. Inside, only lines that start with build/kestro-cli or
        // export KESTRO_DRIVES= are kept.
        if (l.rfind("```", 0) == 0)
            inShell = !inShell && l == "```sh";
        else if (inShell && (l.rfind("build/kestro-cli ", 0) == 0 || l.rfind("export KESTRO_DRIVES=", 0) == 0))
            lines.push_back(l);
    }
    // At least five kept lines, exports and commands together.
    ASSERT_GE(lines.size(), 5u) << "the examples block is gone";

    TempDir dir;
    const fs::path work = dir.path / "work";
    fs::create_directories(work);
    // work mirrors the repo layout through symlinks, so README paths such as build/kestro-cli and
    // examples/firmware.hex resolve.
    fs::create_directory_symlink(BinDir, work / "build");
    fs::create_directory_symlink(SourceDir + "/examples", work / "examples");
    std::string exports;
    int commands = 0;
    for (const std::string& line : lines) {
        if (line.rfind("export ", 0) == 0) {
            // The chip file: our own, blank.
            exports += std::regex_replace(line, std::regex("sim=[^ ]+"), "sim=" + quote((dir.path / "chip.bin").string())) + "\n";
            continue;
        }
        ++commands;
        std::smatch m;
        // The comment must read "# exit N". Group 1, matched non-greedily, is the command, group 2
        // the status and group 3 the rest. For example, 'x  # exit 1, prints "y"' gives status 1
        // and rest ', prints "y"'.
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^(.*?)\s+# exit (\d+)(.*)$)")))
            << "every example states its exit status: " << line;
        const std::string cmd = m[1], said = m[3];
        const int status = std::stoi(m[2]);
        const Result r = run(exports + "cd " + quote(work.string()) + " && " + cmd);
        EXPECT_EQ(r.status, status) << line << "\n" << r.out;
        // A quoted text in the comment is a line of the output.
        if (std::regex_search(said, m, std::regex("\"([^\"]+)\""))) {
            EXPECT_NE(r.out.find(m[1].str() + "\n"), std::string::npos) << line << "\n" << r.out;
        }
        // When the comment says "listed", the output must contain the given message text.
        if (said.find("listed") != std::string::npos) {
            EXPECT_NE(r.out.find("Oшибка сравнения по адресу: "), std::string::npos) << line << "\n" << r.out;
        }
        // Images written by read -o and convert: the whole image, raw or as records.
        std::string written;
        // The written file is the argument of -o, or else convert's last word.
        if (std::regex_search(cmd, m, std::regex(R"( -o (\S+))")))
            written = m[1];
        else if (std::regex_search(cmd, m, std::regex(R"(convert \S+ (\S+)$)")))
            written = m[1];
        if (!written.empty()) {
            ASSERT_TRUE(fs::exists(work / written)) << line;
            // 0x60000 is 393216 bytes. A .bin must be exactly that size, and other formats more
            // than twice that, since each byte takes two hex digits before any record overhead.
            if (fs::path(written).extension() == ".bin")
                EXPECT_EQ(fs::file_size(work / written), 0x60000u) << line; // raw: the whole image
            else
                EXPECT_GT(fs::file_size(work / written), 0x60000u * 2) << line; // records: all of it as text
        }
    }
    // At least four commands ran, besides the exports.
    EXPECT_GE(commands, 4);
}

} // namespace
