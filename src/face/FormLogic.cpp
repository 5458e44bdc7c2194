#include "face/FormLogic.h"

#include "core/Error.h"
#include "image/ChipGeometry.h"
#include "image/FileFormat.h"
#include "image/Image.h"
#include "sim/SimDisk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro {

namespace {
constexpr int SlotEndRow = 0x5FFF0; // first byte of the image's last row
}

FormLogic::FormLogic(FormView& view, DriveCatalog* catalog) : view_(view)
{
    const char* e = std::getenv("KESTRO_LOG_ECHO");
    echo_ = e && std::strcmp(e, "1") == 0;
    if (!catalog) {
        auto system = std::make_unique<SystemCatalog>();
        sim::attachSimDrives(*system);
        catalog = system.get();
        ownCatalog_ = std::move(system);
    }
    session_ = std::make_unique<Session>(*this, *catalog);
    session_->journal = &journal_;
}

FormLogic::~FormLogic() = default;

void FormLogic::FormCreate(bool platformSupported)
{
    if (!platformSupported) {
        session_->refuseLog();
        view_.showErrorBox(RefusedCaption, RefusedText);
        session_->refuseDone();
        return;
    }
    view_.watchDevices();
    view_.editorSetDataSize(int(MSize));
    session_->startUp(view_.fillIndex());
}

void FormLogic::FormClose()
{
    session_->closeDown();
    echoLines_.flush([this](const std::string& l) { echo(l); });
}

void FormLogic::deviceNotice(bool arrival, bool removal)
{
    if (removal)
        session_->deviceNotice(Session::Notice::Removal);
    if (arrival)
        session_->deviceNotice(Session::Notice::Arrival);
}

void FormLogic::ComboBoxNChange()
{
    if (view_.editorDataSize() != int(MSize))
        return;
    // Through the image's last row, so that the slot's first row ends up at the top.
    view_.editorSetSelStart(SlotEndRow);
    view_.editorSetSelStart(int(Image::slotBase(view_.slotIndex())));
}

void FormLogic::MPHexEditor1SelectionChanged()
{
    view_.setStatusText("Address: " + view_.editorCursorOffset());
}

void FormLogic::ToolButtonOpnClick()
{
    const std::string name = view_.chooseOpenFile();
    if (name.empty())
        return;
    FileName = name;
    printTxt(ImageDocument::loadingLine(FileName), LogColor::WindowText);
    ImageDocument document(session_->image->Buffer);
    const FileReport r = document.load(FileName);
    // Only a file read whole is what the image holds; a refused one leaves the journal's file.
    if (r.ok)
        session_->imageFromFile(FileName);
    showReport(r);
    if (r.refresh)
        editorRefresh();
}

void FormLogic::ToolButtonSavClick()
{
    const std::string chosen = view_.chooseSaveFile();
    if (chosen.empty())
        return;
    const std::string name = binFileName(chosen);
    printTxt(ImageDocument::savingLine(name), LogColor::WindowText);
    ImageDocument document(session_->image->Buffer);
    if (!showReport(document.create(name)))
        return;
    editorCapture();
    if (showReport(document.commit(FileFormat::Raw)))
        session_->imageFromFile(name);
}

bool FormLogic::showReport(const FileReport& r)
{
    if (!r.box.empty())
        view_.showErrorBox(r.caption, r.box);
    return r.ok;
}

void FormLogic::showDefaultError(const std::string& message)
{
    view_.showErrorBox(ErrorCaption, withFullStop(message));
}

void FormLogic::echo(const std::string& line)
{
    if (echo_) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void FormLogic::printTxt(const std::string& txt, LogColor col)
{
    view_.logColored(txt, col);
    echoLines_.colored(txt, [this](const std::string& l) { echo(l); });
    view_.dispatchEvents();
}

void FormLogic::plainLine(const std::string& txt)
{
    view_.logPlain(txt);
    echoLines_.plain(txt, [this](const std::string& l) { echo(l); });
}

void FormLogic::colorByte(uint8_t a, uint8_t b)
{
    view_.logBits(a, b);
    echoLines_.bits(a, [this](const std::string& l) { echo(l); });
}

void FormLogic::editorRefresh()
{
    // Before start-up has sized the editor (a refused start) there is nothing to show.
    if (view_.editorDataSize() != int(MSize))
        return;
    view_.editorWrite(session_->image->Buffer.data(), 0, int(MSize));
}

void FormLogic::editorRefreshRange(uint32_t start, uint32_t count)
{
    if (view_.editorDataSize() != int(MSize))
        return;
    // Bytes the operator typed stay marked until a refresh writes over them, and a whole refresh
    // replaces every one of them: with any marked, the whole image goes in, as it always did.
    // Otherwise the editor holds the image already, but for the bytes that changed.
    if (view_.editorHasEdits() || start > MSize || count > MSize - start) {
        editorRefresh();
        return;
    }
    view_.editorWrite(session_->image->Buffer.data() + start, int(start), int(count));
}

void FormLogic::editorCapture()
{
    if (view_.editorDataSize() != int(MSize))
        return;
    view_.editorRead(session_->image->Buffer.data(), int(MSize));
}

} // namespace kestro
