// kestro-cli's commands: each with the options it takes, its help and its handler, in one table.
// A parsed command line is a Request; runCli finds the command's handler in Commands and calls it.
#pragma once
#include "cli/CommandLine.h"
#include "image/ImageFiles.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestro {

struct CommandSpec;

// The options of every command; which command takes which is said by its entry in Commands.
enum class OptionId : unsigned {
    Slot,
    Voltage,
    Fill,
    Output,
    Format,
    OutputFormat,
    DryRun,
    Device,
    All,
    Json,
    JournalPath,
    RequireJournal,
    Check,
    Summary,
    BlankOnly,
    Quiet,
    Job,
    Serial,
    Database,
    Lot,
    Quantity,
    Name,
    Lease,
    LeaseHours,
    Html,
    Help,
    Version,
};

// A set of options, one bit each.
using OptionSet = unsigned;
constexpr OptionSet optionBit(OptionId id) { return OptionSet(1) << unsigned(id); }
template <typename... Ids>
constexpr OptionSet options(Ids... ids) { return (OptionSet(0) | ... | optionBit(ids)); }

// The command line as parsed: the command and the values of its options.
struct Request {
    const CommandSpec* command = nullptr;
    int slot = 0;                                 // --slot: chip slot index 0..3
    int voltage = 0;                              // --voltage: read voltage index, 0 = 2.7, 1 = 3.6
    int fill = 1;                                 // --fill: fill selector item, 0 = "0xFF", 1 = "0x00"
    FileFormat format = FileFormat::ByName;       // --format: how input files are read
    FileFormat outputFormat = FileFormat::ByName; // --output-format: how images are written
    bool dryRun = false;                          // --dry-run: program's first pass only
    std::string device;                           // --device: the programmer's disk, instead of a search
    bool all = false;                             // --all: detect: every programmer, one a line;
                                                  // program: every programmer at once (a gang)
    bool json = false;                            // --json: the journal's lines as they are
    std::string journal;                          // --journal: the journal's file (a station's)
    // --require-journal: the journal must take the operation's line (checked before the chip is
    // touched, the operation failed when it was not written after). A job turns it on as well.
    bool requireJournal = false;
    bool check = false;                           // journal --check: the chain of its lines
    bool summary = false;                         // journal --summary: counts per image digest
    std::string output;                           // -o: the file read saves to
    bool blankOnly = false;                       // --blank-only: program only a blank chip
    bool quiet = false;                           // --quiet: no checksums on standard error
    std::string job;                              // --job: the job file whose settings are used
    std::string serial;                           // --serial ADDR:LEN:START[:STEP][:FORMAT], as given
    std::string database;                         // --database: the floor's database (libpq conninfo)
    std::string lot;                              // --lot: the lot of a released job
    int quantity = 0;                             // --quantity: chips in the lot (job release)
    std::string name;                             // --name: the released job's name (job release)
    int lease = -1;                               // --lease: serial numbers a station holds (-1: not given)
    int leaseHours = 0;                           // --lease-hours: how long they serve offline (0: not given)
    std::string html;                             // --html: floor's page instead of its tables ("-": standard output)
    OptionSet given = 0;                          // the options the command line gave
    std::vector<std::string> files;               // the files, in their order
};

// A command's handler: the whole command, its exit status (CliExit, or 128 + a signal).
using CommandHandler = int (*)(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);

int runDetect(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runRead(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runVerify(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runProgram(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runJournal(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runConvert(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runGang(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runBlankCheck(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runJob(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runDb(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);
int runFloor(const Request&, std::ostream& out, std::ostream& err, const CliOptions&);

struct CommandSpec {
    const char* name;
    OptionSet options;          // the options it takes besides --help and --version
    size_t files;               // how many file arguments it takes at least
    const char* missingFiles;   // the complaint when there are fewer
    bool needsOutput;           // -o is required
    const char* synopsis;       // its line in the help, after "  "
    const char* help;           // what it does, lines of the help under the synopsis
    CommandHandler run;
    size_t optionalFiles = 0;   // how many more it may take
};

// In the help's order.
inline constexpr CommandSpec Commands[] = {
    {"detect", options(OptionId::Device, OptionId::All), 0, nullptr, false,
     "detect [--all] [--device ПУТЬ]",
     "поиск программатора; --all: список всех найденных программаторов,\n"
     "по одному в строке (путь и байт конфигурации)",
     runDetect},
    {"read",
     options(OptionId::Slot, OptionId::Voltage, OptionId::Fill, OptionId::Output, OptionId::Device,
             OptionId::OutputFormat, OptionId::JournalPath, OptionId::RequireJournal),
     0, nullptr, true,
     "read [--slot N] [--voltage V] [--fill F] [--device ПУТЬ] [--output-format Ф]\n"
     "     [--journal ЖУРНАЛ] [--require-journal] -o ФАЙЛ",
     "чтение микросхемы в банк N заполненного образа; весь образ\n"
     "(0x60000 байт) сохраняется в ФАЙЛ ровно под этим именем",
     runRead},
    {"verify",
     options(OptionId::Slot, OptionId::Voltage, OptionId::Fill, OptionId::Format, OptionId::Device,
             OptionId::JournalPath, OptionId::RequireJournal, OptionId::Quiet, OptionId::Job, OptionId::Database,
             OptionId::Lot),
     1, "укажите файл образа", false,
     "verify [--slot N] [--voltage V] [--fill F] [--format Ф] [--device ПУТЬ]\n"
     "       [--journal ЖУРНАЛ] [--require-journal] [--quiet] ФАЙЛ\n"
     "  verify --job ЗАДАНИЕ [--device ПУТЬ] [--journal ЖУРНАЛ] [--quiet]",
     "загрузка ФАЙЛА в образ, сравнение микросхемы с банком N",
     runVerify},
    {"program",
     options(OptionId::Slot, OptionId::Fill, OptionId::Format, OptionId::DryRun, OptionId::Device, OptionId::All,
             OptionId::JournalPath, OptionId::RequireJournal, OptionId::Quiet, OptionId::Job, OptionId::BlankOnly,
             OptionId::Serial, OptionId::Database, OptionId::Lot),
     1, "укажите файл образа", false,
     "program [--slot N] [--fill F] [--format Ф] [--dry-run] [--device ПУТЬ | --all]\n"
     "        [--journal ЖУРНАЛ] [--require-journal] [--quiet] [--blank-only]\n"
     "        [--serial АДРЕС:ДЛИНА:НАЧАЛО[:ШАГ][:ФОРМАТ]] ФАЙЛ\n"
     "  program --job ЗАДАНИЕ [--dry-run] [--device ПУТЬ | --all] [--journal ЖУРНАЛ]\n"
     "        [--quiet]\n"
     "  program --job db:ИМЯ [--lot ПАРТИЯ] [--database СТРОКА] [--device ПУТЬ | --all]",
     "загрузка ФАЙЛА в образ, программирование микросхемы из банка N;\n"
     "--all: все найденные программаторы одновременно (групповое\n"
     "программирование), строки каждого с префиксом [место], в конце\n"
     "таблица: место, устройство, серийный номер, итог, время. Код\n"
     "завершения 0, только если все места выполнены",
     runProgram},
    {"blank-check",
     options(OptionId::Slot, OptionId::Fill, OptionId::Format, OptionId::Device, OptionId::JournalPath,
             OptionId::Quiet),
     0, nullptr, false,
     "blank-check [--slot N] [--fill F] [--format Ф] [--device ПУТЬ] [--journal ЖУРНАЛ]\n"
     "            [--quiet] [ФАЙЛ]",
     "проверка микросхемы без записи: чистая (все байты 0x00) или нет (первый\n"
     "непустой байт и их число); с ФАЙЛОМ также: совпадает с банком N,\n"
     "частично запрограммирована или запись невозможна. Код завершения 0\n"
     "только для чистой микросхемы, иначе 1",
     runBlankCheck, 1},
    {"job",
     options(OptionId::Output, OptionId::Slot, OptionId::Voltage, OptionId::Fill, OptionId::Format,
             OptionId::BlankOnly, OptionId::Serial, OptionId::Quiet, OptionId::Database, OptionId::Lot,
             OptionId::Quantity, OptionId::Name, OptionId::Lease, OptionId::LeaseHours),
     2, "укажите: job create -o ЗАДАНИЕ [ПАРАМЕТРЫ] ФАЙЛ или job status ЗАДАНИЕ", false,
     "job create -o ЗАДАНИЕ [--slot N] [--voltage V] [--fill F] [--format Ф] [--quiet]\n"
     "        [--blank-only] [--serial АДРЕС:ДЛИНА:НАЧАЛО[:ШАГ][:ФОРМАТ]] ФАЙЛ\n"
     "  job status ЗАДАНИЕ\n"
     "  job release ФАЙЛ.kjob [--name ИМЯ] [--lot ПАРТИЯ --quantity N] [--lease N]\n"
     "        [--lease-hours Ч] [--database СТРОКА]\n"
     "  job retire ИМЯ [--database СТРОКА]",
     "задание для участка: файл JSON с путём к образу, SHA-256 банка N и\n"
     "всеми настройками; program --job и verify --job берут только их и\n"
     "отказываются от образа, изменившегося после создания задания; с\n"
     "заданием --require-journal действует всегда. С --serial рядом\n"
     "создаётся счётчик ЗАДАНИЕ.serial (уже имеющийся сохраняется).\n"
     "job status: следующий номер, возвращённые номера и взятые номера\n"
     "без итога (код завершения 1, если такие есть); job release - задание\n"
     "в базе данных цеха (с образом и партией), job retire - снятие задания",
     runJob},
    {"db", options(OptionId::Database), 1, "укажите: db init", false,
     "db init [--database СТРОКА]",
     "создание или обновление схемы базы данных цеха (ролей и таблиц)",
     runDb},
    {"floor", options(OptionId::Database, OptionId::Html), 0, nullptr, false,
     "floor [--html ФАЙЛ] [--database СТРОКА]",
     "для мастера: выход годных по заданиям, партиям и рабочим местам,\n"
     "состояние рабочих мест (на связи, последний итог, записи, ждущие\n"
     "отправки, взятые и запасные серийные номера) и серийные номера,\n"
     "взятые и не учтённые, из базы данных цеха; --html: всё это одной\n"
     "страницей HTML с диаграммами",
     runFloor},
    {"journal", options(OptionId::Json, OptionId::JournalPath, OptionId::Check, OptionId::Summary), 0, nullptr, false,
     "journal [--json | --check | --summary] [--journal ЖУРНАЛ | ЖУРНАЛ]",
     "журнал операций: что, когда (время местное), кем, с каким образом\n"
     "(SHA-256 банка) и с каким итогом делалось с микросхемами;\n"
     "--json: строки журнала как есть; --check: проверка цепочки строк\n"
     "(prev_sha256), код 1 и номер первой строки, где она нарушена\n"
     "(строка изменена, удалена или вставлена); --summary: по каждому\n"
     "образу (SHA-256) число запрограммированных, ошибок, заблокированных\n"
     "и не чистых микросхем",
     runJournal, 1},
    {"convert", options(OptionId::Fill, OptionId::Format, OptionId::OutputFormat, OptionId::Quiet), 2,
     "укажите входной и выходной файлы", false,
     "convert [--fill F] [--format Ф] [--output-format Ф] [--quiet] ВХОД ВЫХОД",
     "загрузка файла ВХОД в образ, сохранение образа (0x60000 байт) в ВЫХОД",
     runConvert},
};

// A mistake on the command line: the message after "kestro-cli: ".
struct UsageError {
    std::string message;
};

// What the command line asks for. Throws UsageError; --help and --version are answered by the
// flags, with the request as far as it was read.
Request parseCommandLine(const std::vector<std::string>& args, bool& help, bool& version);

// The whole help text (--help).
std::string helpText();

} // namespace kestro
