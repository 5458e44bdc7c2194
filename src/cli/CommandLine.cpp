#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/CliHost.h"
#include "cli/StopSignals.h"

#include "core/Error.h"
#include "core/LineAssembler.h"
#include "image/ImageDocument.h"
#include "link/DriveCatalog.h"
#include "link/Mailbox.h"
#include "ops/Session.h"
#include "sim/SimDisk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <unistd.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace kestro {

namespace {

const char* const HelpText = R"(Использование: kestro-cli КОМАНДА [ПАРАМЕТРЫ]

Чтение, верификация и программирование микросхем программатором Kelva-2 из командной
строки. Строки журнала те же, что в окне программы, по одной в строке стандартного вывода.

Команды:
  detect [--all] [--device ПУТЬ]
                   поиск программатора; --all: список всех найденных программаторов,
                   по одному в строке (путь и байт конфигурации)
  read [--slot N] [--voltage V] [--fill F] [--device ПУТЬ] [--output-format Ф] -o ФАЙЛ
                   чтение микросхемы в банк N заполненного образа; весь образ
                   (0x60000 байт) сохраняется в ФАЙЛ ровно под этим именем
  verify [--slot N] [--voltage V] [--fill F] [--format Ф] [--device ПУТЬ] ФАЙЛ
                   загрузка ФАЙЛА в образ, сравнение микросхемы с банком N
  program [--slot N] [--fill F] [--format Ф] [--dry-run] [--device ПУТЬ] ФАЙЛ
                   загрузка ФАЙЛА в образ, программирование микросхемы из банка N
  journal [--json]
                   журнал операций: что, когда, с каким образом (SHA-256 банка) и с каким
                   итогом делалось с микросхемами; --json: строки журнала как есть
  convert [--fill F] [--format Ф] [--output-format Ф] ВХОД ВЫХОД
                   загрузка файла ВХОД в образ, сохранение образа (0x60000 байт) в ВЫХОД

Параметры:
  --slot N         номер микросхемы (банк образа): 1, 2, 3 или 4; по умолчанию 1
  --voltage V      напряжение чтения: 2.7 или 3.6; по умолчанию 2.7
  --fill F         заполнение образа данными перед чтением или загрузкой: 0x00 или 0xFF;
                   по умолчанию 0x00
  --format Ф       формат входного файла: ihex (Intel HEX), srec (Motorola S-record) или
                   raw (двоичный образ); по умолчанию по имени файла: .hex, .ihex, .hexout -
                   Intel HEX; .srec, .s19, .s28, .s37, .mot - S-record; остальные - двоичный
                   образ. Стандартный ввод ("-") без --format - по его содержимому
  --output-format Ф
                   формат записываемого образа (read -o, convert): ihex (записи по 32 байта и
                   записи типа 04), srec (S0, S3, S7) или raw (0x60000 байт); по умолчанию
                   по имени файла, для стандартного вывода ("-") - raw
  --dry-run        program: только первый проход цикла программирования (чтение и
                   сравнение при включённом питании), без единой команды записи; итог:
                   сколько байт и страниц будет записано, сколько байт заблокировано
                   (в микросхеме 1 там, где в образе 0), состояние микросхемы. Код
                   завершения 0, если запись возможна, 1, если мешают заблокированные байты
)"
#ifdef _WIN32
R"(  --device ПУТЬ    диск программатора (например \\.\PhysicalDrive1, или sim=ФАЙЛ) вместо
                   поиска; он должен ответить как программатор
)"
#else
R"(  --device ПУТЬ    диск программатора (например /dev/sdb, или sim=ФАЙЛ) вместо поиска;
                   он должен ответить как программатор. Несколько kestro-cli с разными
                   --device работают одновременно; диск, занятый другой программой, не
                   отвечает
)"
#endif
R"(  -o ФАЙЛ          файл, в который read сохраняет образ
  -h, --help       эта справка
  -V, --version    версия программы

Значения параметров пишутся через пробел или "=" (--slot 2, --slot=2, -oФАЙЛ); "--"
заканчивает параметры: всё после него - имена файлов.

Имя файла "-" - стандартный ввод или вывод (read -o -: журнал операции идёт в стандартный
поток ошибок). Двоичный образ читается с адреса 0. Сохранение атомарно: при ошибке прежний файл остаётся
нетронутым. Читаются только обычные файлы (не каналы, устройства и каталоги).)"
#ifdef _WIN32
R"( Файл только для
чтения не заменяется; символьная ссылка на месте сохраняемого файла заменяется файлом.
)"
#else
R"( Символьная ссылка
при сохранении используется, только если она принадлежит запустившему пользователю и не лежит в
общем каталоге вроде /tmp.
)"
#endif
R"(
verify и program не затрагивают микросхему (код завершения 2), если файл прочитан не
полностью (ошибка в строке, данные за пределами образа), если в нём нет ни одного байта
выбранной микросхемы или если это текст Intel HEX или S-record под именем двоичного образа
(--format raw записывает такой файл как есть).

)"
#ifdef _WIN32
R"(Ctrl-C, Ctrl-Break, закрытие окна консоли и закрытый читатель вывода действуют как
кнопка "Стоп")"
#else
R"(Ctrl-C, SIGTERM, SIGHUP и закрытый читатель вывода (например, "| head") действуют как
кнопка "Стоп")"
#endif
R"(: проход заканчивается на следующей странице или несовпадающем байте, питание
микросхемы отключается, затем программа завершается.

Коды завершения:
  0    операция выполнена (detect: программатор найден)
  1    операция обнаружила ошибку: несовпадения, запись невозможна, записаны не все байты
  2    ошибка командной строки или файла
  3    программатор не найден или ошибка обмена с ним
)"
#ifdef _WIN32
R"(  130  операция прервана (Ctrl-C); 149 - Ctrl-Break, 129 - окно консоли закрыто,
       141 - вывод закрыт, 143 - выход из системы или её завершение

Переменные окружения:
  KESTRO_DRIVES    диски для поиска программатора через ";", элемент N - диск N (без неё
                   диск N - \\.\PhysicalDriveN); sim=ПУТЬ - встроенный эмулятор
                   программатора, микросхема которого хранится в файле ПУТЬ, например
                   KESTRO_DRIVES=sim=C:\kestro\chip.bin
  NO_COLOR         вывод без цвета
  XDG_STATE_HOME   папка журнала операций: XDG_STATE_HOME\kestro\journal.jsonl
                   (по умолчанию %LOCALAPPDATA%\kestro\journal.jsonl)
)";
#else
R"(  130  операция прервана (Ctrl-C); 129 - SIGHUP, 141 - вывод закрыт, 143 - SIGTERM

Переменные окружения:
  KESTRO_DRIVES    диски для поиска программатора через ":", элемент N - диск N (как в окне
                   программы); sim=ПУТЬ - встроенный эмулятор программатора, микросхема
                   которого хранится в файле ПУТЬ, например KESTRO_DRIVES=sim=/tmp/chip.bin
  NO_COLOR         вывод без цвета
  XDG_STATE_HOME   папка журнала операций: $XDG_STATE_HOME/kestro/journal.jsonl
                   (по умолчанию ~/.local/state/kestro/journal.jsonl); окно программы
                   пишет в тот же журнал
)";
#endif

struct UsageError {
    std::string message;
};

struct Command {
    std::string name;
    int slot = 0;    // chip slot index 0..3
    int voltage = 0; // read voltage index: 0 = 2.7, 1 = 3.6
    int fill = 1;    // fill selector item: 0 = "0xFF", 1 = "0x00"
    FileFormat format = FileFormat::ByName; // how input files are read
    FileFormat outputFormat = FileFormat::ByName; // how images are written
    bool dryRun = false;                    // program: the first pass only, nothing programmed
    std::string device;                     // the programmer's disk, instead of a search
    bool all = false;                       // detect: every programmer, one a line
    bool json = false;                      // journal: the lines as they are
    std::string output;
    std::vector<std::string> files;
};

struct CommandInfo {
    const char* name;
    const char* options; // letters of the accepted options: s slot, v voltage, f fill, o output, m format, F output format, n dry run, d device, a all
    size_t files;        // positional file arguments
};

constexpr CommandInfo Commands[] = {
    {"detect", "da", 0},
    {"read", "svfodF", 0},
    {"verify", "svfmd", 1},
    {"program", "sfmnd", 1},
    {"convert", "fmF", 2},
    {"journal", "j", 0},
};

bool equalsNoCase(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

void setOption(Command& c, char letter, const std::string& name, const std::string& value)
{
    switch (letter) {
    case 's':
        if (value.size() != 1 || value[0] < '1' || value[0] > '4')
            throw UsageError{"недопустимый номер микросхемы \"" + value + "\": допустимы 1, 2, 3, 4"};
        c.slot = value[0] - '1';
        break;
    case 'v':
        if (value != "2.7" && value != "3.6")
            throw UsageError{"недопустимое напряжение чтения \"" + value + "\": допустимы 2.7 и 3.6"};
        c.voltage = value == "3.6" ? 1 : 0;
        break;
    case 'f':
        if (equalsNoCase(value, "0xFF"))
            c.fill = 0;
        else if (equalsNoCase(value, "0x00"))
            c.fill = 1;
        else
            throw UsageError{"недопустимое заполнение \"" + value + "\": допустимы 0x00 и 0xFF"};
        break;
    case 'm':
    case 'F': {
        FileFormat f;
        if (value == "ihex")
            f = FileFormat::IntelHex;
        else if (value == "srec")
            f = FileFormat::SRecord;
        else if (value == "raw")
            f = FileFormat::Raw;
        else
            throw UsageError{"недопустимый формат \"" + value + "\": допустимы ihex, srec и raw"};
        (letter == 'm' ? c.format : c.outputFormat) = f;
        break;
    }
    case 'd':
        if (value.empty())
            throw UsageError{"параметру " + name + " нужен путь к диску программатора"};
        c.device = value;
        break;
    case 'o':
        if (value.empty())
            throw UsageError{"параметру " + name + " нужно имя файла"};
        c.output = value;
        break;
    }
}

// The long options and their short letters; which command takes which is in Commands.
const option LongOptions[] = {
    {"slot", required_argument, nullptr, 's'},
    {"voltage", required_argument, nullptr, 'v'},
    {"fill", required_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'm'},
    {"output-format", required_argument, nullptr, 'F'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"device", required_argument, nullptr, 'd'},
    {"all", no_argument, nullptr, 'a'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

std::string optionName(int letter)
{
    for (const option* o = LongOptions; o->name; ++o)
        if (o->val == letter)
            return letter == 'o' ? "-o" : std::string("--") + o->name;
    return std::string(1, char(letter));
}

// The command line as getopt_long reads it: values attached or not (-oFILE, --slot=2, --slot 2),
// options before or after the files, "--" ending the options, "-" a file name. Only -o has a
// short form besides -h and -V; an option the command does not take is an error.
Command parse(const std::vector<std::string>& args, bool& help, bool& version)
{
    std::vector<std::string> words{"kestro-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Command c;
    const CommandInfo* info = nullptr;
    int first = 1;
    if (args.size() > 0 && !args[0].empty() && args[0][0] != '-') {
        c.name = args[0];
        for (const auto& ci : Commands)
            if (c.name == ci.name)
                info = &ci;
        if (!info)
            throw UsageError{"неизвестная команда \"" + c.name + "\""};
        first = 2;
    }
    const std::string prefix = c.name.empty() ? "" : c.name + ": ";
    optind = 0; // a fresh scan (GNU): the tool may be run more than once in one process
    opterr = 0;
    std::vector<char*> tail{argv[0]};
    tail.insert(tail.end(), argv.begin() + first, argv.end());
    const int argc = int(tail.size()) - 1;
    for (int opt; (opt = ::getopt_long(argc, tail.data(), ":o:hV", LongOptions, nullptr)) != -1;) {
        if (opt == '?') {
            const std::string word = tail[optind - 1];
            if (optopt && word.rfind("--", 0) == 0 && word.find('=') != std::string::npos)
                throw UsageError{prefix + "параметру " + optionName(optopt) + " значение не нужно"};
            std::string bad = optopt ? "-" + std::string(1, char(optopt)) : word;
            bad = bad.substr(0, bad.find('='));
            throw UsageError{prefix + "неизвестный параметр \"" + bad + "\""};
        }
        if (opt == ':') {
            // The BSD getopt_long of Windows' C runtimes says this of a value given to an option
            // that takes none as well.
            const std::string word = tail[optind - 1];
            if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos)
                throw UsageError{prefix + "параметру " + optionName(optopt) + " значение не нужно"};
            throw UsageError{prefix + "параметру " + optionName(optopt) + " нужно значение"};
        }
        if (opt == 'h') {
            help = true;
            return c;
        }
        if (opt == 'V') {
            version = true;
            return c;
        }
        if (!info || !std::strchr(info->options, opt))
            throw UsageError{prefix + "неизвестный параметр \"" + optionName(opt) + "\""};
        if (opt == 'n')
            c.dryRun = true;
        else if (opt == 'a')
            c.all = true;
        else if (opt == 'j')
            c.json = true;
        else
            setOption(c, char(opt), optionName(opt), optarg ? optarg : "");
    }
    // The files, in their order, which getopt_long has moved behind the options.
    for (int i = optind; i < argc; ++i)
        c.files.push_back(tail[i]);
    if (!info)
        throw UsageError{"не указана команда"};

    if (c.files.size() > info->files)
        throw UsageError{c.name + ": лишний аргумент \"" + c.files[info->files] + "\""};
    if (c.files.size() < info->files)
        throw UsageError{c.name + (info->files == 2 ? ": укажите входной и выходной файлы"
                                                    : ": укажите файл образа")};
    if (c.name == "read" && c.output.empty())
        throw UsageError{"read: укажите файл для сохранения образа: -o ФАЙЛ"};
    return c;
}

int exitStatus(Session::Outcome o, const CliHost& host)
{
    switch (o) {
    case Session::Outcome::Success: return ExitOk;
    case Session::Outcome::Problem: return ExitProblem;
    case Session::Outcome::Stopped: return host.stopStatus();
    case Session::Outcome::LinkFailed:
    case Session::Outcome::None: break;
    }
    return ExitNoProgrammer;
}

// An input's bytes and the format they are read in: --format first, then the file's name (the
// command line's rule); standard input ("-") without --format by its first bytes.
struct Input {
    std::string data;
    FileFormat format = FileFormat::Raw;
    bool byName = false; // the format came from the name
};

bool readInput(const Command& c, const std::string& file, Input& in, std::string& error)
{
    if (file == "-") {
        constexpr size_t Limit = size_t(64) << 20;
        char buf[65536];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || in.data.size() + size_t(n) > Limit) {
                error = "Ошибка чтения стандартного ввода: " +
                        std::string(n < 0 ? std::strerror(errno) : "больше 64 МиБ") + ".";
                return false;
            }
            in.data.append(buf, size_t(n));
        }
    } else {
        in.byName = c.format == FileFormat::ByName;
        in.format = in.byName ? toolFormatByName(file) : c.format;
        const FileReport r = ImageDocument::report(readImageFile(file, in.data, in.format != FileFormat::Raw));
        error = r.detail;
        return r.ok;
    }
    if (c.format != FileFormat::ByName) {
        in.format = c.format;
    } else {
        const auto* d = reinterpret_cast<const uint8_t*>(in.data.data());
        const size_t first = in.data.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
        in.format = !looksLikeRecordText(d, in.data.size()) ? FileFormat::Raw
                    : in.data[first] == ':'                 ? FileFormat::IntelHex
                                                            : FileFormat::SRecord;
    }
    return true;
}

// The image written to standard output in the format asked for (raw unless told).
bool writeToOutput(FileFormat format, const ImageBytes& image, std::ostream& out, std::string& error)
{
    const std::string bytes = ImageDocument::encode(image, format == FileFormat::ByName ? FileFormat::Raw : format);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    if (!out)
        error = "Ошибка записи в стандартный вывод.";
    return bool(out);
}

// The journal as a table, newest last (--json: its lines as they are).
int showJournal(const Command& c, std::ostream& out, std::ostream& err)
{
    const std::string path = Journal::defaultPath();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return ExitOk; // nothing recorded yet
        err << "kestro-cli: не удалось прочитать журнал " << path << ": " << std::strerror(errno) << std::endl;
        return ExitUsage;
    }
    if (!c.json) {
        char head[200];
        std::snprintf(head, sizeof head, "%-20s %-10s %-9s %-18s %2s %-12s %-11s %s\n", "ВРЕМЯ", "ПРОГРАММА",
                      "ОПЕРАЦИЯ", "УСТРОЙСТВО", "N", "SHA-256", "РЕЗУЛЬТАТ", "ФАЙЛ");
        out << head;
    }
    for (std::string line; std::getline(in, line);) {
        if (c.json) {
            out << line << '\n';
            continue;
        }
        JournalEntry e;
        if (!JournalEntry::fromJson(line, e))
            continue;
        char row[512];
        std::snprintf(row, sizeof row, "%-20s %-10s %-9s %-18s %2d %-12.12s %-11s %s\n", e.time.c_str(),
                      e.program.c_str(), e.operation.c_str(), e.device.c_str(), e.slot, e.sha256.c_str(),
                      e.result.c_str(), e.file.c_str());
        out << row;
    }
    out << std::flush;
    return ExitOk;
}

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

int convert(const Command& c, std::ostream& out, std::ostream& err)
{
    const std::string& source = c.files[0];
    const std::string& target = c.files[1];
    std::ostream& log = target == "-" ? err : out; // standard output may be the image itself
    PopulatedImage image; // filled just below: no zeroing first
    image->fill(Image::fillByte(c.fill));
    ImageDocument document(*image);
    log << ImageDocument::loadingLine(source) << std::endl;
    FileReport r;
    if (source == "-") {
        Input in;
        std::string error;
        if (!readInput(c, source, in, error)) {
            err << error << std::endl;
            return ExitUsage;
        }
        r = document.loadBytes(in.data, in.format);
    } else {
        // Parsed as it is read, straight into the image saved: it is of no use if the load fails.
        r = document.loadOnce(source, c.format == FileFormat::ByName ? toolFormatByName(source) : c.format);
    }
    if (!r.ok) {
        err << r.detail << std::endl;
        return ExitUsage;
    }
    log << ImageDocument::savingLine(target) << std::endl;
    std::string error;
    if (target == "-") {
        if (!writeToOutput(c.outputFormat, *image, out, error)) {
            err << error << std::endl;
            return ExitUsage;
        }
        return ExitOk;
    }
    if (!(r = document.create(target)).ok || !(r = document.commit(c.outputFormat)).ok) {
        err << r.detail << std::endl;
        return ExitUsage;
    }
    return ExitOk;
}

// The image for verify and program, filled and loaded as the window would. Refused, with the
// message in `error`: a file not read whole; a file that holds no byte for the chosen chip; record
// text (Intel HEX, S-record) about to be taken as raw bytes because of the file's name.
bool loadForChip(const Command& c, ImageBytes& image, std::string& error)
{
    const std::string& file = c.files[0];
    Input in;
    if (!readInput(c, file, in, error))
        return false;
    image.fill(Image::fillByte(c.fill));
    if (const FileReport r = ImageDocument(image).loadBytes(in.data, in.format); !r.ok) {
        error = r.detail;
        return false;
    }
    // What the file covers: loaded once more over the other fill byte, a byte the file holds
    // reads the same both times, one it leaves alone does not.
    auto other = std::make_unique<ImageBytes>();
    other->fill(Image::fillByte(1 - c.fill));
    loadImageData(in.data, *other, in.format);
    auto held = [&](uint32_t i) { return image[i] == (*other)[i]; };
    uint32_t lo = 0, hi = MSize;
    while (lo < MSize && !held(lo))
        ++lo;
    while (hi > lo && !held(hi - 1))
        --hi;
    const std::string refused = ": микросхема не затронута.";
    if (lo == hi) {
        error = "kestro-cli: файл \"" + file + "\" не содержит ни одного байта" + refused;
        return false;
    }
    if (in.byName && in.format == FileFormat::Raw && lo == 0 && looksLikeRecordText(image.data(), hi)) {
        error = "kestro-cli: файл \"" + file + "\" содержит текст Intel HEX или S-record, а по имени "
                "читается как двоичный образ" + refused +
                " Укажите --format ihex или --format srec, или --format raw, если это действительно "
                "двоичный образ.";
        return false;
    }
    const uint32_t base = Image::slotBase(c.slot);
    uint32_t i = std::max(base, lo);
    while (i < std::min(base + BlkSize, hi) && !held(i))
        ++i;
    if (i >= std::min(base + BlkSize, hi)) {
        error = "kestro-cli: файл \"" + file + "\" занимает адреса " + Session::hex5(lo) + "-" +
                Session::hex5(hi - 1) + " и не содержит ни одного байта микросхемы " +
                std::to_string(c.slot + 1) + " (адреса " + Session::hex5(base) + "-" +
                Session::hex5(base + BlkSize - 1) + ")" + refused;
        return false;
    }
    return true;
}

// program, or with --dry-run what it would do: its first pass, then a summary.
void programOrPreview(const Command& c, Session& session, Host& host)
{
    if (!c.dryRun) {
        session.ProgramCmd();
        return;
    }
    const Session::DryRun d = session.ProgramDryRun();
    if (!d.ran)
        return;
    auto say = [&](const std::string& line) { host.printTxt(line, LogColor::WindowText); };
    say("Будет записано байт: " + std::to_string(d.pendingBytes));
    say("Будет записано страниц: " + std::to_string(d.pendingPages));
    if (d.blockedBytes >= 16)
        say("Заблокировано байт: " + std::to_string(d.blockedBytes) +
            " (с 16 проход останавливается: остальные страницы не проверялись)");
    else
        say("Заблокировано байт: " + std::to_string(d.blockedBytes));
    say(std::string("Микросхема: ") + (d.chipBlank ? "чистая"
                                       : d.pendingBytes == 0 && d.blockedBytes == 0 ? "совпадает с образом"
                                                                                     : "частично запрограммирована"));
}

// detect --all: every drive whose mailbox answers, looked at read-only, one a line: its name and
// its configuration byte.
int listProgrammers(DriveCatalog& catalog, std::ostream& out)
{
    Mailbox link(catalog);
    int found = 0;
    for (int n = 1; n <= 7; ++n) {
        if (link.look(n) == -1)
            continue;
        char cfg[8];
        std::snprintf(cfg, sizeof cfg, "0x%02X", link.configByte());
        out << catalog.name(n) << " конфигурация " << cfg
            << ((link.configByte() & 0x0E) ? " (не поддерживается)" : "") << '\n';
        found += (link.configByte() & 0x0E) == 0;
    }
    out << std::flush;
    return found ? ExitOk : ExitNoProgrammer;
}

// detect, read, verify, program: start-up as the window does, then the operation.
int operate(const Command& c, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    // The file is read before the programmer is touched: an image that was not read whole, or
    // that cannot be what the operator means, is neither programmed nor verified against.
    std::unique_ptr<ImageBytes> loaded;
    if (c.name == "verify" || c.name == "program") {
        loaded = std::make_unique<ImageBytes>();
        std::string error;
        if (!loadForChip(c, *loaded, error)) {
            out << ImageDocument::loadingLine(c.files[0]) << std::endl;
            err << error << std::endl;
            return ExitUsage;
        }
    }

    // --device: that disk alone is drive 1, and it must still answer as a programmer.
    std::unique_ptr<SystemCatalog> system;
    DriveCatalog* catalog = opt.catalog;
    if (!catalog) {
        system = c.device.empty() ? std::make_unique<SystemCatalog>()
                                  : std::make_unique<SystemCatalog>(std::vector<std::string>{c.device});
        sim::attachSimDrives(*system);
        catalog = system.get();
    }
    if (c.all)
        return listProgrammers(*catalog, out);
    // read -o -: standard output is the image; the log goes to standard error.
    CliHost host(c.output == "-" ? err : out, opt, c.slot, c.voltage);
    Session session(host, *catalog);
    host.session = &session;
    // read: the file it saves to is made (and so checked) before the programmer is touched; the
    // chip's image goes into it after the read.
    ImageDocument saved(session.image->Buffer);
    if (c.name == "read" && c.output != "-") {
        if (const FileReport r = saved.create(c.output); !r.ok) {
            err << r.detail << std::endl;
            return ExitUsage;
        }
    }
    const Journal journal;
    session.journal = &journal;
    session.journalProgram = "kestro-cli";
    if (const std::string& named = c.files.empty() ? c.output : c.files[0]; !named.empty()) {
        // Through UTF-8 both ways: on Windows a narrow name would be taken in the ANSI code page.
        std::error_code ec;
        const auto full = std::filesystem::absolute(std::filesystem::path(std::u8string(named.begin(), named.end())), ec);
        const std::u8string fullName = full.u8string();
        session.journalFile = ec ? named : std::string(fullName.begin(), fullName.end());
    }
    StopSignals stopSignals;

    session.startUp(c.fill);
    if (session.Device == -1) {
        host.finish();
        return ExitNoProgrammer;
    }
    int status = ExitOk;
    if (StopSignals::requested()) {
        status = host.stopStatus();
    } else if (c.name != "detect") {
        if (loaded) {
            host.printTxt(ImageDocument::loadingLine(c.files[0]), LogColor::WindowText);
            session.image->Buffer = *loaded;
        }
        if (c.name == "read")
            session.ReadCmd();
        else if (c.name == "verify")
            session.VerifyCmd();
        else
            programOrPreview(c, session, host);
        status = exitStatus(session.lastOutcome, host);
    }
    if (c.name == "read" && status == ExitOk) {
        host.printTxt(ImageDocument::savingLine(c.output), LogColor::WindowText);
        host.finish();
        std::string error;
        if (c.output == "-" ? !writeToOutput(c.outputFormat, session.image->Buffer, out, error)
                            : !(error = saved.commit(c.outputFormat).detail).empty()) {
            err << error << std::endl;
            status = ExitUsage;
        }
    }
    session.closeDown(); // the supply off, as when the window closes
    host.finish();
    return status;
}

} // namespace

std::string ansiBits(uint8_t a, uint8_t b)
{
    std::string s = " \x1b[1m";
    for (int bit = 7; bit >= 0; --bit) {
        const bool ia = (a >> bit) & 1, ib = (b >> bit) & 1;
        const char d = ia ? '1' : '0';
        if (ia && !ib)
            s += std::string("\x1b[31m") + d + "\x1b[39m";
        else if (!ia && ib)
            s += std::string("\x1b[37;41m") + d + "\x1b[39;49m";
        else
            s += d;
    }
    return s + AnsiReset;
}

bool terminalWantsColor()
{
    const char* term = std::getenv("TERM");
    const char* noColor = std::getenv("NO_COLOR");
    return !(noColor && *noColor) && !(term && std::strcmp(term, "dumb") == 0) && console::takesAnsi(STDOUT_FILENO);
}

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CliOptions& options)
{
    Command c;
    bool help = false, version = false;
    try {
        c = parse(args, help, version);
    } catch (const UsageError& e) {
        err << "kestro-cli: " << e.message << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    if (help) {
        out << HelpText << std::flush;
        return ExitOk;
    }
    if (version) {
        out << "kestro-cli " << KESTRO_VERSION << std::endl;
        return ExitOk;
    }
    if (c.name == "convert")
        return convert(c, out, err);
    if (c.name == "journal")
        return showJournal(c, out, err);
    return operate(c, out, err, options);
}

int kestroCliMain(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    // During an operation a reader that went away is a Stop; the output still buffered at the
    // exit is dropped.
    StopSignals::ignoreLostReader();
    console::prepare();
    const std::vector<std::string> args = console::arguments(argc, argv);
    CliOptions options;
    options.color = &out == &std::cout && terminalWantsColor();
    if (&err == &std::cerr && console::takesAnsi(STDERR_FILENO))
        options.progress = &std::cerr;
    return runCli(args, out, err, options);
}

} // namespace kestro
