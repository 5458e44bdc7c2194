// Resource identifiers of kestro.exe (shared by kestro.rc and the code).
#pragma once

#define IdiKestro 1              // the program's icon
#define IdiToolPicture0 100      // the nine tool-button pictures, 100 + picture index
