#include "qt/KestroApplication.h"
#include "qt/TForm1.h"
#include "process/StandardDescriptors.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <cstring>

namespace kestro {

// With no session bus in sight (no address given, none at $XDG_RUNTIME_DIR/bus) no screen reader
// can be listening, yet the accessibility bridge would have libdbus run dbus-launch to start one
// and wait for it at start-up (most of the start under a bare X server). Tell libdbus there is none.
void noBusAutolaunch()
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
        struct stat st {};
        if (::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
}

} // namespace kestro

int main(int argc, char** argv)
{
    kestro::openStandardDescriptors();
    // Answered before any window or display is touched.
    for (int i = 1; i < argc; ++i) {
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
    kestro::noBusAutolaunch();
    KestroApplication app(argc, argv);
    TForm1 form;
    app.onError = [&form](const QString& msg) { form.showDefaultError(msg); };
    form.show();
    return app.exec();
}
