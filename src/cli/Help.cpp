// kestro-cli --help: the commands and options from their tables, the rest as text.
#include "cli/Commands.h"
#include "cli/Options.h"

namespace kestro {

namespace {

// Intro heads the help text, before the command list; Closing follows the option list.
const char* const Intro = R"(Использование: kestro-cli КОМАНДА [ПАРАМЕТРЫ]

Чтение, верификация и программирование микросхем программатором Kelva-2 из командной
строки. Строки журнала те же, что в окне программы, по одной в строке стандартного вывода.

)";

// Closing is made of adjacent raw string literals joined at compile time, with the pieces for each
// platform picked by _WIN32. Each piece's edges must join its neighbours' text, so the spaces and
// line breaks at the ends of a piece matter. Exit codes 5 to 11 and KESTRO_DATABASE and
// KESTRO_STATION appear only outside Windows.
const char* const Closing = R"(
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
R"(Ctrl-C, Ctrl-\, SIGTERM, SIGHUP, закрытый читатель вывода (например, "| head") и любой
другой сигнал, который завершил бы программу (кроме SIGKILL и ошибок самой программы),
действуют как кнопка "Стоп")"
#endif
R"(: проход заканчивается на следующей странице или несовпадающем байте, питание
микросхемы отключается, затем программа завершается (program --all: на всех
местах).

Журнал: каждая строка несёт в prev_sha256 SHA-256 строки перед ней (первая строка
файла - 64 нуля); journal --check находит строку, изменённую, удалённую или
вставленную вручную, по следующей за ней.

Коды завершения:
  0    операция выполнена (detect: программатор найден)
  1    операция обнаружила ошибку: несовпадения, запись невозможна, записаны не все байты,
       микросхема не чистая (--blank-only, blank-check)
  2    ошибка командной строки, файла или задания (образ изменился, серийные номера
       исчерпаны)
  3    программатор не найден или ошибка обмена с ним
  4    --require-journal: журнал не может принять строку операции (микросхема не
       затронута) или не принял её после операции
)"
#ifndef _WIN32
R"(  5    база данных цеха недоступна (а без неё работать нельзя)
  6    база данных отказала: неверный пароль, нет такой роли, нет прав
  7    в базе данных нет схемы или она другой версии (db init)
  8    строка подключения неверна или содержит пароль
  9    в базе данных нет такого задания или партии
  10   задание снято, партия заполнена, образ изменён, номера исчерпаны
  11   записи для базы данных (ЖУРНАЛ.outbox) не читаются, не пишутся или
       повреждены
)"
#endif
#ifdef _WIN32
R"(  130  операция прервана (Ctrl-C); 149 - Ctrl-Break, 129 - окно консоли закрыто,
       141 - вывод закрыт, 143 - выход из системы или её завершение

Переменные окружения:
  KESTRO_DRIVES    диски для поиска программатора через ";", элемент N - диск N (без неё
                   диск N - \\.\PhysicalDriveN); sim=ПУТЬ - встроенный эмулятор
                   программатора, микросхема которого хранится в файле ПУТЬ, например
                   KESTRO_DRIVES=sim=C:\kestro\chip.bin
  KESTRO_JOURNAL   файл журнала операций, если не указан --journal (общий журнал
                   рабочего места)
  NO_COLOR         вывод без цвета
  XDG_STATE_HOME   папка журнала операций: XDG_STATE_HOME\kestro\journal.jsonl
                   (по умолчанию %LOCALAPPDATA%\kestro\journal.jsonl)
)";
#else
R"(  130  операция прервана (Ctrl-C); 131 - Ctrl-\, 129 - SIGHUP, 141 - вывод закрыт,
       143 - SIGTERM, 128 + N - другой сигнал с номером N. Ctrl-Z во время операции
       приостанавливает программу только после отключения питания микросхемы

Переменные окружения:
  KESTRO_DRIVES    диски для поиска программатора через ":", элемент N - диск N (как в окне
                   программы; без неё - USB-диски машины, затем диски запущенного kestro-sim);
                   sim=ПУТЬ - встроенный эмулятор программатора, микросхема которого
                   хранится в файле ПУТЬ, например KESTRO_DRIVES=sim=/tmp/chip.bin
  KESTRO_JOURNAL   файл журнала операций, если не указан --journal (общий журнал
                   рабочего места)
  KESTRO_DATABASE  база данных цеха, если не указан --database (например
                   service=floor)
  KESTRO_STATION   имя рабочего места в записях базы данных (по умолчанию имя
                   компьютера)
  NO_COLOR         вывод без цвета
  XDG_STATE_HOME   папка журнала операций: $XDG_STATE_HOME/kestro/journal.jsonl
                   (по умолчанию ~/.local/state/kestro/journal.jsonl); окно программы
                   пишет в тот же журнал
)";
#endif

// With the two leading spaces, texts start at column 19; a label of 17 or more characters pushes
// its text onto the next line.
constexpr size_t LabelWidth = 17; // the labels' column; the text starts two columns later

// Counts UTF-8 characters by skipping continuation bytes (top bits 10). For example, "Параметр" is
// 16 bytes but 8 characters, which is what the padding needs for Cyrillic labels.
size_t characters(const char* utf8)
{
    size_t n = 0;
    for (const char* p = utf8; *p; ++p)
        n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

// "  LABEL" and the text beside it, on the label's line when the label leaves room (and `beside`
// allows it), its later lines under its first.
void entry(std::string& out, const char* label, const char* text, bool beside)
{
    out += "  ";
    out += label;
    const size_t width = characters(label);
    // With beside set and a label under 17 characters, spaces pad up to column 19; e.g. "--slot N"
    // (8 characters) gets 9 spaces. Otherwise the text starts on a new line indented 19 spaces.
    out += beside && width < LabelWidth ? std::string(LabelWidth - width, ' ') : "\n" + std::string(LabelWidth + 2, ' ');
    for (const char* p = text; *p; ++p) {
        out += *p;
        // Every line break inside a help text is followed by the same 19-space indent, so
        // multi-line texts stay in their column; a text ending in a newline would leave an
        // indented empty line before the final break.
        if (*p == '\n')
            out += std::string(LabelWidth + 2, ' ');
    }
    out += '\n';
}

} // namespace

std::string helpText()
{
    std::string text = Intro;
    text += "Команды:\n";
    // Commands keep their table's order, and each synopsis always gets a line of its own.
    for (const CommandSpec& c : Commands)
        entry(text, c.synopsis, c.help, false); // commands: the synopsis on a line of its own
    text += "\nПараметры:\n";
    // Options without a label are left out of the help.
    for (const OptionSpec& o : Options)
        if (o.label)
            entry(text, o.label, o.help, true);
    // Closing begins with its own line break, after the last option entry.
    return text + Closing;
}

} // namespace kestro
