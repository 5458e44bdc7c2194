// read: the chip into its slot of the filled image, the whole image saved to -o.
#include "cli/ChipRun.h"
#include "cli/Inputs.h"
#include "cli/JournalTable.h"

#include "image/ImageDocument.h"

#include <optional>
#include <ostream>

namespace kestro {

namespace {

class Read final : public ChipOperation {
public:
    explicit Read(const Request& r) : r_(r) {}

    // The file it saves to is made (and so checked) before the programmer is touched; the chip's
    // image goes into it after the read.
    bool prepare(Session& session, std::ostream& err) override
    {
        saved_.emplace(session.image->Buffer);
        session.holdRecord = true; // the entry names the file once the pages are in it
        if (r_.output == "-")
            return true;
        if (const FileReport rep = saved_->create(r_.output); !rep.ok) {
            err << rep.detail << std::endl;
            return false;
        }
        return true;
    }
    int act(Session& session, CliHost& host) override
    {
        session.ReadCmd();
        return exitStatus(session.lastOutcome, host);
    }
    int conclude(int status, Session& session, CliHost& host, std::ostream& out, std::ostream& err) override
    {
        if (status != ExitOk)
            return status;
        host.printTxt(ImageDocument::savingLine(r_.output), LogColor::WindowText);
        host.finish();
        std::string error;
        if (r_.output == "-" ? !writeToOutput(r_.outputFormat, session.image->Buffer, out, error)
                             : !(error = saved_->commit(r_.outputFormat).detail).empty()) {
            err << error << std::endl;
            return ExitUsage;
        }
        session.releaseRecord(journalFileName(r_.output));
        return status;
    }

private:
    const Request& r_;
    std::optional<ImageDocument> saved_;
};

} // namespace

int runRead(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    Read read(r);
    return runOnChip(r, read, out, err, opt);
}

} // namespace kestro
