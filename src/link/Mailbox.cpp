/*
 * Speaks to the programmer through one disk sector at MailboxOffset. reset fills the command
 * buffer with the signature, each command bumps the counter and writes the code and page, and each
 * answer is read back and accepted only when it carries the signature, its status byte being the
 * result. Drives come from the catalog; search keeps the one that answered open for the commands
 * that follow.
 */
#include "link/Mailbox.h"

#include <cstring>
#include <vector>

namespace kestro {

const char Signature[33] = "Tesarko USB Programmator Kelva-2";

void Mailbox::reset()
{
    BufWr.fill(0);
    std::memcpy(BufWr.data() + field::Signature, Signature, SignatureSize);
    CmdNum = 0;
}

int Mailbox::WrSector()
{
    if (!hDevice_)
        return -1;
    // A short write counts as a failure, the same as an error.
    return hDevice_->writeSector(MailboxOffset, BufWr.data()) == SectorSize ? 1 : -1;
}

int Mailbox::RdSector()
{
    return hDevice_ ? readResponse(*hDevice_) : -1;
}

int Mailbox::readResponse(RawDisk& disk)
{
    if (disk.readSector(MailboxOffset, BufRd.data()) != SectorSize)
        return -1;
    // A sector without the signature is not a mailbox answer, whatever its status byte holds.
    if (std::memcmp(BufRd.data() + field::Signature, Signature, SignatureSize) != 0)
        return -1;
    return BufRd[field::Status];
}

bool Mailbox::SendCmd(uint8_t cmd, int addr)
{
    // The counter wraps from 0xFFFF to 1, so after the first command it is never the 0 that reset
    // sets.
    CmdNum = CmdNum == 0xFFFF ? 1 : uint16_t(CmdNum + 1);
    put16(BufWr.data(), field::Counter, CmdNum);
    BufWr[field::Code] = cmd;
    put16(BufWr.data(), field::Page, unsigned(addr));
    return WrSector() == 1;
}

int Mailbox::exchange(uint8_t cmd, int addr)
{
    return SendCmd(cmd, addr) ? RdSector() : -1;
}

int Mailbox::Power(int v)
{
    // Only 1 and 2 select a supply; any other value switches power off.
    return exchange(v == 1 ? CmdPowerV1 : v == 2 ? CmdPowerV2 : CmdPowerOff, 0);
}

PageAnswer Mailbox::nextPage()
{
    PageAnswer a;
    // Only reads, sending nothing: the read command went out with startChipRead, and each read
    // takes the next page. data points into BufRd and holds until the next read.
    a.status = RdSector();
    if (a.status != -1) {
        a.page = get16(BufRd.data(), field::Page);
        a.data = BufRd.data() + field::Data;
    }
    return a;
}

int Mailbox::programPage(int page, const uint8_t* data, bool internal)
{
    std::memcpy(BufWr.data() + field::Data, data, PageSize);
    return exchange(internal ? CmdPrgPageInt : CmdPrgPage, page);
}

int Mailbox::search()
{
    // A disk taken earlier is let go first: a programmer that was unplugged disappears from the
    // system only once nobody holds it open.
    hDevice_.reset();
    for (int n = 1; n <= 7; ++n) {
        uint64_t seen = 0;
        if (look(n, &seen) == -1)
            continue;
        auto disk = catalog_.open(n, Access::ReadWrite);
        // The same identity as the read-only look means the disk opened for writing is the device
        // that answered.
        if (disk && disk->identity() == seen && readResponse(*disk) != -1) {
            hDevice_ = std::move(disk);
            return n;
        }
    }
    return -1;
}

int Mailbox::look(int n, uint64_t* identity)
{
    auto disk = catalog_.open(n, Access::Read);
    if (!disk)
        return -1;
    if (identity)
        *identity = disk->identity();
    return readResponse(*disk);
}

std::vector<const char*> statusMessages(int e)
{
    if (e == -1)
        return {"Ошибка чтения!"};
    // A clear bit 0 reports overload alone. Otherwise bits 2 to 5, bit 6 and bit 7 each add a
    // line; for example, 0x41 gives only the write timeout.
    if ((e & 1) == 0)
        return {"Перегрузка питания!"};
    std::vector<const char*> lines;
    if (e & 0x3C)
        lines.push_back("Ошибка записи команды!");
    if (e & 0x40)
        lines.push_back("Превышение времени записи!");
    if (e & 0x80)
        lines.push_back("Ошибка обмена данными!");
    return lines;
}

} // namespace kestro
