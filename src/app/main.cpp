/*
 * Starts the program: opens the standard descriptors, answers --version or --help on standard
 * output and exits with 0 before any Qt object exists, and otherwise builds the application and
 * the main window, sends the application's error reports to the window's default error box, shows
 * the window and runs the event loop.
 */
#include "app/KestroApplication.h"
#include "app/TForm1.h"
#include "process/StandardDescriptors.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    kestro::openStandardDescriptors();
    // Answered before any window or display is touched.
    for (int i = 1; i < argc; ++i) {
        // Arguments are scanned in order and the first recognised one wins, so "-V --help" prints
        // only the version.
        if (!std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-V")) {
            std::printf("kestro %s\n", KESTRO_VERSION);
            return 0;
        }
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("Usage: kestro [--help] [--version] [Qt options]\n\n"
                        "Opens the Kestro window: reads, verifies and programs one-time-programmable\n"
                        "memory chips through the Kelva-2 USB programmer. KESTRO_DRIVES chooses the\n"
                        "disks to search (sim=PATH: the emulated programmer with its chip in PATH);\n"
                        "KESTRO_LOG_ECHO=1 copies every log line to standard error.\n");
            return 0;
        }
    }
    KestroApplication app(argc, argv);
    TForm1 form;
    app.onError = [&form](const QString& msg) { form.showDefaultError(msg); };
    form.show();
    return app.exec();
}
