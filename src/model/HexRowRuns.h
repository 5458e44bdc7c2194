// One row of the hex editor as its view draws it: each cell sorted into its colour (even or odd
// column, changed by the operator, selected) and each colour's cells as a string of their own in
// which the other cells are blank, so that a row is drawn with a few runs of text instead of one
// per byte; with the cells whose background is the changed one and the selection's columns.
// Plain C++: both windows' hex editors draw from it.
#pragma once
#include "model/HexEditorModel.h"
#include "model/HexLayout.h"

#include <cstdint>
#include <string>

namespace kestro {

static_assert(HexLayout::kBytesPerRow <= 16, "a row's changed cells are a bit each in 16 bits");

struct HexRowRuns {
    enum Kind { Even, Odd, Changed, Selected, KindCount };
    std::u16string hex[KindCount];   // two digits a cell, a blank between cells
    std::u16string chars[KindCount]; // one character a cell
    bool used[KindCount] = {};
    uint16_t changedCells = 0;       // bit c: the cell of column c has the changed background
    int selFirstCol = -1;            // the selection's first and last columns in this row;
    int selLastCol = -1;             // -1 when it has none there
};

// Fills out with row's runs (its strings keep their room from one row to the next). A selected
// cell is drawn as selected only when showSelection (the view has the focus).
void composeRow(const HexEditorModel& m, int row, bool showSelection, HexRowRuns& out);

// The ruler over the fields: each column's digit centred over its two hex digits (the hex ruler
// starts half a character before the hex field), and over its character.
std::u16string hexRuler();
std::u16string charRuler();

} // namespace kestro
