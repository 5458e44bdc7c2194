/*
 * Converts a Job to and from its small JSON file, and copies it into a Request. toJson writes the
 * fields in a fixed order: the slot as 1-4, voltage and fill as their text, and no "format" when
 * it is ByName or "serial" when it is empty. read takes back only that shape. It refuses any
 * unknown key, checks every value, and joins a relative image name to the job file's folder.
 * applyTo then replaces the request's settings and file list with the job's and turns on the
 * journal requirement.
 */
#include "cli/Job.h"

#include "cli/Serial.h"
#include "cli/SmallFiles.h"

#include <nlohmann/json.hpp>

#include <set>

namespace kestro {

namespace {

using json = nlohmann::ordered_json;

// Text of the job's "format" field. ByName gives nullptr, so toJson leaves the field out, and
// read, finding no field, keeps the default ByName.
const char* formatText(FileFormat f)
{
    switch (f) {
    case FileFormat::IntelHex: return "ihex";
    case FileFormat::SRecord: return "srec";
    case FileFormat::Raw: return "raw";
    case FileFormat::ByName: break;
    }
    return nullptr;
}

#ifdef _WIN32
constexpr const char* Separators = "/\\";
// Absolute means a drive letter followed by a colon, or a leading slash or backslash. Any other
// name is joined to the job's folder by read.
bool absolutePath(const std::string& p)
{
    return (p.size() > 1 && p[1] == ':') || (!p.empty() && (p[0] == '/' || p[0] == '\\'));
}
#else
constexpr const char* Separators = "/";
bool absolutePath(const std::string& p) { return !p.empty() && p[0] == '/'; }
#endif

// A field of the wrong kind or value: the message's reason.
struct BadField {
    std::string reason;
};

} // namespace

std::string Job::toJson() const
{
    json j = json::object();
    j["kestro_job"] = JobFormatVersion;
    j["image"] = image;
    if (const char* f = formatText(format))
        j["format"] = f;
    // The slot is held as 0..3 and written as 1..4, as the command line numbers slots: slot 0 is
    // written 1, and read subtracts the 1 again.
    j["slot"] = slot + 1;
    j["sha256"] = sha256;
    j["voltage"] = voltage ? "3.6" : "2.7";
    // A fill of 0 stands for 0xFF and any other value for 0x00. read maps the text back the same
    // way.
    j["fill"] = fill == 0 ? "0xFF" : "0x00";
    j["blank_only"] = blankOnly;
    if (!serial.empty())
        j["serial"] = serial;
    // Two-space indent, with non-ASCII kept as UTF-8 rather than escaped. Invalid UTF-8 in a
    // string, such as an image name, is replaced instead of making dump throw.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool Job::read(const std::string& path, Job& out, std::string& error)
{
    const std::string where = "kestro-cli: задание " + path + ": ";
    std::string text, why;
    // readSmallFile caps the read at JobFileLimit. A missing file gets its own message; any other
    // failure reports its reason from `why`.
    switch (readSmallFile(path, JobFileLimit, text, why)) {
    case SmallRead::Missing: error = where + "нет такого файла"; return false;
    case SmallRead::Failed: error = where + why; return false;
    case SmallRead::Ok: break;
    }
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte is the parser's byte position of the fault, so the operator can find it in the
        // file.
        error = where + "не JSON (байт " + std::to_string(e.byte) + ")";
        return false;
    } catch (const json::exception&) {
        // A number too large for any of JSON's kinds (out_of_range).
        error = where + "не JSON (число вне допустимого диапазона)";
        return false;
    }
    try {
        if (!j.is_object())
            throw BadField{"не объект JSON"};
        // Any key outside this set fails the whole job, so a misspelt field is reported rather
        // than ignored.
        static const std::set<std::string> Known{"kestro_job", "image", "format", "slot", "sha256",
                                                 "voltage", "fill", "blank_only", "serial"};
        for (const auto& [key, value] : j.items())
            if (!Known.count(key))
                throw BadField{"неизвестное поле \"" + key + "\""};
        // field throws on a missing key, and string adds the kind check on top of it. Both report
        // through BadField, which the handler below turns into the message.
        auto field = [&](const char* key) -> const json& {
            const auto it = j.find(key);
            if (it == j.end())
                throw BadField{std::string("нет поля \"") + key + "\""};
            return *it;
        };
        auto string = [&](const char* key) {
            const json& v = field(key);
            if (!v.is_string())
                throw BadField{std::string("поле \"") + key + "\" - не строка"};
            return v.get<std::string>();
        };
        const json& version = field("kestro_job");
        if (!version.is_number_integer() || version.get<int64_t>() != JobFormatVersion)
            throw BadField{"версия формата задания " + version.dump() + " не поддерживается (поддерживается " +
                           std::to_string(JobFormatVersion) + ")"};
        Job job;
        job.image = string("image");
        if (job.image.empty())
            throw BadField{"поле \"image\" пустое"};
        const json& slot = field("slot");
        // The range is checked on the 64-bit value before narrowing, so a huge number cannot wrap
        // into 1..SlotCount when cast to int.
        if (!slot.is_number_integer() || slot.get<int64_t>() < 1 || slot.get<int64_t>() > SlotCount)
            throw BadField{"поле \"slot\" - не номер микросхемы 1, 2, 3 или 4"};
        job.slot = int(slot.get<int64_t>()) - 1;
        job.sha256 = string("sha256");
        // Only lower-case hex digits pass, the form written by toJson; an upper-case digest is
        // refused.
        if (job.sha256.size() != 64 || job.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw BadField{"поле \"sha256\" - не SHA-256 (64 шестнадцатеричные цифры)"};
        const std::string voltage = string("voltage");
        if (voltage != "2.7" && voltage != "3.6")
            throw BadField{"поле \"voltage\": \"" + voltage + "\", допустимы \"2.7\" и \"3.6\""};
        job.voltage = voltage == "3.6";
        const std::string fill = string("fill");
        if (fill != "0x00" && fill != "0xFF")
            throw BadField{"поле \"fill\": \"" + fill + "\", допустимы \"0x00\" и \"0xFF\""};
        // "0xFF" gives 0 and "0x00" gives 1, the same selector values --fill sets.
        job.fill = fill == "0xFF" ? 0 : 1;
        const json& blank = field("blank_only");
        if (!blank.is_boolean())
            throw BadField{"поле \"blank_only\" - не true или false"};
        job.blankOnly = blank.get<bool>();
        if (j.contains("format")) {
            const std::string f = string("format");
            // The throw inside the conditional expression makes an unknown format a BadField like
            // every other bad value.
            job.format = f == "ihex" ? FileFormat::IntelHex : f == "srec" ? FileFormat::SRecord
                         : f == "raw" ? FileFormat::Raw : throw BadField{"поле \"format\": \"" + f +
                                                                         "\", допустимы ihex, srec и raw"};
        }
        if (j.contains("serial")) {
            job.serial = string("serial");
            SerialSettings settings;
            std::string bad;
            // The serial text is parsed only to check it. The parsed settings are discarded and
            // the text is kept as written.
            if (!SerialSettings::parse(job.serial, settings, bad))
                throw BadField{"поле \"serial\": " + bad};
        }
        // A relative image name is the job's folder's: the job can be moved with its image.
        if (!absolutePath(job.image)) {
            // With no separator in `path`, the job is in the current folder and the image name
            // already resolves there. Example: path "jobs/a.kjob" with image "fw.hex" gives
            // "jobs/fw.hex".
            const size_t slash = path.find_last_of(Separators);
            if (slash != std::string::npos)
                job.image = path.substr(0, slash + 1) + job.image;
        }
        // `out` is assigned only here, so on any failure it keeps what it held before.
        out = std::move(job);
        return true;
    } catch (const BadField& b) {
        error = where + b.reason;
        return false;
    } catch (const json::exception&) {
        error = where + "неверное значение поля";
        return false;
    }
}

// Replaces the request's file list with the job's single image and turns requireJournal on
// whatever the command line said.
void Job::applyTo(Request& r) const
{
    r.slot = slot;
    r.voltage = voltage;
    r.fill = fill;
    r.format = format;
    r.blankOnly = blankOnly;
    r.serial = serial;
    r.files = {image};
    r.requireJournal = true;
}

} // namespace kestro
