// The command line as getopt_long reads it, and what each option sets.
#include "cli/Options.h"

#include <algorithm>
#include <cstring>
#include <getopt.h>

namespace kestro {

namespace {

// ASCII letters in either case.
bool equalsNoCase(const std::string& a, const char* b)
{
    // Only A-Z are lowered; other bytes, UTF-8 included, are compared as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // The length is compared first, so std::equal never reads past the end of b.
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [&](char x, char y) { return lower(x) == lower(y); });
}

void setSlot(Request& r, const std::string&, const std::string& value)
{
    // Exactly one digit from 1 to 4. "2" gives slot 1, while "02" and "5" are refused.
    if (value.size() != 1 || value[0] < '1' || value[0] > '4')
        throw UsageError{"недопустимый номер микросхемы \"" + value + "\": допустимы 1, 2, 3, 4"};
    r.slot = value[0] - '1';
}

void setVoltage(Request& r, const std::string&, const std::string& value)
{
    if (value != "2.7" && value != "3.6")
        throw UsageError{"недопустимое напряжение чтения \"" + value + "\": допустимы 2.7 и 3.6"};
    // Stored as an index: 0 for 2.7, 1 for 3.6.
    r.voltage = value == "3.6" ? 1 : 0;
}

void setFill(Request& r, const std::string&, const std::string& value)
{
    // Case is ignored, so "0xff" and "0XFF" pass. 0xFF selects 0 and 0x00 selects 1, the same
    // values a job file maps to.
    if (equalsNoCase(value, "0xFF"))
        r.fill = 0;
    else if (equalsNoCase(value, "0x00"))
        r.fill = 1;
    else
        throw UsageError{"недопустимое заполнение \"" + value + "\": допустимы 0x00 и 0xFF"};
}

// Case-sensitive, unlike the fill. Shared by --format and --output-format.
FileFormat formatNamed(const std::string& value)
{
    if (value == "ihex")
        return FileFormat::IntelHex;
    if (value == "srec")
        return FileFormat::SRecord;
    if (value == "raw")
        return FileFormat::Raw;
    throw UsageError{"недопустимый формат \"" + value + "\": допустимы ihex, srec и raw"};
}

void setFormat(Request& r, const std::string&, const std::string& value) { r.format = formatNamed(value); }
void setOutputFormat(Request& r, const std::string&, const std::string& value) { r.outputFormat = formatNamed(value); }

void setDevice(Request& r, const std::string& given, const std::string& value)
{
    // An empty value comes from forms such as "--device=" or "--device ''".
    if (value.empty())
        throw UsageError{"параметру " + given + " нужен путь к диску программатора"};
    r.device = value;
}

void setOutput(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно имя файла"};
    r.output = value;
}

void setDryRun(Request& r, const std::string&, const std::string&) { r.dryRun = true; }
void setBlankOnly(Request& r, const std::string&, const std::string&) { r.blankOnly = true; }
void setQuiet(Request& r, const std::string&, const std::string&) { r.quiet = true; }

void setJob(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно имя файла задания"};
    // Setting the job also turns on requireJournal, so a job always runs with the journal
    // required.
    r.job = value;
    r.requireJournal = true;
}

void setSerial(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно значение АДРЕС:ДЛИНА:НАЧАЛО[:ШАГ][:ФОРМАТ]"};
    r.serial = value; // checked with the rest of the serial settings (cli/Serial.h)
}
void setDatabase(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужна строка подключения к базе данных"};
    r.database = value; // checked when the database is opened: it must name no password
}

void setLot(Request& r, const std::string& given, const std::string& value)
{
    // The limit counts bytes, so a name in UTF-8 may hold fewer than 64 characters.
    if (value.empty() || value.size() > 64)
        throw UsageError{"параметру " + given + " нужно имя партии (до 64 байт)"};
    r.lot = value;
}

// A whole number from `least` to `most`, written in decimal digits only.
int countValue(const std::string& given, const std::string& value, int least, int most)
{
    // At most nine digits keep std::stoi within int, so it cannot throw out_of_range. Digits only
    // refuses the signs and leading blanks stoi would take. Example: "0100" passes as 100; "+5"
    // and " 5" are refused.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(value) < least || std::stoi(value) > most)
        throw UsageError{"недопустимое значение " + given + " \"" + value + "\": допустимо целое от " +
                         std::to_string(least) + " до " + std::to_string(most)};
    return std::stoi(value);
}

void setQuantity(Request& r, const std::string& given, const std::string& value)
{
    // A batch quantity from 1 to 100,000,000.
    r.quantity = countValue(given, value, 1, 100000000);
}

void setName(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно имя задания"};
    r.name = value;
}

void setLease(Request& r, const std::string& given, const std::string& value)
{
    // 0 is allowed and is the documented default of keeping no numbers in reserve.
    r.lease = countValue(given, value, 0, 100000);
}

void setLeaseHours(Request& r, const std::string& given, const std::string& value)
{
    // From 1 to 24 × 31 = 744 hours.
    r.leaseHours = countValue(given, value, 1, 24 * 31);
}

void setHtml(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно имя файла страницы"};
    r.html = value;
}

void setAll(Request& r, const std::string&, const std::string&) { r.all = true; }
void setJson(Request& r, const std::string&, const std::string&) { r.json = true; }
void setRequireJournal(Request& r, const std::string&, const std::string&) { r.requireJournal = true; }
void setCheck(Request& r, const std::string&, const std::string&) { r.check = true; }
void setSummary(Request& r, const std::string&, const std::string&) { r.summary = true; }

void setJournal(Request& r, const std::string& given, const std::string& value)
{
    if (value.empty())
        throw UsageError{"параметру " + given + " нужно имя файла журнала"};
    r.journal = value;
}

} // namespace

// Each entry gives the option's id, long name, whether it takes a value, the key getopt_long
// returns for it, its usage and help text, and its setter. Only o, h and V of these keys are also
// in the short-option string. --all, --json, --check and --summary carry no usage or help text.
// Help and Version have no setter, since parseCommandLine returns before calling one for them.
const OptionSpec OptionTable[] = {
    {OptionId::Slot, "slot", true, 's', "--slot N", "номер микросхемы (банк образа): 1, 2, 3 или 4; по умолчанию 1", setSlot},
    {OptionId::Voltage, "voltage", true, 'v', "--voltage V", "напряжение чтения: 2.7 или 3.6; по умолчанию 2.7",
     setVoltage},
    {OptionId::Fill, "fill", true, 'f', "--fill F",
     "заполнение образа данными перед чтением или загрузкой: 0x00 или 0xFF;\n"
     "по умолчанию 0x00",
     setFill},
    {OptionId::Format, "format", true, 'm', "--format Ф",
     "формат входного файла: ihex (Intel HEX), srec (Motorola S-record) или\n"
     "raw (двоичный образ); по умолчанию по имени файла: .hex, .ihex, .hexout -\n"
     "Intel HEX; .srec, .s19, .s28, .s37, .mot - S-record; остальные - двоичный\n"
     "образ. Стандартный ввод (\"-\") без --format - по его содержимому",
     setFormat},
    {OptionId::OutputFormat, "output-format", true, 'F', "--output-format Ф",
     "формат записываемого образа (read -o, convert): ihex (записи по 32 байта и\n"
     "записи типа 04), srec (S0, S3, S7) или raw (0x60000 байт); по умолчанию\n"
     "по имени файла, для стандартного вывода (\"-\") - raw",
     setOutputFormat},
    {OptionId::DryRun, "dry-run", false, 'n', "--dry-run",
     "program: только первый проход цикла программирования (чтение и\n"
     "сравнение при включённом питании), без единой команды записи; итог:\n"
     "сколько байт и страниц будет записано, сколько байт заблокировано\n"
     "(в микросхеме 1 там, где в образе 0), состояние микросхемы. Код\n"
     "завершения 0, если запись возможна, 1, если мешают заблокированные байты",
     setDryRun},
    {OptionId::Device, "device", true, 'd', "--device ПУТЬ",
#ifdef _WIN32
     "диск программатора (например \\\\.\\PhysicalDrive1, или sim=ФАЙЛ) вместо\n"
     "поиска; он должен ответить как программатор",
#else
     "диск программатора (например /dev/sdb, /dev/loop8 от kestro-sim,\n"
     "или sim=ФАЙЛ) вместо поиска; он должен ответить как программатор.\n"
     "Несколько kestro-cli с разными --device работают одновременно; диск,\n"
     "занятый другой программой, не отвечает. Если диск не взят, вторая\n"
     "строка в стандартном потоке ошибок говорит почему: устройства нет,\n"
     "нет прав, устройство занято другой программой, не отвечает как\n"
     "программатор",
#endif
     setDevice},
    {OptionId::BlankOnly, "blank-only", false, 'b', "--blank-only",
     "program: только чистая микросхема (все байты 0x00). Иначе до первой\n"
     "команды записи отказ (код завершения 1) с адресом первого непустого\n"
     "байта и их числом, а для микросхемы, уже равной образу, - \"Микросхема\n"
     "уже запрограммирована этим образом\"",
     setBlankOnly},
    {OptionId::Serial, "serial", true, 'N', "--serial С",
     "program: серийный номер в каждую микросхему, С = АДРЕС:ДЛИНА:НАЧАЛО[:ШАГ]\n"
     "[:ФОРМАТ]: АДРЕС в микросхеме (шестнадцатеричный, 0-17FFF), ДЛИНА в\n"
     "байтах, первый номер НАЧАЛО и ШАГ (по умолчанию 1) десятичные; ФОРМАТ:\n"
     "le (двоичный, младший байт первым; по умолчанию), be (старший первым),\n"
     "bcd (две цифры в байте), dec (цифры ASCII), hex (шестнадцатеричные\n"
     "цифры ASCII). Байты номера в образе должны быть пустыми (0x00). Следующий\n"
     "номер хранится в файле ЗАДАНИЕ.serial (без задания - ФАЙЛ.serial) и\n"
     "берётся под блокировкой (ожидание не дольше 10 с): параллельные участки\n"
     "не повторяют номеров; номер микросхемы, в которую ничего не записано,\n"
     "возвращается. Последний номер диапазона выдаётся один раз; НАЧАЛО 0 в\n"
     "le, be и bcd (одни байты 0x00) не допускается",
     setSerial},
    {OptionId::Job, "job", true, 'k', "--job ЗАДАНИЕ",
     "program, verify: образ и все настройки из файла задания (job create);\n"
     "--slot, --voltage, --fill, --format, --blank-only, --serial и ФАЙЛ с ним\n"
     "не указываются. Образ, банк которого изменился после создания задания,\n"
     "не используется (код завершения 2). С заданием --require-journal\n"
     "действует всегда",
     setJob},
    {OptionId::Quiet, "quiet", false, 'q', "--quiet",
     "program, verify, convert, blank-check: без контрольных сумм в\n"
     "стандартном потоке ошибок. Без него после загрузки выводятся SHA-256,\n"
     "CRC-32 и 16-битная сумма байт банка N и SHA-256 самого файла",
     setQuiet},
    {OptionId::Output, "output", true, 'o', "-o ФАЙЛ",
     "файл, в который read сохраняет образ (job create - задание)", setOutput},
    {OptionId::JournalPath, "journal", true, 'J', "--journal ЖУРНАЛ",
     "файл журнала операций, например общий журнал рабочего места, в который\n"
     "пишут все его операторы (без параметра - KESTRO_JOURNAL, без неё -\n"
     "журнал пользователя). Новый журнал в папке с правом записи для группы\n"
     "создаётся с правами 0660 (папка с setgid даёт ему свою группу); строка\n"
     "дописывается целиком под блокировкой файла",
     setJournal},
    {OptionId::RequireJournal, "require-journal", false, 'R', "--require-journal",
     "операция без записи в журнал не выполняется: до обращения к микросхеме\n"
     "проверяется, что журнал открывается для записи, блокируется и на диске\n"
     "есть место, иначе код завершения 4 и причина; строка, не записанная\n"
     "после операции, - тоже код 4. Без параметра журнал, который не\n"
     "записан, - только красная строка, операция идёт дальше",
     setRequireJournal},
    {OptionId::Database, "database", true, 'D', "--database СТРОКА",
     "база данных цеха (PostgreSQL): строка подключения libpq (host=... dbname=...\n"
     "user=...), URI postgresql://... или service=ИМЯ; без параметра -\n"
     "KESTRO_DATABASE. Пароль в строке не указывается: он берётся из файла\n"
     "паролей (~/.pgpass или PGPASSFILE)",
     setDatabase},
    {OptionId::Lot, "lot", true, 'L', "--lot ПАРТИЯ",
     "партия задания из базы данных: job release создаёт её (с --quantity),\n"
     "program --job db:ИМЯ программирует в неё, пока она не заполнена",
     setLot},
    {OptionId::Quantity, "quantity", true, 'Q', "--quantity N", "job release: число микросхем в партии", setQuantity},
    {OptionId::Name, "name", true, 'A', "--name ИМЯ",
     "job release: имя задания в базе данных (по умолчанию имя файла без .kjob)", setName},
    {OptionId::Lease, "lease", true, 'E', "--lease N",
     "job release: сколько серийных номеров участок держит про запас для\n"
     "работы без базы данных (по умолчанию 0: без базы не программирует)",
     setLease},
    {OptionId::LeaseHours, "lease-hours", true, 'H', "--lease-hours Ч",
     "job release: сколько часов запас номеров служит без базы данных\n"
     "(по умолчанию 8)",
     setLeaseHours},
    {OptionId::Html, "html", true, 'W', "--html ФАЙЛ",
     "floor: страница HTML вместо таблиц (\"-\" - стандартный вывод): выход\n"
     "годных по партиям и рабочим местам диаграммами, затем все таблицы;\n"
     "страница ничего не загружает извне и не выполняет сценариев",
     setHtml},
    {OptionId::All, "all", false, 'a', nullptr, nullptr, setAll},
    {OptionId::Json, "json", false, 'j', nullptr, nullptr, setJson},
    {OptionId::Check, "check", false, 'c', nullptr, nullptr, setCheck},
    {OptionId::Summary, "summary", false, 'S', nullptr, nullptr, setSummary},
    {OptionId::Help, "help", false, 'h', "-h, --help", "эта справка", nullptr},
    {OptionId::Version, "version", false, 'V', "-V, --version", "версия программы", nullptr},
};
const std::span<const OptionSpec> Options(OptionTable);

namespace {

// Linear search by key. It returns nullptr for a key no option has, such as getopt_long's '?' or
// ':'.
const OptionSpec* optionByKey(int key)
{
    for (const OptionSpec& o : Options)
        if (o.key == key)
            return &o;
    return nullptr;
}

// The option as messages name it: "-o", or "--" and its long name.
std::string optionName(int key)
{
    const OptionSpec* o = optionByKey(key);
    if (!o)
        return std::string(1, char(key));
    // -o is named by its short form, every other option as "--" and its long name.
    return o->id == OptionId::Output ? "-o" : std::string("--") + o->name;
}

} // namespace

// Values attached or not (-oFILE, --slot=2, --slot 2), options before or after the files, "--"
// ending the options, "-" a file name. Only -o has a short form besides -h and -V; an option the
// command does not take is an error.
Request parseCommandLine(const std::vector<std::string>& args, bool& help, bool& version)
{
    // getopt_long's table, in the order the options were first known (abbreviations resolve the
    // same whatever the order, but keep it).
    static const OptionId LongOrder[] = {OptionId::Slot,   OptionId::Voltage,      OptionId::Fill,
                                         OptionId::Output, OptionId::Format,       OptionId::OutputFormat,
                                         OptionId::DryRun, OptionId::Device,       OptionId::All,
                                         OptionId::Json,   OptionId::Help,         OptionId::Version,
                                         OptionId::JournalPath, OptionId::RequireJournal, OptionId::Check,
                                         OptionId::Summary, OptionId::BlankOnly, OptionId::Quiet,
                                         OptionId::Job,    OptionId::Serial, OptionId::Database,
                                         OptionId::Lot,    OptionId::Quantity, OptionId::Name,
                                         OptionId::Lease,  OptionId::LeaseHours, OptionId::Html};
    // Only ids listed in LongOrder get a long form, so a new option must be added there as well as
    // to OptionTable.
    std::vector<option> longOptions;
    for (OptionId id : LongOrder)
        for (const OptionSpec& o : Options)
            if (o.id == id)
                longOptions.push_back({o.name, o.takesValue ? required_argument : no_argument, nullptr, o.key});
    // getopt_long needs the all-zero entry to find the end of the table.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long expects a program name in argv[0]. `argv` points into the strings of `words`,
    // which must stay alive and unchanged until parsing is done.
    std::vector<std::string> words{"kestro-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    Request r;
    int first = 1;
    std::string name;
    // A first argument that does not start with '-' is the command. Otherwise the command stays
    // unset, and that is an error after the scan unless help or version comes first.
    if (args.size() > 0 && !args[0].empty() && args[0][0] != '-') {
        name = args[0];
        for (const CommandSpec& cmd : Commands)
            if (name == cmd.name)
                r.command = &cmd;
        if (!r.command)
            throw UsageError{"неизвестная команда \"" + name + "\""};
        // Skips the program name and the command, so getopt_long sees only options and files.
        first = 2;
    }
    const std::string prefix = name.empty() ? "" : name + ": ";
    // GNU getopt treats optind 0 as a request to reset all of its internal state, not just the
    // position.
    optind = 0; // a fresh scan (GNU): the tool may be run more than once in one process
    // getopt's own messages are silenced; every error comes out as a UsageError.
    opterr = 0;
    std::vector<char*> tail{argv[0]};
    tail.insert(tail.end(), argv.begin() + first, argv.end());
    // The trailing nullptr is kept in `tail` but not counted in argc.
    const int argc = int(tail.size()) - 1;
    // The leading ':' makes a missing value return ':' instead of '?'.
    for (int key; (key = ::getopt_long(argc, tail.data(), ":o:hV", longOptions.data(), nullptr)) != -1;) {
        // '?' means an unknown option or, with GNU, a value given as "--flag=..." to an option
        // that takes none; the latter has optopt set to the option's key.
        if (key == '?') {
            const std::string word = tail[optind - 1];
            // Example: "--dry-run=1" sets optopt, starts with "--" and holds '=', so the message
            // says the option takes no value.
            if (optopt && word.rfind("--", 0) == 0 && word.find('=') != std::string::npos)
                throw UsageError{prefix + "параметру " + optionName(optopt) + " значение не нужно"};
            // Otherwise the offending word is shown without any value. "--bogus=3" is shown as
            // "--bogus", and an unknown short option comes from optopt as "-x".
            std::string bad = optopt ? std::string{'-', char(optopt)} : word;
            bad = bad.substr(0, bad.find('='));
            throw UsageError{prefix + "неизвестный параметр \"" + bad + "\""};
        }
        if (key == ':') {
            // The BSD getopt_long of Windows' C runtimes says this of a value given to an option
            // that takes none as well.
            const std::string word = tail[optind - 1];
            if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos)
                throw UsageError{prefix + "параметру " + optionName(optopt) + " значение не нужно"};
            throw UsageError{prefix + "параметру " + optionName(optopt) + " нужно значение"};
        }
        const OptionSpec* o = optionByKey(key);
        // Help and version return at once, skipping the rest of the words and every file check
        // below.
        if (o && o->id == OptionId::Help) {
            help = true;
            return r;
        }
        if (o && o->id == OptionId::Version) {
            version = true;
            return r;
        }
        // An option the command does not take is reported the same way as one that does not exist.
        if (!o || !r.command || !(r.command->options & optionBit(o->id)))
            throw UsageError{prefix + "неизвестный параметр \"" + optionName(key) + "\""};
        // optarg is null for options without a value, and the setter then gets "".
        o->set(r, optionName(key), optarg ? optarg : "");
        // `given` records which options appeared, for the --job conflict check below.
        r.given |= optionBit(o->id);
    }
    // The files, in their order, which getopt_long has moved behind the options.
    for (int i = optind; i < argc; ++i)
        r.files.push_back(tail[i]);
    // Reached only when no command word was given and neither help nor version was asked for.
    if (!r.command)
        throw UsageError{"не указана команда"};

    const CommandSpec& c = *r.command;
    // A job says everything its image file and settings would: they are not given beside it.
    const size_t files = r.job.empty() ? c.files : 0;
    if (!r.job.empty()) {
        for (OptionId id : {OptionId::Slot, OptionId::Voltage, OptionId::Fill, OptionId::Format, OptionId::BlankOnly,
                            OptionId::Serial})
            if (r.given & optionBit(id))
                for (const OptionSpec& o : Options)
                    if (o.id == id)
                        throw UsageError{name + ": параметр --" + o.name +
                                         " не указывается вместе с --job: его значение берётся из задания"};
        if (!r.files.empty())
            throw UsageError{name + ": файл образа \"" + r.files[0] +
                             "\" не указывается вместе с --job: образ берётся из задания"};
    }
    // Example: a command with files 1 and optionalFiles 1, given three files, fails naming the
    // third.
    const size_t most = r.job.empty() ? c.files + c.optionalFiles : 0;
    if (r.files.size() > most)
        throw UsageError{name + ": лишний аргумент \"" + r.files[most] + "\""};
    if (r.files.size() < files)
        throw UsageError{name + ": " + c.missingFiles};
    // Checked after the file counts, so a missing file is reported before a missing -o.
    if (c.needsOutput && r.output.empty())
        throw UsageError{name + ": укажите файл для сохранения образа: -o ФАЙЛ"};
    if (r.all && !r.device.empty())
        throw UsageError{name + ": --all и --device не указываются вместе"};
    // The three are exclusive ways of showing the journal; more than one of them is a usage error.
    if (int(r.json) + int(r.check) + int(r.summary) > 1)
        throw UsageError{name + ": укажите только одно из --json, --check, --summary"};
    // For the journal command, a file argument and --journal both name the journal, so giving both
    // is refused.
    if (c.run == runJournal && !r.files.empty() && !r.journal.empty())
        throw UsageError{name + ": журнал указан дважды: --journal и \"" + r.files[0] + "\""};
    return r;
}

} // namespace kestro
