#include "link/Mailbox.h"

#include <cstring>
#include <vector>

namespace kestro {

const char Signature[33] = "Tesarko USB Programmator Kelva-2";

void Mailbox::reset()
{
    BufWr.fill(0);
    std::memcpy(BufWr.data(), Signature, 32);
    CmdNum = 0;
}

int Mailbox::WrSector()
{
    if (!hDevice_)
        return -1;
    return hDevice_->writeSector(MailboxOffset, BufWr.data()) == SectorSize ? 1 : -1;
}

int Mailbox::RdSector()
{
    if (!hDevice_)
        return -1;
    if (hDevice_->readSector(MailboxOffset, BufRd.data()) != SectorSize)
        return -1;
    if (std::memcmp(BufRd.data(), Signature, 32) != 0)
        return -1;
    return BufRd[36];
}

void Mailbox::SendCmd(uint8_t cmd, int addr)
{
    CmdNum = CmdNum == 0xFFFF ? 1 : uint16_t(CmdNum + 1);
    BufWr[32] = uint8_t(CmdNum & 0xFF);
    BufWr[33] = uint8_t(CmdNum >> 8);
    BufWr[34] = cmd;
    BufWr[37] = uint8_t(addr & 0xFF);
    BufWr[38] = uint8_t((addr >> 8) & 0xFF);
    WrSector();
}

int Mailbox::Power(int v)
{
    SendCmd(v == 1 ? CmdPowerV1 : v == 2 ? CmdPowerV2 : CmdPowerOff, 0);
    return RdSector();
}

int Mailbox::search()
{
    // A disk taken earlier is let go first: a programmer that was unplugged disappears from the
    // system only once nobody holds it open.
    hDevice_.reset();
    for (int n = 1; n <= 7; ++n) {
        hDevice_ = catalog_.open(n);
        if (RdSector() != -1)
            return n;
        hDevice_.reset();
    }
    return -1;
}

std::vector<const char*> statusMessages(int e)
{
    if (e == -1)
        return {"Ошибка чтения!"};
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
