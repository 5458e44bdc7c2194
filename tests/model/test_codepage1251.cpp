// Windows-1251 as the hex editor's character field shows and takes it.
#include "model/CodePage1251.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// Control codes, the unassigned 0x98 and the soft hyphen all show as a dot. Printable bytes show
// as their Windows-1251 character, and 0xA0 shows as the no-break space.
TEST(CodePage1251, ShowsEachByteAsItsCharacterOrADot)
{
    struct Case { uint8_t byte; char16_t shown; };
    const Case cases[] = {
        {0x00, u'.'}, {0x09, u'.'}, {0x1F, u'.'}, {0x7F, u'.'}, // control codes
        {0x98, u'.'},                                           // no character
        {0xAD, u'.'},                                           // soft hyphen: draws nothing
        {0x20, u' '}, {0x2E, u'.'}, {0x41, u'A'}, {0x7E, u'~'},
        {0x80, u'Ђ'}, {0x88, u'€'}, {0xA0, u'\u00A0'}, {0xA8, u'Ё'}, {0xB9, u'№'},
        {0xC0, u'А'}, {0xC6, u'Ж'}, {0xDF, u'Я'}, {0xE0, u'а'}, {0xFF, u'я'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp1251Display(c.byte), c.shown) << "byte " << int(c.byte);
}

TEST(CodePage1251, EveryShownCharacterTypesBackItsByte)
{
    // The loop starts at 0x20 because every byte below it is a control code shown as a dot.
    for (int b = 0x20; b <= 0xFF; ++b) {
        const char16_t shown = cp1251Display(uint8_t(b));
        // A dot shown for any byte but 0x2E means "no character", so nothing can be typed back for
        // it.
        if (shown == u'.' && b != '.')
            continue;
        EXPECT_EQ(cp1251FromUnicode(shown), b) << "byte " << b;
    }
}

TEST(CodePage1251, CharactersOutsideTheCodePageTypeNothing)
{
    const char16_t refused[] = {u'\0', u'\t', u'\n', 0x7F, 0x00AD /* soft hyphen */, 0x0100,
                                0x4E2D, 0xFFFD, 0x0080};
    for (char16_t u : refused)
        EXPECT_EQ(cp1251FromUnicode(u), -1) << "U+" << std::hex << int(u);
    // A byte with no character gives 0 here, while a character with no byte gives -1 from
    // cp1251FromUnicode.
    EXPECT_EQ(cp1251ToUnicode(0x98), 0) << "0x98 has no character";
}

} // namespace
} // namespace kestro
