// What assistive technologies (screen readers) are told about the operator log and the hex
// editor: their whole text through Qt's text interface, the caret, the selection, and for the
// log also editing.
#pragma once

// Registers the interfaces with Qt's accessibility; once a process, from the widgets' constructors.
void installAccessibleInterfaces();
